// The bus server's connections: the listening socket, accepting within the
// client bound, idle clients hung up on, and one message read and routed per
// readable event. Registrations are checked in bus_server_register.cc, the
// other requests answered in bus_server_requests.cc.
#include "bus/bus_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bus/bus_client.h"
#include "bus/bus_server_replies.h"
#include "bus/bus_socket.h"
#include "bus/protocol.h"
#include "bus/socket_io.h"
#include "platform/kernel.h"

namespace quorl {

using namespace bus_server;  // the replies shared by the server's files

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

}  // namespace quorl
