#include "bus/bus_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bus/bus_client.h"
#include "bus/bus_socket.h"
#include "bus/protocol.h"
#include "bus/socket_io.h"
#include "platform/kernel.h"
#include "platform/linux/memfd_region.h"
#include "streams/format.h"
#include "streams/stream_set.h"

namespace quorl {

namespace {

// Room for the descriptors of one message; a sender that attaches more finds
// the rest closed by the kernel (MSG_CTRUNC) and its request refused.
constexpr int kMaxPassedFds = 4;

std::string Errno(const std::string& call) { return call + ": " + std::strerror(errno); }

void SendReply(int fd, const bus::Reply& reply, int passFd = -1) {
  uint8_t bytes[bus::kReplySize];
  bus::EncodeReply(reply, bytes);
  // A client that does not read its replies loses them; the bus never blocks.
  bus::SendMessage(fd, bytes, sizeof bytes, passFd);
}

bus::Reply MakeReply(uint16_t kind, int32_t status, const std::string& text) {
  bus::Reply r;
  r.kind = kind;
  r.status = status;
  std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
  return r;
}

// The region header's type word. Another process may be writing the page;
// an atomic load keeps that from being a data race in this process.
int32_t HeaderType(const RCRegion* region) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(region->DataAddress()))
      .load(std::memory_order_relaxed);
}

}  // namespace

std::string BusServer::DefaultPath() { return bus::DefaultPath(); }

BusServer::BusServer(Kernel& kernel, Hooks hooks)
    : kernel_(kernel), hooks_(std::move(hooks)), buffer_(bus::kMaxMessageSize) {
  // The kernel cannot remove a turn hook, so the hook outlives the server and
  // checks `alive` first.
  kernel_.AddTurnHook([this, alive = alive_] {
    if (!*alive) return;
    if (acceptPaused_ && std::chrono::steady_clock::now() - pausedAt_ > std::chrono::seconds(1)) {
      ResumeAccept();
    }
    if (!wakePending_) return;
    // One wake-up per turn, however many producers asked.
    wakePending_ = false;
    ++wakesRelayed_;
    if (hooks_.wake) hooks_.wake();
  });
}

BusServer::~BusServer() {
  *alive_ = false;
  while (!clients_.empty()) Drop(clients_.begin()->first);
  if (idleTimerFd_ >= 0) {
    kernel_.UnwatchFd(idleTimerFd_);
    close(idleTimerFd_);
  }
  if (listenFd_ >= 0) {
    kernel_.UnwatchFd(listenFd_);
    close(listenFd_);
    unlink(path_.c_str());
  }
}

bool BusServer::Listen(const std::string& path) {
  int fd = bus::BindSocket(path, &error_, &served_);
  if (fd < 0) return false;
  int err = kernel_.WatchFd(fd, EPOLLIN, [this](uint32_t) { OnAccept(); });
  if (err != 0) {
    error_ = std::string("epoll: ") + std::strerror(err);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  return true;
}

void BusServer::OnAccept() {
  for (int n = 0; n < 16; ++n) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ++acceptFailures_;
        // The pending connection stays readable: stop listening rather than
        // spin, until a client leaves or a second has passed.
        if (kernel_.ModifyFd(listenFd_, 0) == 0) {
          acceptPaused_ = true;
          pausedAt_ = std::chrono::steady_clock::now();
        }
      }
      return;
    }
    // A full house first lets go of the clients whose time is up, then of
    // the oldest that has registered nothing: a producer that comes while
    // the house is full of clients that say nothing gets in at once, and
    // only clients that hold regions can keep a newcomer out.
    if (static_cast<int>(clients_.size()) >= kMaxClients) DropIdle();
    if (static_cast<int>(clients_.size()) >= kMaxClients) DropOldestIdle();
    if (static_cast<int>(clients_.size()) >= kMaxClients ||
        kernel_.WatchFd(fd, EPOLLIN, [this, fd](uint32_t ev) { OnClient(fd, ev); }) != 0) {
      close(fd);
      continue;
    }
    Client client;
    client.owner = hooks_.newOwner ? hooks_.newOwner() : ++nextOwner_;
    client.since = std::chrono::steady_clock::now();
    // A producer of the library wakes the pump unless it says otherwise.
    if (hooks_.setWakes) hooks_.setWakes(client.owner, true);
    TellOwnerInfo(fd, client.owner);
    clients_[fd] = std::move(client);
    ArmIdleTimer();
  }
}

