// The daemon's end of the bus (bus/protocol.h): a Unix SOCK_SEQPACKET socket
// in the kernel loop, feeding the region collector.
//
// A registered region is checked before it is mapped: it must be a memfd
// sealed against shrinking (so no access to the mapping can fault: the file
// can only grow past the mapped size), hold at least its headers, be no
// larger than kMaxRegionSize, and carry the type it was registered under,
// which must not be the daemon's own (bus::kReservedType). It is mapped
// read-only: the daemon never writes a producer's region. What it holds is
// untrusted from then on; the stream readers bound every access. The type
// checked here is the one filed: a producer that changes its header later
// cannot move its region under another type in the collector.
//
// A connection owns the regions it registered: when it ends (the producer
// exits, crashes or hangs up) they are removed (Hooks::removeOwner), so
// nothing outlives its producer. The same memfd registered twice is kept
// once. Clients and regions per client are bounded (kMaxClients,
// protocol.h); a client that has registered nothing kIdleClientSeconds after
// it connected is hung up on, and sooner when a newcomer needs its slot, so
// idle clients cannot fill the slots.
//
// A description (kDescribe) is taken only for a stream of a region that the
// same connection registered: the server keeps a reference to each of its
// connection's regions and looks for the stream id among the stream records
// that lie inside the mapping (the region is the producer's memory, so the
// count it states is not trusted). At most kMaxDescriptionsPerSecond
// descriptions of one connection are taken in a second; more are answered
// kBusLimit (the producer describes again later). On accept the peer's pid (SO_PEERCRED)
// and program name (/proc/PID/comm) go to Hooks::ownerInfo.
//
// The socket's directory is created with mode 0700 (an existing one must
// belong to the daemon's user or root and not be writable by group or
// others) and the socket is 0600, so only the daemon's user reaches the
// bus; in a directory that lets its group enter it and others not (0750),
// the socket is the group's and 0660, so the group's members reach it too.
//
// Lifetime: the kernel must outlive the server. Destroying the server closes
// every client connection and removes the socket file.
// Thread safety: the kernel's thread only (Listen may run before the loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/region.h"
#include "streams/stream_description.h"

namespace quorl {

class Kernel;

class BusServer {
 public:
  struct Hooks {
    // A token for the regions of one connection.
    std::function<uint64_t()> newOwner;
    // Files a region under `type` (the checked header type) for `owner` and
    // takes its own reference: bus::kBusOk, or the status of the refusal
    // with *why saying why. The server drops its reference after the call.
    std::function<int32_t(RCRegion* region, int32_t type, uint64_t owner, std::string* why)>
        registerRegion;
    // The connection of `owner` ended: its regions go.
    std::function<void(uint64_t owner)> removeOwner;
    // The newest region of a type, or nullptr.
    std::function<RCRegion*(int32_t type)> newest;
    // A producer asks for the pump to run.
    std::function<void()> wake;
    // Whether the regions of `owner` announce their packets with kWake.
    std::function<void(uint64_t owner, bool wakes)> setWakes;
    // Files a validated description of stream `streamId`, which `region`
    // (registered by `owner`) holds: bus::kBusOk, or a refusal's status
    // with *why. Without the hook descriptions are checked and dropped.
    std::function<int32_t(const RCRegion* region, uint64_t owner, int32_t streamId,
                          const StreamDescription& description, std::string* why)>
        describe;
    // Who connected as `owner`: the peer's pid (SO_PEERCRED) and program
    // name (/proc/PID/comm; empty when it cannot be read). Told on accept.
    std::function<void(uint64_t owner, int64_t pid, const std::string& program)> ownerInfo;
    // Whether a host is connected now (kHostState). Without the hook the
    // request is answered as an unknown kind.
    std::function<bool()> hostConnected;
  };

  // Most clients connected at once. One more takes the place of the oldest
  // client that has registered nothing; when every client holds regions, it
  // is accepted and closed.
  static constexpr int kMaxClients = 64;
  // A client that has registered nothing this long after connecting goes.
  static constexpr int kIdleClientSeconds = 3;

  BusServer(Kernel& kernel, Hooks hooks);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Binds `path` (its directory created 0700 if missing; a stale socket file
  // replaced, a live one or any other file left alone). False, with Error()
  // saying why, when it cannot. Call once.
  bool Listen(const std::string& path);
  const std::string& Error() const { return error_; }
  // After a failed Listen: a live daemon serves the path.
  bool Served() const { return served_; }
  const std::string& Path() const { return path_; }

  uint64_t Registered() const { return registered_; }
  uint64_t Refused() const { return refused_; }
  // Descriptions filed, and refused (malformed, invalid, or for a stream
  // the connection does not hold).
  uint64_t Described() const { return described_; }
  uint64_t DescribeRefused() const { return describeRefused_; }
  uint64_t WakesReceived() const { return wakesReceived_; }
  uint64_t WakesRelayed() const { return wakesRelayed_; }
  size_t Clients() const { return clients_.size(); }
  // accept calls that failed for want of descriptors or memory.
  uint64_t AcceptFailures() const { return acceptFailures_; }
  // Clients hung up on for registering nothing in time.
  uint64_t IdleDropped() const { return idleDropped_; }
  // Clients that had registered nothing hung up on to make room for a
  // newcomer while the house was full.
  uint64_t IdleEvicted() const { return idleEvicted_; }

  // The default socket path (bus::DefaultPath).
  static std::string DefaultPath();

 private:
  struct Client {
    int regions = 0;
    uint64_t owner = 0;
    std::chrono::steady_clock::time_point since;
    std::vector<std::pair<uint64_t, uint64_t>> files;  // (st_dev, st_ino) of its regions
    // Its regions, each with a reference of the server's own, so that a
    // description can be checked against the streams a region holds.
    std::vector<RCRegion*> held;
    // Descriptions that came before the first registration, as received.
    std::vector<std::vector<uint8_t>> pending;
    // The second in which descriptions are being counted, and how many came.
    std::chrono::steady_clock::time_point describeSecond;
    uint32_t describes = 0;
  };
  void OnAccept();
  void OnClient(int fd, uint32_t events);
  void Drop(int fd);
  void ResumeAccept();
  void DropIdle();
  void DropOldestIdle();
  void ArmIdleTimer();
  void HandleRegister(int fd, int32_t type, int regionFd);
  void HandleRequest(int fd, int32_t type);
  void HandleDescribe(int fd, const uint8_t* bytes, size_t size);
  // Files (or refuses) the descriptions that waited for a registration.
  void TakePending(int fd);
  void TellOwnerInfo(int fd, uint64_t owner);

  Kernel& kernel_;
  Hooks hooks_;
  int listenFd_ = -1;
  std::string path_;
  std::string error_;
  bool served_ = false;
  std::map<int, Client> clients_;
  std::set<std::pair<uint64_t, uint64_t>> files_;  // (st_dev, st_ino) of every region held
  int idleTimerFd_ = -1;  // ticks while clients that registered nothing are connected
  bool idleTimerArmed_ = false;
  uint64_t idleDropped_ = 0;
  uint64_t idleEvicted_ = 0;
  uint64_t nextOwner_ = 0;  // without Hooks::newOwner
  // Out of descriptors: listening resumes when a client leaves, or at the
  // first turn a second later.
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point pausedAt_;
  uint64_t registered_ = 0;
  uint64_t refused_ = 0;
  uint64_t acceptFailures_ = 0;
  uint64_t described_ = 0;
  uint64_t describeRefused_ = 0;
  // One message at a time is read into this (bus::kMaxMessageSize bytes).
  std::vector<uint8_t> buffer_;
  uint64_t wakesReceived_ = 0;
  uint64_t wakesRelayed_ = 0;
  bool wakePending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorl
