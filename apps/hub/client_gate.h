// The hub's door for a port only the team can open: connections wait here,
// unserved, until they proved themselves, and only then become clients.
//
// A connection passes when its TLS handshake is complete (with a client CA,
// OpenSSL has then verified its certificate: host/tls_link.h) and, with a
// token, when its first line is {"token": "..."} with the right token,
// compared in constant time. The bytes after that line are the client's
// first requests. A connection that fails either, closes, or has not passed
// within the window is closed without a byte of the stream: nothing is
// framed for it before it passed.
//
// Refusals are told on standard error at most once a second, each line with
// the number refused since the previous line and the latest one's address
// and reason; the token itself is never told.
//
// Thread safety: the hub's one thread. Memory: per waiting connection its
// link and at most one request line.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/tls_link.h"

namespace quorl::hub {

class ClientGate {
 public:
  using Clock = std::chrono::steady_clock;
  struct Passed {
    int fd = -1;
    std::unique_ptr<host::TlsLink> tls;  // null without TLS
    std::string rest;                    // bytes after the token line
  };

  // `tls`: the server context (null: plain TCP), which outlives the gate;
  // `token`: empty for none. REQUIRES: one of the two.
  ClientGate(const host::TlsContext* tls, std::string token, std::chrono::milliseconds window);
  ClientGate(const ClientGate&) = delete;
  ClientGate& operator=(const ClientGate&) = delete;
  ~ClientGate();  // closes the connections still waiting

  // Takes an accepted non-blocking socket.
  void Add(int fd);
  size_t size() const { return waiting_.size(); }
  // One pollfd per waiting connection, for the hub's poll.
  void AddPollFds(std::vector<pollfd>* fds) const;
  // Moves each waiting connection on as far as its socket allows; those
  // that passed go to `pass`, those refused are closed.
  void Process(const std::function<void(Passed)>& pass);
  // How long the hub's poll may wait for the gate's next deadline; -1 when
  // nothing waits at the gate and no refusal is yet to be told.
  int WaitMs() const;
  uint64_t refused() const { return refusedTotal_; }

 private:
  struct Waiting {
    int fd = -1;
    std::unique_ptr<host::TlsLink> tls;
    std::string line;
    bool wantsWrite = false;
    Clock::time_point until;
    std::string peer;
  };
  // True when `w` is finished with: passed (then moved into `pass`) or
  // refused.
  bool Step(Waiting& w, const std::function<void(Passed)>& pass);
  void Refuse(Waiting& w, const std::string& why);
  void Tell(Clock::time_point now);

  const host::TlsContext* tls_;
  std::string token_;
  std::chrono::milliseconds window_;
  std::vector<Waiting> waiting_;
  uint64_t refused_ = 0, refusedTotal_ = 0;  // since the last line; in all
  std::string latest_;
  Clock::time_point nextTell_{};
};

}  // namespace quorl::hub