void BusServer::ArmIdleTimer() {
  if (idleTimerArmed_) return;
  if (idleTimerFd_ < 0) {
    idleTimerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (idleTimerFd_ < 0) return;  // idle clients then go only when the house is full
    if (kernel_.WatchFd(idleTimerFd_, EPOLLIN, [this](uint32_t) {
          uint64_t ticks;
          while (read(idleTimerFd_, &ticks, sizeof ticks) == sizeof ticks) {
          }
          DropIdle();
        }) != 0) {
      close(idleTimerFd_);
      idleTimerFd_ = -1;
      return;
    }
  }
  // Ticks a few times per allowance, so a client goes at most a fraction of
  // it late.
  itimerspec spec{};
  spec.it_interval.tv_nsec = 500 * 1000 * 1000;
  spec.it_value = spec.it_interval;
  if (timerfd_settime(idleTimerFd_, 0, &spec, nullptr) == 0) idleTimerArmed_ = true;
}

void BusServer::DropIdle() {
  const auto now = std::chrono::steady_clock::now();
  bool waiting = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const int fd = it->first;
    const Client& c = it->second;
    ++it;
    if (c.regions != 0) continue;
    if (now - c.since >= std::chrono::seconds(kIdleClientSeconds)) {
      ++idleDropped_;
      Drop(fd);
    } else {
      waiting = true;
    }
  }
  if (!waiting && idleTimerArmed_) {
    itimerspec off{};
    timerfd_settime(idleTimerFd_, 0, &off, nullptr);
    idleTimerArmed_ = false;
  }
}

void BusServer::DropOldestIdle() {
  int oldest = -1;
  std::chrono::steady_clock::time_point since{};
  for (const auto& [fd, c] : clients_) {
    if (c.regions == 0 && (oldest < 0 || c.since < since)) {
      oldest = fd;
      since = c.since;
    }
  }
  if (oldest < 0) return;
  ++idleEvicted_;
  Drop(oldest);
}

void BusServer::Drop(int fd) {
  kernel_.UnwatchFd(fd);
  close(fd);
  auto it = clients_.find(fd);
  if (it != clients_.end()) {
    // The connection's regions end with it.
    for (const auto& file : it->second.files) files_.erase(file);
    for (RCRegion* r : it->second.held) r->DropReference();
    const uint64_t owner = it->second.owner;
    clients_.erase(it);
    if (hooks_.removeOwner) hooks_.removeOwner(owner);
  }
  if (acceptPaused_) ResumeAccept();
}

void BusServer::ResumeAccept() {
  if (kernel_.ModifyFd(listenFd_, EPOLLIN) == 0) acceptPaused_ = false;
}

void BusServer::OnClient(int fd, uint32_t events) {
  // At most a few messages per event: one client cannot hold the loop.
  for (int n = 0; n < 64; ++n) {
    uint8_t* const bytes = buffer_.data();
    iovec iov{bytes, buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      Drop(fd);  // the client went away, and its regions with it
      return;
    }
    // Every descriptor that came along is ours to close unless a region
    // takes it. The control buffer holds at most kMaxPassedFds of them.
    int fds[kMaxPassedFds];
    int nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
        if (nfds < kMaxPassedFds) {
          fds[nfds++] = passed;
        } else {
          close(passed);
        }
      }
    }
    bus::Request request;
    const char* problem = nullptr;
    const size_t size = static_cast<size_t>(got);
    // A describe is the one longer message; its header is a request's.
    const bool describe = size >= bus::kRequestSize && bus::GetLE(bytes, 4) == bus::kMagic &&
                          bus::GetLE(bytes + 6, 2) == bus::kDescribe;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      problem = describe ? "a describe message is at most 12288 bytes" : "a bus request is 16 bytes";
    } else if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      problem = "too many descriptors in one message";
    } else if (!describe) {
      problem = bus::DecodeRequest(bytes, size, &request);
    }
    if (problem != nullptr) {
      if (describe) ++describeRefused_;
      SendReply(fd, MakeReply(describe ? bus::kDescribe : 0, bus::kBusBadMessage, problem));
    } else if (describe) {
      HandleDescribe(fd, bytes, size);
    } else if (false) {
      SendReply(fd, MakeReply(0, bus::kBusBadMessage, problem));
    } else if (request.kind == bus::kRegister) {
      if (nfds != 1) {
        SendReply(fd,
                  MakeReply(bus::kRegister, bus::kBusNoDescriptor,
                            "register needs exactly one descriptor, got " + std::to_string(nfds)));
      } else {
        HandleRegister(fd, request.type, fds[0]);
        fds[0] = -1;
      }
    } else if (request.kind == bus::kRequest) {
      HandleRequest(fd, request.type);
    } else if (request.kind == bus::kWake) {
      ++wakesReceived_;
      wakePending_ = true;
    } else if (request.kind == bus::kWakes) {
      if (hooks_.setWakes) hooks_.setWakes(clients_[fd].owner, request.type != 0);
    } else if (request.kind == bus::kHostState && hooks_.hostConnected) {
      bus::Reply reply = MakeReply(bus::kHostState, bus::kBusOk, "");
      reply.size = hooks_.hostConnected() ? 1 : 0;
      SendReply(fd, reply);
    } else {
      SendReply(fd, MakeReply(request.kind, bus::kBusBadMessage,
                              "unknown request kind " + std::to_string(request.kind)));
    }
    for (int k = 0; k < nfds; ++k) {
      if (fds[k] >= 0) close(fds[k]);
    }
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && clients_.count(fd) != 0) Drop(fd);
}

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

