#include "platform/linux/tcp_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorl {
namespace {

constexpr Selector kTimerSel = 12;
constexpr Selector kListenSel = 13;
constexpr Selector kSendSel = 14;
constexpr Selector kReceiveSel = 15;
constexpr Selector kCloseSel = 16;
constexpr int32_t kValue = 7;
constexpr size_t kBlock = 1024;

// Byte `offset` of the test stream; it changes from block to block, so that a
// lost, repeated or reordered block shows.
uint8_t StreamByte(uint64_t offset) { return static_cast<uint8_t>(offset + (offset >> 10) * 37); }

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

TCPStackOptions Loopback(const char* address = "127.0.0.1") {
  TCPStackOptions o;
  o.bindAddress = address;
  o.port = 0;
  return o;
}

bool IPv6LoopbackWorks() {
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
  // send's completion. The loop goes idle only then: while sends complete,
  // every completion queues the next send. The writer may still be sending,
  // and free room for the held send; the state is settled once it waits for
  // the socket and has made no send() for a whole round of the loop.
  void StreamUntilHeld() {
    module.blocksWanted = 64 * 1024;  // 64 MiB: far beyond what the socket buffers take
    module.SendNext();
    uint64_t writes = ~uint64_t{0};
    ASSERT_TRUE(RunUntil([&] {
      bool settled = stack->WriterWaiting() && stack->SocketWrites() == writes;
      writes = stack->SocketWrites();
      return settled;
    }));
    ASSERT_LT(module.blocksSent, module.blocksWanted);
    ASSERT_EQ(module.SendsCompleted() + 1, module.blocksSent);
    ASSERT_EQ(module.Count(kIPSend, kIPOk), module.SendsCompleted());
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

TEST_F(TCPStackTest, ListenCompletesOnlyOnceAClientHasConnected) {
  Start();
  Endpoint ep = Create();
  EXPECT_NE(ep, Endpoint{});
  Ask(kIPListen, kListenSel, ep);
  kernel.RunUntilIdle(2000);
  EXPECT_TRUE(module.completions.empty());
  ASSERT_NE(stack->BoundPort(), 0);
  EXPECT_EQ(boundReports, std::vector<uint16_t>{stack->BoundPort()});

  ASSERT_GE(Connect("127.0.0.1"), 0) << std::strerror(errno);
  ASSERT_TRUE(RunUntil([&] { return !module.completions.empty(); }));
  ASSERT_EQ(module.completions.size(), 1u);
  const IPCompletion& c = module.completions[0];
  EXPECT_EQ(c.code, kIPListen);
  EXPECT_EQ(c.value, kValue);
  EXPECT_EQ(c.error, kIPOk);
  EXPECT_EQ(c.endpoint, ep);
}

// Finds this process's end of the connection whose other end is `client`.
int FindServerSocket(int client) {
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

TEST_F(TCPStackTest, TheAcceptedSocketIsNonBlockingCloseOnExecAndNoDelay) {
  Start();
  int client;
  Accept(&client);
  int fd = FindServerSocket(client);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(TCPStackTest, BlocksSentOneAtATimeArriveInOrderWithFewSocketWrites) {
  Start();
  int client;
  Accept(&client);
  constexpr size_t kBlocks = 1000;
  module.blocksWanted = kBlocks;
  module.SendNext();
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= kBlocks * kBlock; },
                       [&] { Drain(client, &got); }));
  EXPECT_EQ(module.Count(kIPSend, kIPOk), kBlocks);
  EXPECT_EQ(module.SendsCompleted(), kBlocks);
  EXPECT_TRUE(StreamIsExact(got, kBlocks));
  EXPECT_LT(stack->SocketWrites(), kBlocks / 4);
  RecordProperty("socketWrites", std::to_string(stack->SocketWrites()));
}

TEST_F(TCPStackTest, StagedBytesLeaveBeforeTheLoopGoesIdle) {
  Start();
  int client;
  Accept(&client);
  module.blocksWanted = 3;
  module.SendNext();
  kernel.RunUntilIdle();
  ASSERT_EQ(module.Count(kIPSend, kIPOk), 3u);
  EXPECT_EQ(stack->SocketWrites(), 1u);
  // The loop is not run again: the bytes must already be on their way.
  std::vector<uint8_t> got;
  pollfd p{client, POLLIN, 0};
  while (got.size() < 3 * kBlock && poll(&p, 1, 2000) == 1 && Drain(client, &got)) {
  }
  EXPECT_TRUE(StreamIsExact(got, 3));
}

TEST_F(TCPStackTest, ASecondClientIsRefusedWhileOneIsConnected) {
  Start();
  int first;
  Accept(&first);
  EXPECT_LT(Connect("127.0.0.1"), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(module.Count(kIPListen, kIPOk), 1u);
}

TEST_F(TCPStackTest, AfterCloseAListenOnTheSamePortAcceptsANewClient) {
  Start();
  int first;
  Endpoint ep = Accept(&first);
  uint16_t port = stack->BoundPort();
  Ask(kIPClose, kCloseSel, ep);
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPClose, kIPOk) == 1; }));
  std::vector<uint8_t> got;
  EXPECT_TRUE(RunUntil([&] { return !Drain(first, &got); })) << "the first client sees the end";

  // The closed endpoint's slot is gone.
  Ask(kIPSend, kSendSel, ep);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPSend, kIPErrorBadEndpoint), 1u);

  int second;
  Endpoint ep2 = Accept(&second);
  EXPECT_NE(ep2, ep);
  EXPECT_EQ(stack->BoundPort(), port);
  EXPECT_EQ(boundReports, std::vector<uint16_t>{port});
  const uint8_t byte = 42;
  SendBytes(ep2, &byte, 1);
  got.clear();
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }, [&] { Drain(second, &got); }));
  EXPECT_EQ(got, std::vector<uint8_t>{42});
}

TEST_F(TCPStackTest, AReceiveCompletesWithAConnectionErrorWhenTheClientCloses) {
  Start();
  int client;
  Endpoint ep = Accept(&client);
  Ask(kIPReceive, kReceiveSel, ep);
  Ask(kIPReceive, kReceiveSel, ep);  // at most one outstanding
  const char noise[] = "bytes the module never reads";
  ASSERT_EQ(send(client, noise, sizeof noise, 0), static_cast<ssize_t>(sizeof noise));
  kernel.RunUntilIdle(2000);
  EXPECT_EQ(module.Count(kIPReceive, kIPErrorUndeliverable), 1u);
  EXPECT_EQ(module.completions.size(), 2u) << "the host's bytes complete nothing";

  shutdown(client, SHUT_WR);
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPReceive, kIPErrorConnection) == 1; }));
  Ask(kIPReceive, kReceiveSel, ep);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPReceive, kIPErrorConnection), 2u) << "the stream has ended";
}

struct ResetCase {
  const char* name;
  bool heldWhenReset;  // the client stops reading first, so a send is held
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class TCPStackResetTest : public TCPStackTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(TCPStackResetTest, AResetWhileSendingCompletesASendWithAConnectionError) {
  Start();
  int client;
  Endpoint ep = Accept(&client, "127.0.0.1", 4096);
  if (GetParam().heldWhenReset) {
    ASSERT_NO_FATAL_FAILURE(StreamUntilHeld());
  } else {
    const uint8_t byte = 1;
    SendBytes(ep, &byte, 1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(RunUntil([&] { return !got.empty(); }, [&] { Drain(client, &got); }));
  }
  linger reset{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(client);
  sockets.clear();
  if (!GetParam().heldWhenReset) {
    module.blocksWanted = 64 * 1024;
    module.SendNext();
  }
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPSend, kIPErrorConnection) == 1; }));
  EXPECT_FALSE(stack->LastError().empty());
  // Every later send fails at once.
  SendBytes(ep, module.block.data(), kBlock);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPSend, kIPErrorConnection), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPStackResetTest,
                         ::testing::Values(ResetCase{"WhileStaging", false},
                                           ResetCase{"WhileHeld", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPStackTest, AClientThatStopsReadingHoldsTheSendButNotTheLoop) {
  Start();
  int client;
  Accept(&client, "127.0.0.1", 4096);
  ASSERT_NO_FATAL_FAILURE(StreamUntilHeld());
  size_t completed = module.SendsCompleted();

  uint32_t eventId = 0;
  ASSERT_EQ(kernel.RequestTimer(EntryAddress{module.oid(), kTimerSel}, 2000, &eventId), 0);
  ASSERT_TRUE(RunUntil([&] { return module.timersFired == 1; }));
  EXPECT_EQ(module.SendsCompleted(), completed) << "still held";

  module.blocksWanted = module.blocksSent;  // the held send is the last
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= module.blocksSent * kBlock; },
                       [&] { Drain(client, &got); }));
  EXPECT_EQ(module.Count(kIPSend, kIPOk), module.blocksSent);
  EXPECT_TRUE(StreamIsExact(got, module.blocksSent));
}

