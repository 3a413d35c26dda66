// The fixture of the TCP stack's tests: a kernel, a stand-in for the module
// that streams numbered blocks, and loopback clients of the stack.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/linux_kernel.h"
#include "platform/linux/tcp_stack.h"

namespace quorl {

constexpr Selector kTimerSel = 12;
constexpr Selector kListenSel = 13;
constexpr Selector kSendSel = 14;
constexpr Selector kReceiveSel = 15;
constexpr Selector kCloseSel = 16;
constexpr int32_t kValue = 7;
constexpr size_t kBlock = 1024;

// Byte `offset` of the test stream; it changes from block to block, so that a
// lost, repeated or reordered block shows.
inline uint8_t StreamByte(uint64_t offset) { return static_cast<uint8_t>(offset + (offset >> 10) * 37); }

// Stands in for the module: records completions and, like its pump, sends the
// next block only from the completion of the previous one.
class Module : public OObject {
 public:
  int32_t OnInit(const OSystemEvent&) override { return 0; }
  int32_t OnStart(const OSystemEvent&) override { return 0; }
  int32_t OnStop(const OSystemEvent&) override { return 0; }
  int32_t OnDestroy(const OSystemEvent&) override { return 0; }

  void SendNext() {
    for (size_t i = 0; i < kBlock; ++i) block[i] = StreamByte(blocksSent * kBlock + i);
    IPRequest r = Request(kIPSend, kSendSel);
    r.data = block.data();
    r.dataLength = kBlock;
    ++blocksSent;
    stack->Request(r);
  }
  IPRequest Request(int32_t code, Selector selector) const {
    IPRequest r;
    r.endpoint = endpoint;
    r.code = code;
    r.sender = oid();
    r.completionObject = oid();
    r.completionSelector = selector;
    r.completionValue = kValue;
    return r;
  }
  size_t Count(int32_t code, int32_t error) const {
    size_t n = 0;
    for (const IPCompletion& c : completions) n += c.code == code && c.error == error;
    return n;
  }
  size_t SendsCompleted() const {
    size_t n = 0;
    for (const IPCompletion& c : completions) n += c.code == kIPSend;
    return n;
  }

  static void OnCompletion(OObject* self, const Message& msg) {
    auto* m = static_cast<Module*>(self);
    m->completions.push_back(msg.ip);
    if (msg.ip.code == kIPSend && msg.ip.error == kIPOk && m->blocksSent < m->blocksWanted) {
      m->SendNext();
    }
  }
  static void OnTimer(OObject* self, const Message&) { ++static_cast<Module*>(self)->timersFired; }
  static constexpr EntryTableRow kTable[] = {
      {kTimerSel, &OnTimer},          {kListenSel, &OnCompletion}, {kSendSel, &OnCompletion},
      {kReceiveSel, &OnCompletion},   {kCloseSel, &OnCompletion},  {kEndOfEntryTable, nullptr}};

