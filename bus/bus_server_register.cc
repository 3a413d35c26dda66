// A registration: the region's descriptor checked (a memfd sealed against
// shrinking, a size within bounds, the type it was registered under) before
// it is mapped read-only and filed; who registered it told to the hooks.
#include "bus/bus_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bus/bus_server_replies.h"
#include "bus/protocol.h"
#include "platform/linux/memfd_region.h"
#include "streams/format.h"

namespace quorl {

using namespace bus_server;  // the replies shared by the server's files

void BusServer::HandleRegister(int fd, int32_t type, int regionFd) {
  auto refuse = [&](int32_t status, const std::string& why) {
    ++refused_;
    if (regionFd >= 0) close(regionFd);
    SendReply(fd, MakeReply(bus::kRegister, status, why));
    TakePending(fd);
  };
  if (type == bus::kReservedType) {
    return refuse(bus::kBusReservedType,
                  "type " + std::to_string(type) + " is the daemon's own region");
  }
  // Seals first, size second: once shrinking is sealed the size can only
  // grow, so a mapping of the size read now can never fault.
  int seals = fcntl(regionFd, F_GET_SEALS);
  if (seals < 0) return refuse(bus::kBusNotSealed, "the descriptor is not a memfd");
  if ((seals & F_SEAL_SHRINK) == 0) {
    return refuse(bus::kBusNotSealed, "the memfd is not sealed against shrinking (F_SEAL_SHRINK)");
  }
  struct stat st;
  if (fstat(regionFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(bus::kBusNotSealed, "the descriptor is not a memfd");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < bus::kMinRegionSize) {
    return refuse(bus::kBusTooSmall, "the region has " + std::to_string(size) +
                                         " bytes, less than its headers (" +
                                         std::to_string(bus::kMinRegionSize) + ")");
  }
  if (size > bus::kMaxRegionSize) {
    return refuse(bus::kBusTooLarge, "the region is larger than 1 GiB");
  }
  // The region is then mapped for as long as its connection lasts.
  const auto file =
      std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  const bool known = files_.count(file) != 0;
  Client& client = clients_[fd];
  if (!known && client.regions >= bus::kMaxRegionsPerConnection) {
    return refuse(bus::kBusLimit, "too many regions registered (" +
                                      std::to_string(bus::kMaxRegionsPerConnection) +
                                      " per connection)");
  }
  RCRegion* region = AdoptRegionDescriptor(regionFd, static_cast<size_t>(size), false);
  if (region == nullptr) return refuse(bus::kBusFailed, Errno("mmap"));
  regionFd = -1;  // the region owns it now
  const int32_t headerType = HeaderType(region);
  if (headerType != type) {
    region->DropReference();
    return refuse(bus::kBusWrongType, "the region header says type " + std::to_string(headerType) +
                                          ", registered as type " + std::to_string(type));
  }
  if (known) {
    region->DropReference();
    bus::Reply ok = MakeReply(bus::kRegister, bus::kBusOk, "already registered");
    ok.size = static_cast<uint32_t>(size);
    SendReply(fd, ok);
    return TakePending(fd);
  }
  std::string why = "the daemon refused the region";
  const int32_t status = hooks_.registerRegion
                             ? hooks_.registerRegion(region, type, client.owner, &why)
                             : static_cast<int32_t>(bus::kBusFailed);
  if (status != bus::kBusOk) {
    region->DropReference();
    return refuse(status, why);
  }
  files_.insert(file);
  client.files.push_back(file);
  // The server's reference is kept until the connection ends.
  client.held.push_back(region);
  ++client.regions;
  ++registered_;
  bus::Reply ok = MakeReply(bus::kRegister, bus::kBusOk, "registered");
  ok.size = static_cast<uint32_t>(size);
  SendReply(fd, ok);
  TakePending(fd);
}

void BusServer::TakePending(int fd) {
  std::vector<std::vector<uint8_t>> pending;
  pending.swap(clients_[fd].pending);
  // With no region (the registration was refused) each is answered so.
  for (const std::vector<uint8_t>& bytes : pending) {
    if (clients_[fd].held.empty()) {
      ++describeRefused_;
      SendReply(fd, MakeReply(bus::kDescribe, bus::kBusNoRegion,
                              "register a region before describing its streams"));
    } else {
      HandleDescribe(fd, bytes.data(), bytes.size());
    }
  }
}

void BusServer::TellOwnerInfo(int fd, uint64_t owner) {
  if (!hooks_.ownerInfo) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
  // comm is at most 15 bytes and a line end; the process may be gone
  // already, which leaves the name empty.
  std::string program;
  const std::string path = "/proc/" + std::to_string(cred.pid) + "/comm";
  int comm = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (comm >= 0) {
    char name[64];
    ssize_t n;
    do {
      n = read(comm, name, sizeof name);
    } while (n < 0 && errno == EINTR);
    close(comm);
    if (n > 0) program.assign(name, static_cast<size_t>(n));
    while (!program.empty() && (program.back() == '\n' || program.back() == ' ')) program.pop_back();
  }
  hooks_.ownerInfo(owner, cred.pid, program);
}

}  // namespace quorl
