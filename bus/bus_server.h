// The daemon's end of the bus (bus/protocol.h): a Unix SOCK_SEQPACKET socket
// in the kernel loop, feeding the region collector.
//
// A registered region is checked before it is mapped: it must be a memfd
// sealed against shrinking (so no access to the mapping can fault), hold at
// least its headers, be no larger than kMaxRegionSize, and carry the type it
// was registered under. It is mapped read-only: the daemon never writes a
// producer's region. What it holds is untrusted from then on; the stream
// readers bound every access.
//
// The socket's directory is created with mode 0700 and the socket is 0600,
// so only the daemon's user reaches the bus.
//
// Thread safety: the kernel's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/region.h"

namespace quorl {

class LinuxKernel;

class BusServer {
 public:
  struct Hooks {
    // Files a region (the server keeps no reference of its own); false when
    // it was not taken.
    std::function<bool(RCRegion*)> registerRegion;
    // The newest region of a type, or nullptr.
    std::function<RCRegion*(int32_t type)> newest;
    // A producer asks for the pump to run.
    std::function<void()> wake;
  };

  BusServer(LinuxKernel& kernel, Hooks hooks);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Binds `path` (its directory created 0700 if missing; a stale socket file
  // replaced). False, with Error() saying why, when it cannot.
  bool Listen(const std::string& path);
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }

  uint64_t Registered() const { return registered_; }
  uint64_t Refused() const { return refused_; }

  // The default socket path: $XDG_RUNTIME_DIR/quorl/bus.sock, else
  // /tmp/quorl-<uid>/bus.sock.
  static std::string DefaultPath();

 private:
  struct Client {
    int regions = 0;
  };
  void OnAccept();
  void OnClient(int fd, uint32_t events);
  void Drop(int fd);
  void HandleRegister(int fd, int32_t type, int regionFd, uint8_t* reply);
  void HandleRequest(int fd, int32_t type);

  LinuxKernel& kernel_;
  Hooks hooks_;
  int listenFd_ = -1;
  std::string path_;
  std::string error_;
  std::map<int, Client> clients_;
  int totalRegions_ = 0;
  uint64_t registered_ = 0;
  uint64_t refused_ = 0;
  bool wakePending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorl
