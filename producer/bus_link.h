// A producer's registration with the daemon, kept alive across daemon
// starts, stops and restarts without ever blocking a write.
//
//   not published --Publish--> connecting --sent--> awaiting reply --ok--> registered
//        ^                        |  ^                  |   |                  |
//        |                        |  +---- hang-up -----+   +-- refused --> refused
//        |                        +-- no daemon, or an untrusted one:          |
//        |                            retry later                              |
//        +------------------- (hang-up of a registered link: connect again) ---+
//
// The region is writable, so it goes only to a daemon of this user or root:
// every connection is checked first (bus::Connect: the socket's directory,
// the socket file and the listening process) and an untrusted one is closed
// before anything is sent. That counts as no daemon (QUORL_PENDING, Error()
// says what was refused) rather than a refusal: what was planted at the
// path may be removed and the real daemon start there, and the link then
// registers without the producer having to be restarted.
//
// Only Publish waits (for the first answer). Service does one non-blocking
// step at most every kServiceMicros: connect and send the registration, look
// for the answer, or look for a hang-up (POLLHUP/POLLRDHUP) of a registered
// link, which means the daemon went away; the same memfd is then registered
// again with whichever daemon listens next.
//
// Descriptions: the link keeps one encoded kDescribe message per stream and
// sends each right after every registration (with a restarted daemon too),
// or at once when it is registered already. One that cannot be queued
// (the socket is full) goes at the next Service.
//
// Ownership: the link owns its socket; the region's descriptor is borrowed
// and must outlive the link.
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorl::producer {

class BusLink {
 public:
  static constexpr uint64_t kServiceMicros = 200000;
  // An answer that does not come within this time is given up on.
  static constexpr uint64_t kReplyPatienceMicros = 5000000;

  BusLink(int32_t type, int regionFd) : type_(type), regionFd_(regionFd) {}
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Registers with the daemon at `path` (empty: the default path), waiting
  // up to `timeoutMs` for its answer. QUORL_PUBLISHED, QUORL_PENDING or
  // QUORL_REFUSED; *error (may be null) says why when not published.
  int Publish(const std::string& path, int timeoutMs, std::string* error);

  // One step of the state machine when kServiceMicros have passed since the
  // last one (`nowMicros`: CLOCK_MONOTONIC, 64 bits). Cheap otherwise.
  void Service(uint64_t nowMicros) {
    if (published_ && nowMicros >= nextService_) Advance(nowMicros);
  }

  // Sends one wake-up when registered; a wake-up that cannot be sent is
  // dropped (and a dead link is then checked at the next Service).
  void Wake();
  // Tells the daemon whether this producer sends wake-ups (it assumes so
  // until told otherwise), now if registered and again after every
  // registration.
  void SetWakes(bool on);

  // Keeps `message` (an encoded kDescribe) as the description of stream
  // `streamId`, replacing an earlier one, and sends it when registered.
  void SetDescription(int32_t streamId, std::vector<uint8_t> message);

  int State() const;
  bool Registered() const { return step_ == Step::kRegistered; }
  const std::string& Error() const { return error_; }

 private:
  enum class Step { kConnect, kAwaitReply, kRegistered, kRefused };
  void Advance(uint64_t nowMicros);
  // Connects and sends the registration; false (socket closed) on failure.
  bool Attempt(uint64_t nowMicros);
  void Close();
  // Takes the answer to a registration.
  void Answer(int32_t status, const char* text);
  // Sends the descriptions not yet sent on this registration, once it is
  // accepted; ...Now also while its answer is awaited.
  void SendDescriptions();
  void SendDescriptionsNow();
  // Takes the replies that came since; false when the daemon hung up.
  bool DrainReplies();

  struct Description {
    int32_t streamId;
    std::vector<uint8_t> message;
    bool sent;
  };
  std::vector<Description> descriptions_;

  int32_t type_;
  int regionFd_;
  int fd_ = -1;
  bool published_ = false;
  Step step_ = Step::kConnect;
  std::string path_;
  std::string error_;
  uint64_t nextService_ = 0;
  bool wakes_ = true;
  uint64_t sentAt_ = 0;
};

}  // namespace quorl::producer