  LinuxIPStack* stack = nullptr;
  Endpoint endpoint;
  std::vector<IPCompletion> completions;
  std::array<uint8_t, kBlock> block{};
  uint64_t blocksWanted = 0;  // stream blocks up to this count
  uint64_t blocksSent = 0;
  int timersFired = 0;
};

inline TCPStackOptions Loopback(const char* address = "127.0.0.1") {
  TCPStackOptions o;
  o.bindAddress = address;
  o.port = 0;
  return o;
}

inline bool IPv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class TCPStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel.Ok());
    kernel.RegisterObject(&module, Module::kTable);
  }
  void TearDown() override {
    for (int fd : sockets) close(fd);
  }

  void Start(TCPStackOptions options = Loopback()) {
    options.onBound = [this](uint16_t port) { boundReports.push_back(port); };
    stack = std::make_unique<LinuxIPStack>(kernel, std::move(options));
    module.stack = stack.get();
  }
  Endpoint Create() {
    IPRequest r;
    r.code = kIPCreateEndpoint;
    r.synchronous = true;
    r.type = kIPTypeTCP;
    r.buffering = 2048;
    stack->Request(r);
    EXPECT_EQ(r.error, kIPOk);
    return r.endpoint;
  }
  void Ask(int32_t code, Selector selector, Endpoint endpoint) {
    module.endpoint = endpoint;
    IPRequest r = module.Request(code, selector);
    if (code == kIPListen) r.localPort = 54321;
    stack->Request(r);
  }
  void SendBytes(Endpoint endpoint, const uint8_t* data, uint32_t length) {
    module.endpoint = endpoint;
    IPRequest r = module.Request(kIPSend, kSendSel);
    r.data = data;
    r.dataLength = length;
    stack->Request(r);
  }
  // A client socket connected to the stack's port; -1 (errno kept) when the
  // connection was refused. `rcvbuf` > 0 sets a small receive buffer first.
  int Connect(const char* address, int rcvbuf = 0) {
    sockaddr_storage a{};
    socklen_t len;
    int family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(stack->BoundPort());
      inet_pton(AF_INET6, address, &in6->sin6_addr);
      len = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(stack->BoundPort());
      inet_pton(AF_INET, address, &in4->sin_addr);
      len = sizeof *in4;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    sockets.push_back(fd);
    return fd;
  }
  // Runs the loop until `done`, calling `each` between rounds; false after
  // ten seconds.
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      kernel.RunUntilIdle(1000);
      if (each) each();
    }
    return true;
  }
  // Reads what the client has; false once the stream has ended.
  static bool Drain(int fd, std::vector<uint8_t>* got) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got->insert(got->end(), buf, buf + n);
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      }
    }
  }
  // Listens on a fresh endpoint and connects a client to it.
  Endpoint Accept(int* client, const char* address = "127.0.0.1", int rcvbuf = 0) {
    Endpoint ep = Create();
    size_t before = module.Count(kIPListen, kIPOk);
    Ask(kIPListen, kListenSel, ep);
    *client = Connect(address, rcvbuf);
    EXPECT_GE(*client, 0) << std::strerror(errno);
    EXPECT_TRUE(RunUntil([&] { return module.Count(kIPListen, kIPOk) > before; }));
    module.endpoint = ep;
    return ep;
  }
  // Streams blocks to a client that does not read until the stack holds a
  // send's completion.
  void StreamUntilHeld() {
    module.blocksWanted = 64 * 1024;  // 64 MiB: far beyond what the socket buffers take
    module.SendNext();
    ASSERT_TRUE(SettleHeld());
    ASSERT_LT(module.blocksSent, module.blocksWanted);
    ASSERT_EQ(module.SendsCompleted() + 1, module.blocksSent);
    ASSERT_EQ(module.Count(kIPSend, kIPOk), module.SendsCompleted());
  }
  // Runs the loop while a host reads nothing. The loop goes idle only when a
  // send is held: while sends complete, every completion queues the next
  // send. The writer may still be sending, and free room for the held send;
  // the state is settled once it waits for the socket and has made no send()
  // for a whole round of the loop. False after ten seconds.
  bool SettleHeld() {
    uint64_t writes = ~uint64_t{0};
    return RunUntil([&] {
      bool settled = stack->WriterWaiting() && stack->SocketWrites() == writes;
      writes = stack->SocketWrites();
      return settled;
    });
  }
  bool StreamIsExact(const std::vector<uint8_t>& got, size_t blocks) {
    if (got.size() != blocks * kBlock) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != StreamByte(i)) return false;
    }
    return true;
  }

  LinuxKernel kernel;
  Module module;
  std::unique_ptr<LinuxIPStack> stack;
  std::vector<uint16_t> boundReports;
  std::vector<int> sockets;
};

// Finds this process's end of the connection whose other end is `client`.
inline int FindServerSocket(int client) {
  sockaddr_in want{}, peer{};
  socklen_t len = sizeof want;
  getsockname(client, reinterpret_cast<sockaddr*>(&want), &len);
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == client || fcntl(fd, F_GETFD) < 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == want.sin_port &&
        peer.sin_addr.s_addr == want.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

}  // namespace quorl
