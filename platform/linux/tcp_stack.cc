/*
 * Serves TCP endpoints and shared buffers to objects on the kernel's message loop. Request picks a
 * handler by code: creating an endpoint or allocating a buffer is answered in the request itself,
 * while listening, sending, receiving and closing report through completion messages. Endpoint
 * handles are looked up in conns_ on each such request, so a handle whose id is gone gets an error
 * instead of a stale connection. Each connection owns two staging buffers, which pass through a
 * small spare list on close. The kernel also calls back through a turn hook and a timer, which the
 * destructor must cut off.
 */
#include "platform/linux/tcp_stack.h"

#include "platform/linux/socket_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace quorl {

namespace {

// Third word of buffer descriptors, so that a stray descriptor is not taken
// for one of ours.
constexpr uint32_t kBufferTag = 0x51425546;  // "QBUF"
}  // namespace

LinuxIPStack::LinuxIPStack(Kernel& kernel, TCPStackOptions options)
    : kernel_(kernel), options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  ready_.reserve(kMaxEndpoints);  // so that a hand-off never allocates
  const char* text = options_.bindAddress.c_str();
  // Two views of the same storage; the parse that succeeds decides family and length.
  auto* in4 = reinterpret_cast<sockaddr_in*>(&bindAddr_);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&bindAddr_);
  if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    bindLen_ = sizeof(sockaddr_in);
    addressOk_ = true;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    bindLen_ = sizeof(sockaddr_in6);
    addressOk_ = true;
  } else {
    // Not fatal: ListenAddress can still serve requests that name their own IPv4 address.
    lastError_ = "bad bind address '" + options_.bindAddress + "'";
  }
  hostTimeoutMs_ = options_.hostTimeoutMs;
  // The kernel cannot remove a hook, so the hook checks that we still exist.
  kernel_.AddTurnHook([alive = alive_, this] {
    if (*alive) EndOfTurn();
  });
  // Made now, while descriptors are to be had: the pacing of failed listens
  // needs it most when they have run out. Without it failures complete at
  // once.
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ >= 0 && kernel_.WatchFd(timerFd_, EPOLLIN, [this](uint32_t) { OnTimer(); }) != 0) {
    // An unwatched timer would never call back, so it is dropped, and timerFd_ is either -1 or
    // both open and watched.
    close(timerFd_);
    timerFd_ = -1;
  }
}

LinuxIPStack::~LinuxIPStack() {
  *alive_ = false;
  StopWriter();  // before the descriptors close: it may still be sending on one
  for (auto& [id, c] : conns_) CloseFds(*c);
  CloseListener();
  if (timerFd_ >= 0) {
    // The timer's callback captures `this`, so it must leave the kernel before the object goes.
    kernel_.UnwatchFd(timerFd_);
    close(timerFd_);
  }
}

LinuxIPStack::Conn* LinuxIPStack::Find(const Endpoint& endpoint) {
  return endpoint.w1 == kEndpointTag ? FindId(endpoint.w0) : nullptr;
}

// The result is borrowed from conns_ and is valid only until the entry is erased, as Close does.
LinuxIPStack::Conn* LinuxIPStack::FindId(uint32_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void LinuxIPStack::Complete(const Pending& p, int32_t error, Endpoint endpoint) {
  // While quiet_ is set, completions are dropped, not kept for later.
  if (quiet_) return;
  Message msg;
  msg.target = p.target;
  msg.kind = MessageKind::kIPCompletion;
  msg.ip.code = p.code;
  msg.ip.value = p.value;
  msg.ip.error = error;
  msg.ip.endpoint = endpoint;
  // Posted, not called, so the requester's entry does not run in the middle of a handler here.
  kernel_.Post(msg);
}

// Copies what the completion needs, so an answer can go out after the request object is gone.
LinuxIPStack::Pending LinuxIPStack::PendingOf(const IPRequest& request) {
  return Pending{EntryAddress{request.completionObject, request.completionSelector}, request.code,
                 request.completionValue};
}

void LinuxIPStack::Answer(IPRequest& request, int32_t error) {
  request.error = error;
  Complete(PendingOf(request), error, request.endpoint);
}

// `err` is passed in because building the text could overwrite errno.
void LinuxIPStack::SetError(const char* call, int err, const std::string& detail) {
  lastError_ = call;
  if (!detail.empty()) lastError_ += " " + detail;
  lastError_ += ": ";
  lastError_ += std::strerror(err);
}

void LinuxIPStack::Request(IPRequest& request) {
  if (request.code == kIPCreateEndpoint) {
    CreateEndpoint(request);
  } else if (request.code == kIPAllocateBuffer) {
    AllocateBuffer(request);
  } else if (request.code == kIPListen || request.code == kIPSend || request.code == kIPReceive ||
             request.code == kIPClose) {
    Conn* c = Find(request.endpoint);
    if (c == nullptr) {
      Answer(request, kIPErrorBadEndpoint);
    } else if (request.code == kIPListen) {
      Listen(request, *c);
    } else if (request.code == kIPSend) {
      Send(request, *c);
    } else if (request.code == kIPReceive) {
      Receive(request, *c);
    } else {
      // Destroys the connection, so `c` must not be used after this.
      Close(request, *c);
    }
  } else if (request.synchronous) {
    request.error = kIPErrorUndeliverable;
  } else {
    Answer(request, kIPErrorUndeliverable);
  }
}

void LinuxIPStack::CreateEndpoint(IPRequest& request) {
  if (request.type != kIPTypeTCP) {
    request.error = kIPErrorUndeliverable;
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fill.data = TakeStaging();
  c->drain.data = TakeStaging();
  // On refusal `c` goes out of scope and frees whatever staging it had taken.
  if (conns_.size() >= kMaxEndpoints || c->fill.data == nullptr || c->drain.data == nullptr) {
    request.error = kIPErrorNoResources;
    return;
  }
  while (nextId_ == 0 || conns_.count(nextId_) != 0) ++nextId_;
  // The loop above skips 0 and ids still in use, so a wrapped counter cannot hand out a live
  // endpoint's id.
  c->id = nextId_++;
  request.endpoint = Handle(*c);
  request.error = kIPOk;
  // std::move is only a cast here: the pointer changes hands inside emplace, so reading c->id in
  // the same call is fine.
  conns_.emplace(c->id, std::move(c));
}

void LinuxIPStack::AllocateBuffer(IPRequest& request) {
  request.buffer = SharedBufferDesc{};
  if (request.size == 0) {
    request.error = kIPErrorUndeliverable;
    return;
  }
  // Bounds the single size first, then the sum of all blocks handed out so far.
  if (request.size > kMaxBufferSize || bufferTotal_ + request.size > kMaxBufferTotal) {
    request.error = kIPErrorNoResources;
    return;
  }
  // The trailing () zeroes the block, and nothrow turns a failed allocation into an error code
  // instead of an exception.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[request.size]());
  if (block == nullptr) {
    request.error = kIPErrorNoResources;
    return;
  }
  buffers_.push_back(std::move(block));
  bufferSizes_.push_back(request.size);
  bufferTotal_ += request.size;
  // Counted from 1: the first buffer gets 1, and MapBuffer rejects 0. Both vectors grow together,
  // so one index serves both.
  request.buffer.words[0] = static_cast<uint32_t>(buffers_.size());
  request.buffer.words[1] = request.size;
  request.buffer.words[2] = kBufferTag;
  request.error = kIPOk;
}

// Index, size and tag must all match. The vector holds owning pointers, so a block keeps its
// address when later allocations make the vector grow.
uint8_t* LinuxIPStack::MapBuffer(const SharedBufferDesc& buffer) {
  size_t index = buffer.words[0];
  if (index == 0 || index > buffers_.size() || buffer.words[2] != kBufferTag ||
      buffer.words[1] != bufferSizes_[index - 1]) {
    return nullptr;
  }
  return buffers_[index - 1].get();
}

// Non-zero `requested` is an IPv4 address in host byte order.
bool LinuxIPStack::ListenAddress(uint32_t requested, sockaddr_storage* addr, socklen_t* len) {
  *addr = sockaddr_storage{};
  // An address in the request wins over the configured one; 0x7f000001 gives 127.0.0.1. The port
  // is left at 0.
  if (requested != 0) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(requested);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (!addressOk_) return false;
  *addr = bindAddr_;
  *len = bindLen_;
  return true;
}

void LinuxIPStack::Send(IPRequest& request, Conn& c) {
  if (c.state != State::kConnected) {
    Answer(request, kIPErrorConnection);
    return;
  }
  // One send may be held at a time. A null pointer is accepted only with length 0.
  if (c.heldSend || (request.data == nullptr && request.dataLength != 0)) {
    Answer(request, kIPErrorUndeliverable);
    return;
  }
  request.error = kIPOk;
  c.heldSend = PendingOf(request);
  // Only the pointer is stored, so the caller's bytes must stay in place while the send is held.
  c.heldData = request.data;
  c.heldLength = request.dataLength;
  StageHeld(c);
}

void LinuxIPStack::Receive(IPRequest& request, Conn& c) {
  if (c.state != State::kConnected) {
    Answer(request, kIPErrorConnection);
    return;
  }
  // One receive may be outstanding; a second is refused and the first stays as it is.
  if (c.receive) {
    Answer(request, kIPErrorUndeliverable);
    return;
  }
  request.error = kIPOk;
  c.receive = PendingOf(request);
  UpdateEvents(c);
}

void LinuxIPStack::Close(IPRequest& request, Conn& c) {
  CancelWriter(c);  // off the socket before its number can be reused
  CloseFds(c);
  Endpoint handle = Handle(c);
  // A listen or send still outstanding is answered before the close itself, so its kIPErrorClosed
  // is posted ahead of the kIPOk.
  if (c.listen) Complete(*c.listen, kIPErrorClosed, handle);
  if (c.heldSend) Complete(*c.heldSend, kIPErrorClosed, handle);
  Answer(request, kIPOk);
  // Moved out before the erase, which would free the buffers along with the connection.
  GiveBackStaging(std::move(c.fill.data));
  GiveBackStaging(std::move(c.drain.data));
  conns_.erase(c.id);
  // Comes after the erase, so that it sees only the endpoints that remain.
  UpdateListener();
}

// Every host gets a new endpoint; its staging buffers are the last one's, so
// that a daemon serving host after host does not allocate and free 256 KiB
// for each (the allocator would keep some of it at hand every time).
std::unique_ptr<uint8_t[]> LinuxIPStack::TakeStaging() {
  if (spareStaging_.empty()) {
    // Neither a new nor a reused buffer is cleared, so only bytes staged since may be read. Null
    // on failure, which CreateEndpoint checks.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kStagingCapacity]);
  }
  std::unique_ptr<uint8_t[]> buffer = std::move(spareStaging_.back());
  spareStaging_.pop_back();
  return buffer;
}

void LinuxIPStack::GiveBackStaging(std::unique_ptr<uint8_t[]> buffer) {
  // Beyond kSpareStaging, the buffer is freed as the parameter goes out of scope.
  if (buffer != nullptr && spareStaging_.size() < kSpareStaging) {
    spareStaging_.push_back(std::move(buffer));
  }
}

}  // namespace quorl
