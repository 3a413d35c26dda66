#include "bus/bus_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/protocol.h"
#include "platform/linux/linux_kernel.h"
#include "platform/linux/memfd_region.h"

namespace quorl {

namespace {

std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

void SendReply(int fd, const bus::Reply& reply, int passFd = -1) {
  uint8_t bytes[bus::kReplySize];
  bus::EncodeReply(reply, bytes);
  iovec iov{bytes, sizeof bytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  // A client that does not read its replies loses them; the bus never blocks.
  while (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

bus::Reply MakeReply(uint16_t kind, int32_t status, const char* text) {
  bus::Reply r;
  r.kind = kind;
  r.status = status;
  std::snprintf(r.text, sizeof r.text, "%s", text);
  return r;
}

// mkdir -p with mode 0700 for the last component; refuses a directory that
// others can write into.
bool MakePrivateDir(const std::string& dir, std::string* error) {
  if (dir.empty()) return true;
  std::string partial;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = dir.find('/', at + 1);
    partial = dir.substr(0, next);
    at = next;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), next == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
      *error = Errno(("mkdir " + partial).c_str());
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *error = dir + " can be written by others";
    return false;
  }
  return true;
}

}  // namespace

std::string BusServer::DefaultPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] != '\0') return std::string(xdg) + "/quorl/bus.sock";
  return "/tmp/quorl-" + std::to_string(getuid()) + "/bus.sock";
}

BusServer::BusServer(LinuxKernel& kernel, Hooks hooks) : kernel_(kernel), hooks_(std::move(hooks)) {
  kernel_.AddTurnHook([this, alive = alive_] {
    if (!*alive || !wakePending_) return;
    // One wake-up per turn, however many producers asked.
    wakePending_ = false;
    if (hooks_.wake) hooks_.wake();
  });
}

BusServer::~BusServer() {
  *alive_ = false;
  while (!clients_.empty()) Drop(clients_.begin()->first);
  if (listenFd_ >= 0) {
    kernel_.UnwatchFd(listenFd_);
    close(listenFd_);
    unlink(path_.c_str());
  }
}

bool BusServer::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error_ = "bus path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1);
    return false;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && !MakePrivateDir(path.substr(0, slash), &error_)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = Errno("socket");
    return false;
  }
  // A socket file left by a daemon that died is replaced; a live one is not.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    close(fd);
    error_ = "another daemon is listening on " + path;
    return false;
  }
  unlink(path.c_str());
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 64) != 0) {
    error_ = Errno(rc != 0 ? "bind" : "listen") + " (" + path + ")";
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0600);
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
    if (fd < 0) return;
    if (kernel_.WatchFd(fd, EPOLLIN, [this, fd](uint32_t ev) { OnClient(fd, ev); }) != 0) {
      close(fd);
      continue;
    }
    clients_[fd] = Client{};
  }
}

void BusServer::Drop(int fd) {
  kernel_.UnwatchFd(fd);
  close(fd);
  clients_.erase(fd);
}

void BusServer::OnClient(int fd, uint32_t events) {
  for (int n = 0; n < 64; ++n) {
    uint8_t bytes[64];
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      Drop(fd);  // the producer went away; its regions stay registered
      return;
    }
    // Every descriptor that came along is ours to close unless a region
    // takes it.
    int fds[4];
    int nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count && nfds < 4; ++k) {
        std::memcpy(&fds[nfds++], CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      }
    }
    bus::Request request;
    bool ok = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
              bus::DecodeRequest(bytes, static_cast<size_t>(got), &request);
    if (!ok) {
      SendReply(fd, MakeReply(0, bus::kBusBadMessage, "malformed bus message"));
    } else if (request.kind == bus::kRegister) {
      if (nfds != 1) {
        SendReply(fd, MakeReply(bus::kRegister, bus::kBusNoDescriptor,
                                "register needs exactly one descriptor"));
      } else {
        HandleRegister(fd, request.type, fds[0], nullptr);
        fds[0] = -1;
      }
    } else if (request.kind == bus::kRequest) {
      HandleRequest(fd, request.type);
    } else if (request.kind == bus::kWake) {
      wakePending_ = true;
    } else {
      SendReply(fd, MakeReply(request.kind, bus::kBusBadMessage, "unknown request kind"));
    }
    for (int k = 0; k < nfds; ++k) {
      if (fds[k] >= 0) close(fds[k]);
    }
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && clients_.count(fd) != 0) Drop(fd);
}

void BusServer::HandleRegister(int fd, int32_t type, int regionFd, uint8_t*) {
  auto refuse = [&](int32_t status, const std::string& why) {
    ++refused_;
    close(regionFd);
    SendReply(fd, MakeReply(bus::kRegister, status, why.c_str()));
  };
  Client& client = clients_[fd];
  if (client.regions >= bus::kMaxRegionsPerConnection || totalRegions_ >= bus::kMaxRegions) {
    return refuse(bus::kBusLimit, "too many regions registered");
  }
  int seals = fcntl(regionFd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    return refuse(bus::kBusNotSealed, "region is not a memfd sealed against shrinking");
  }
  struct stat st;
  if (fstat(regionFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(bus::kBusNotSealed, "region is not a memfd");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < bus::kMinRegionSize)
    return refuse(bus::kBusTooSmall, "region is smaller than its headers");
  if (size > bus::kMaxRegionSize) return refuse(bus::kBusTooLarge, "region is larger than 1 GiB");
  RCRegion* region = AdoptRegionDescriptor(regionFd, static_cast<size_t>(size), false);
  if (region == nullptr) return refuse(bus::kBusFailed, Errno("mmap"));
  int32_t headerType;
  std::memcpy(&headerType, region->DataAddress(), sizeof headerType);
  if (headerType != type) {
    ++refused_;
    region->DropReference();  // closes the descriptor
    SendReply(fd, MakeReply(bus::kRegister, bus::kBusWrongType,
                            ("region header says type " + std::to_string(headerType) +
                             ", registered as " + std::to_string(type))
                                .c_str()));
    return;
  }
  bool taken = hooks_.registerRegion && hooks_.registerRegion(region);
  region->DropReference();
  if (!taken) {
    ++refused_;
    SendReply(fd, MakeReply(bus::kRegister, bus::kBusFailed, "the collector refused the region"));
    return;
  }
  ++client.regions;
  ++totalRegions_;
  ++registered_;
  bus::Reply ok = MakeReply(bus::kRegister, bus::kBusOk, "registered");
  ok.size = static_cast<uint32_t>(size);
  SendReply(fd, ok);
}

void BusServer::HandleRequest(int fd, int32_t type) {
  RCRegion* region = hooks_.newest ? hooks_.newest(type) : nullptr;
  if (region == nullptr || region->Descriptor() < 0) {
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusNoRegion, "no region of that type"));
    return;
  }
  // A second, read-only open of the same file: the reader can map it but
  // never write through it.
  std::string self = "/proc/self/fd/" + std::to_string(region->Descriptor());
  int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat a, b;
  if (ro < 0 || fstat(ro, &a) != 0 || fstat(region->Descriptor(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    if (ro >= 0) close(ro);
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusFailed, "cannot reopen the region read-only"));
    return;
  }
  bus::Reply ok = MakeReply(bus::kRequest, bus::kBusOk, "region");
  ok.size = static_cast<uint32_t>(region->Size());
  SendReply(fd, ok, ro);
  close(ro);
}

}  // namespace quorl