TEST_F(TCPStackTest, CloseFailsTheHeldSendAndCancelsTheReceive) {
  Start();
  int client;
  Endpoint ep = Accept(&client, "127.0.0.1", 4096);
  Ask(kIPReceive, kReceiveSel, ep);
  ASSERT_NO_FATAL_FAILURE(StreamUntilHeld());
  size_t before = module.completions.size();
  Ask(kIPClose, kCloseSel, ep);
  kernel.RunUntilIdle();
  ASSERT_EQ(module.completions.size(), before + 2);
  EXPECT_EQ(module.completions[before].code, kIPSend);
  EXPECT_EQ(module.completions[before].error, kIPErrorClosed);
  EXPECT_EQ(module.completions[before + 1].code, kIPClose);
  EXPECT_EQ(module.completions[before + 1].error, kIPOk);
  EXPECT_EQ(module.Count(kIPReceive, kIPErrorConnection), 0u);
}

struct FamilyCase {
  const char* name;
  const char* bind;
  const char* client;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class TCPStackFamilyTest : public TCPStackTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(TCPStackFamilyTest, ServesAClientOnTheBoundAddress) {
  if (!IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  Start(Loopback(GetParam().bind));
  int client;
  Endpoint ep = Accept(&client, GetParam().client);
  const uint8_t text[] = "v6";
  SendBytes(ep, text, sizeof text);
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= sizeof text; }, [&] { Drain(client, &got); }));
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string(text, text + sizeof text));
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPStackFamilyTest,
                         ::testing::Values(FamilyCase{"LoopbackV6", "::1", "::1"},
                                           FamilyCase{"AnyV6ServesV4", "::", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPStackTest, ListenFailuresCompleteWithAnAddressError) {
  // A port that someone else listens on.
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(other, 1), 0);
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  sockets.push_back(other);

  struct Case {
    const char* address;
    uint16_t port;
    const char* error;
  } cases[] = {{"not-an-address", 0, "bad bind address"},
               {"127.0.0.1", ntohs(a.sin_port), "bind 127.0.0.1:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    TCPStackOptions o = Loopback(c.address);
    o.port = c.port;
    Start(o);
    EXPECT_EQ(stack->Ok(), std::string(c.address) != "not-an-address");
    module.completions.clear();
    Ask(kIPListen, kListenSel, Create());
    kernel.RunUntilIdle();
    ASSERT_EQ(module.completions.size(), 1u);
    EXPECT_EQ(module.completions[0].error, kIPErrorAddress);
    EXPECT_NE(stack->LastError().find(c.error), std::string::npos) << stack->LastError();
  }
}

TEST_F(TCPStackTest, MalformedRequestsAreRefused) {
  Start();
  Endpoint fresh = Create();
  Endpoint stray{fresh.w0, fresh.w1 + 1};
  Endpoint gone{fresh.w0 + 100, fresh.w1};
  struct Case {
    const char* name;
    int32_t code;
    Endpoint endpoint;
    int32_t error;
  } cases[] = {
      {"unknown code", 99, fresh, kIPErrorUndeliverable},
      {"send, bad tag", kIPSend, stray, kIPErrorBadEndpoint},
      {"send, no such endpoint", kIPSend, gone, kIPErrorBadEndpoint},
      {"listen, no such endpoint", kIPListen, gone, kIPErrorBadEndpoint},
      {"receive, no such endpoint", kIPReceive, gone, kIPErrorBadEndpoint},
      {"close, no such endpoint", kIPClose, gone, kIPErrorBadEndpoint},
      {"send before a host connected", kIPSend, fresh, kIPErrorConnection},
      {"receive before a host connected", kIPReceive, fresh, kIPErrorConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module.completions.clear();
    Ask(c.code, kSendSel, c.endpoint);
    kernel.RunUntilIdle();
    ASSERT_EQ(module.completions.size(), 1u);
    EXPECT_EQ(module.completions[0].code, c.code);
    EXPECT_EQ(module.completions[0].value, kValue);
    EXPECT_EQ(module.completions[0].error, c.error);
    EXPECT_EQ(module.completions[0].endpoint, c.endpoint);
  }

  // Synchronous ones are answered in the record, and post nothing.
  module.completions.clear();
  IPRequest unknown;
  unknown.code = -9;
  unknown.synchronous = true;
  stack->Request(unknown);
  EXPECT_EQ(unknown.error, kIPErrorUndeliverable);
  IPRequest udp;
  udp.code = kIPCreateEndpoint;
  udp.type = 2;
  stack->Request(udp);
  EXPECT_EQ(udp.error, kIPErrorUndeliverable);
  for (uint32_t size : {0u, 1u << 30}) {
    IPRequest alloc;
    alloc.code = kIPAllocateBuffer;
    alloc.size = size;
    stack->Request(alloc);
    EXPECT_NE(alloc.error, kIPOk) << size;
    EXPECT_EQ(stack->MapBuffer(alloc.buffer), nullptr);
  }
  kernel.RunUntilIdle();
  EXPECT_TRUE(module.completions.empty());
}

TEST_F(TCPStackTest, EndpointsAndBuffersAreDistinctAndLimited) {
  Start();
  std::vector<Endpoint> endpoints;
  for (size_t i = 0; i < LinuxIPStack::kMaxEndpoints; ++i) {
    Endpoint ep = Create();
    EXPECT_NE(ep.w0, 0u);
    for (const Endpoint& e : endpoints) EXPECT_NE(e, ep);
    endpoints.push_back(ep);
  }
  IPRequest more;
  more.code = kIPCreateEndpoint;
  more.type = kIPTypeTCP;
  stack->Request(more);
  EXPECT_EQ(more.error, kIPErrorNoResources);

  uint8_t* data[2];
  SharedBufferDesc desc[2];
  for (int i = 0; i < 2; ++i) {
    IPRequest alloc;
    alloc.code = kIPAllocateBuffer;
    alloc.size = 1024;
    stack->Request(alloc);
    ASSERT_EQ(alloc.error, kIPOk);
    desc[i] = alloc.buffer;
    data[i] = stack->MapBuffer(desc[i]);
    ASSERT_NE(data[i], nullptr);
    std::memset(data[i], 0xA0 + i, 1024);
  }
  EXPECT_NE(data[0], data[1]);
  EXPECT_EQ(data[0][1023], 0xA0);
  EXPECT_EQ(data[1][0], 0xA1);
  SharedBufferDesc forged = desc[1];
  forged.words[1] = 4096;  // claims more bytes than were allocated
  EXPECT_EQ(stack->MapBuffer(forged), nullptr);
  EXPECT_EQ(stack->MapBuffer(SharedBufferDesc{}), nullptr);
}

}  // namespace
}  // namespace quorl