// Whether `region` holds a stream of id `streamId`. The region is another
// process's memory: the stream count may say anything, so only records that
// lie inside the mapping are looked at.
static bool HoldsStream(const RCRegion* region, int32_t streamId) {
  if (region->Size() < layout::kRegionHeaderSize + layout::kSetRecordsOffset) return false;
  const PacketStreamSet* set = PacketStreamSet::At(region->DataAddress() + layout::kRegionHeaderSize);
  const int n = set->NumStreams();
  for (int i = 0; i < n && i < layout::kMaxStreams; ++i) {
    if (layout::kRegionHeaderSize + layout::RecordOffset(i) + layout::kStreamRecordSize >
        region->Size()) {
      break;
    }
    const PacketStream* stream = set->GetStream(i);
    if (stream != nullptr && stream->Id() == streamId) return true;
  }
  return false;
}

void BusServer::HandleDescribe(int fd, const uint8_t* bytes, size_t size) {
  auto answer = [&](int32_t status, const std::string& text) {
    if (status == bus::kBusOk) {
      ++described_;
    } else {
      ++describeRefused_;
    }
    SendReply(fd, MakeReply(bus::kDescribe, status, text));
  };
  Client& client = clients_[fd];
  bus::Description d;
  if (const char* problem = bus::DecodeDescribe(bytes, size, &d)) {
    return answer(bus::kBusBadMessage, problem);
  }
  if (client.held.empty()) {
    // Before the first registration: kept until it comes (bounded), so
    // that the names are filed with the region and not a moment later.
    if (client.pending.size() < bus::kMaxPendingDescriptions) {
      client.pending.emplace_back(bytes, bytes + size);
      return;
    }
    return answer(bus::kBusNoRegion, "register a region before describing its streams");
  }
  // Those that waited for the registration are bounded apart, and counted
  // here as they are filed.
  const auto now = std::chrono::steady_clock::now();
  if (now - client.describeSecond >= std::chrono::seconds(1)) {
    client.describeSecond = now;
    client.describes = 0;
  }
  if (++client.describes > bus::kMaxDescriptionsPerSecond) {
    return answer(bus::kBusLimit, "more than " + std::to_string(bus::kMaxDescriptionsPerSecond) +
                                      " descriptions in a second on one connection; this one "
                                      "is not taken, describe the stream again later");
  }
  const RCRegion* region = nullptr;
  for (const RCRegion* r : client.held) {
    if (HoldsStream(r, d.streamId)) {
      region = r;
      break;
    }
  }
  if (region == nullptr) {
    return answer(bus::kBusNoRegion, "no region of this connection holds stream " +
                                         std::to_string(d.streamId));
  }
  StreamDescription description;
  description.name = std::string(d.name);
  description.encoding = EncodingFromName(d.encoding);
  description.layout = std::string(d.layout);
  description.units = std::string(d.units);
  DescriptionStatus valid = ValidateDescription(description);
  if (!valid.ok()) {
    return answer(bus::kBusBadDescription,
                  "stream " + std::to_string(d.streamId) + ": " + valid.message);
  }
  std::string why = "the daemon could not keep the description";
  const int32_t status =
      hooks_.describe ? hooks_.describe(region, client.owner, d.streamId, description, &why)
                      : static_cast<int32_t>(bus::kBusOk);
  if (status != bus::kBusOk) return answer(status, why);
  answer(bus::kBusOk, "described");
}

void BusServer::HandleRequest(int fd, int32_t type) {
  RCRegion* region = hooks_.newest ? hooks_.newest(type) : nullptr;
  if (region == nullptr || region->Descriptor() < 0) {
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusNoRegion,
                            "no region of type " + std::to_string(type) + " is registered"));
    return;
  }
  // A second, read-only open of the same file: the reader can map it but
  // never write through it.
  std::string self = "/proc/self/fd/" + std::to_string(region->Descriptor());
  int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat a, b;
  if (ro < 0 || fstat(ro, &a) != 0 || fstat(region->Descriptor(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    std::string why = ro < 0 ? Errno("cannot reopen the region read-only: open")
                             : "cannot reopen the region read-only";
    if (ro >= 0) close(ro);
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusFailed, why));
    return;
  }
  bus::Reply ok = MakeReply(bus::kRequest, bus::kBusOk, "region");
  ok.size = static_cast<uint32_t>(region->Size());
  SendReply(fd, ok, ro);
  close(ro);
}

}  // namespace quorl
