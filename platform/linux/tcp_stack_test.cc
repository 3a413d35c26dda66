/*
 * Runs LinuxIPStack against real clients over the loopback interface and checks both what the
 * asking module is told and what the client receives. A test posts requests, turns the kernel loop
 * with RunUntil or RunUntilIdle, and then looks in module.completions for the code and error it
 * expects. Bytes are read on the client's side with Drain, often while the loop is turning,
 * because a client that does not read ends up holding the module's sends. A completed send means
 * only that its bytes were staged, so delivery is checked separately on the bytes received.
 * Requests answered synchronously are checked in their own record instead.
 */
#include "platform/linux/tcp_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/tcp_stack_fixture.h"

namespace quorl {
namespace {

TEST_F(TCPStackTest, ListenCompletesOnlyOnceAClientHasConnected) {
  Start();
  Endpoint ep = Create();
  EXPECT_NE(ep, Endpoint{});
  Ask(kIPListen, kListenSel, ep);
  kernel.RunUntilIdle(2000);
  EXPECT_TRUE(module.completions.empty());
  ASSERT_NE(stack->BoundPort(), 0);
  // Comparing whole vectors checks the count as well as the value: the port is reported exactly
  // once.
  EXPECT_EQ(boundReports, std::vector<uint16_t>{stack->BoundPort()});

  // The operating system finishes the handshake from the listen backlog, so the client can connect
  // before the loop runs again to accept it.
  ASSERT_GE(Connect("127.0.0.1"), 0) << std::strerror(errno);
  ASSERT_TRUE(RunUntil([&] { return !module.completions.empty(); }));
  ASSERT_EQ(module.completions.size(), 1u);
  const IPCompletion& c = module.completions[0];
  EXPECT_EQ(c.code, kIPListen);
  EXPECT_EQ(c.value, kValue);
  EXPECT_EQ(c.error, kIPOk);
  EXPECT_EQ(c.endpoint, ep);
}


// With a host timeout of 12000 ms the expected probing is 4 s of silence, then 3 probes 2 s apart:
// 4 + 3 * 2 = 10 s, which stays inside the 12 s.
TEST_F(TCPStackTest, TheAcceptedSocketIsNonBlockingCloseOnExecNoDelayAndProbesAVanishedHost) {
  TCPStackOptions o = Loopback();
  o.hostTimeoutMs = 12000;
  Start(o);
  int client;
  Accept(&client);
  int fd = FindServerSocket(client);
  ASSERT_GE(fd, 0);
  // Close-on-exec is a descriptor flag and non-blocking a file status flag, hence the two
  // different fcntl() queries.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  struct Option {
    int level, name;
    const char* what;
    int want;
  } options[] = {{IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", 1},
                 {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
                 {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", 4},
                 {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", 2},
                 {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", 3}};
  for (const Option& opt : options) {
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, opt.level, opt.name, &value, &len), 0) << opt.what;
    EXPECT_EQ(value, opt.want) << opt.what;
  }
}

TEST_F(TCPStackTest, BlocksSentOneAtATimeArriveInOrderWithFewSocketWrites) {
  Start();
  int client;
  Accept(&client);
  constexpr size_t kBlocks = 1000;
  module.blocksWanted = kBlocks;
  module.SendNext();
  std::vector<uint8_t> got;
  // The client is drained while the loop turns; left unread, the stream would fill the socket's
  // buffers and then the staging buffer, and the sends would stop completing.
  ASSERT_TRUE(RunUntil([&] { return got.size() >= kBlocks * kBlock; },
                       [&] { Drain(client, &got); }));
  EXPECT_EQ(module.Count(kIPSend, kIPOk), kBlocks);
  EXPECT_EQ(module.SendsCompleted(), kBlocks);
  EXPECT_TRUE(StreamIsExact(got, kBlocks));
  // The bound is 1000 / 4 = 250 calls, so one send() has to carry more than four blocks on
  // average. A stack that wrote each block separately would count at least 1000.
  EXPECT_LT(stack->SocketWrites(), kBlocks / 4);
  RecordProperty("socketWrites", std::to_string(stack->SocketWrites()));
}

// EndOfTurn puts off the flush while a message is queued, and each completion is such a message.
// The three blocks therefore gather in the fill buffer and leave in a single send() once the FIFO
// is empty.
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
  // Ends when all three blocks are in, when the client's stream ends, or when nothing arrives for
  // 2 s, so a missing flush fails the check below instead of hanging the test.
  while (got.size() < 3 * kBlock && poll(&p, 1, 2000) == 1 && Drain(client, &got)) {
  }
  EXPECT_TRUE(StreamIsExact(got, 3));
}

// Whether another socket can bind the stack's port on the loopback address.
bool PortIsFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Without this, old connections on the port that are still in TIME_WAIT could make bind() fail
  // although nobody listens there.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Linux lets two SO_REUSEADDR sockets bind the same port while neither listens, and the clash
  // then shows only in listen(). Both calls must succeed for the port to count as free.
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

TEST_F(TCPStackTest, ASecondClientIsClosedAtOnceWithNothingSentAndThePortStaysBound) {
  std::vector<std::string> notices;
  TCPStackOptions o = Loopback();
  o.onNotice = [&](bool, const std::string& line) { notices.push_back(line); };
  Start(o);
  int first;
  Endpoint ep = Accept(&first);
  EXPECT_FALSE(PortIsFree(stack->BoundPort())) << "the port was let go while a host is served";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int other = Connect("127.0.0.1");
    ASSERT_GE(other, 0) << std::strerror(errno);
    std::vector<uint8_t> got;
    // Drain returns false once the stream has ended. With `got` still empty, that shows a close
    // with no bytes before it.
    EXPECT_TRUE(RunUntil([&] { return !Drain(other, &got); })) << "never closed";
    EXPECT_TRUE(got.empty());
  }
  // Still the one completion from the first host: a host that is turned away must not complete a
  // listen.
  EXPECT_EQ(module.Count(kIPListen, kIPOk), 1u);
  // Three hosts were turned away in quick succession, yet only one line may be reported.
  ASSERT_EQ(notices.size(), 1u) << "told more than once a second";
  EXPECT_NE(notices[0].find("turned away: another host is connected"), std::string::npos)
      << notices[0];
  // The first host's connection is untouched.
  const uint8_t byte = 9;
  SendBytes(ep, &byte, 1);
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }, [&] { Drain(first, &got); }));
  EXPECT_EQ(got, std::vector<uint8_t>{9});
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

  // Between two hosts the port stays the stack's, and a host that comes
  // meanwhile waits for the next listen.
  EXPECT_FALSE(PortIsFree(port));
  int early = Connect("127.0.0.1");
  ASSERT_GE(early, 0);
  kernel.RunUntilIdle(20000);
  pollfd p{early, POLLIN, 0};
  // A closed connection would be readable (end of stream), so a poll that finds nothing shows the
  // early client is still waiting in the backlog.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a host that came between two listens was turned away";

  // The closed endpoint's slot is gone.
  Ask(kIPSend, kSendSel, ep);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPSend, kIPErrorBadEndpoint), 1u);

  // No new connection is made: the client that has been waiting in the backlog is the one the
  // second listen must pick up.
  int second = early;
  Endpoint ep2 = Create();
  Ask(kIPListen, kListenSel, ep2);
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPListen, kIPOk) == 2; }));
  // If the handle were reused, a request still carrying the closed endpoint's handle would reach
  // the new host's connection.
  EXPECT_NE(ep2, ep);
  EXPECT_EQ(stack->BoundPort(), port);
  // One entry after two listens: the port is not reported again when the listener is merely taken
  // up again.
  EXPECT_EQ(boundReports, std::vector<uint16_t>{port});
  const uint8_t byte = 42;
  SendBytes(ep2, &byte, 1);
  got.clear();
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }, [&] { Drain(second, &got); }));
  EXPECT_EQ(got, std::vector<uint8_t>{42});
}

// Covers the two ways a host can end its stream. After a half-close DrainInput only stops watching
// for input, and sends go on; a reset goes through Break, which completes the outstanding receive
// with an error.
TEST_F(TCPStackTest, AHalfCloseCompletesNoReceiveAndAResetCompletesItWithAConnectionError) {
  Start();
  int client;
  Endpoint ep = Accept(&client);
  Ask(kIPReceive, kReceiveSel, ep);
  Ask(kIPReceive, kReceiveSel, ep);  // at most one outstanding
  const char noise[] = "bytes the module never reads";
  ASSERT_EQ(send(client, noise, sizeof noise, 0), static_cast<ssize_t>(sizeof noise));
  kernel.RunUntilIdle(2000);
  // The second receive is refused at once, while the first stays outstanding and has produced
  // nothing yet.
  EXPECT_EQ(module.Count(kIPReceive, kIPErrorUndeliverable), 1u);
  // The two are the completed listen and the refused receive.
  EXPECT_EQ(module.completions.size(), 2u) << "the host's bytes complete nothing";

  // The host ends its stream but goes on reading (`nc -N`): no completion,
  // and the bytes still reach it.
  shutdown(client, SHUT_WR);
  kernel.RunUntilIdle(50000);
  EXPECT_EQ(module.completions.size(), 2u) << "a half-close ended the connection";
  module.blocksWanted = 200;
  module.SendNext();
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= 200 * kBlock; }, [&] { Drain(client, &got); }));
  EXPECT_TRUE(StreamIsExact(got, 200));
  EXPECT_EQ(module.Count(kIPSend, kIPOk), 200u);

  // The host leaves for good.
  linger l{1, 0};
  // Lingering switched on with a time of zero makes close() send a reset rather than an orderly
  // end of stream.
  setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(client);
  sockets.clear();
  // Input is no longer watched after the half-close, but epoll reports errors and hang-ups
  // whatever events were asked for, so the reset still reaches OnSocketEvents.
  ASSERT_TRUE(RunUntil([&] { return module.Count(kIPReceive, kIPErrorConnection) == 1; }));
  Ask(kIPReceive, kReceiveSel, ep);
  kernel.RunUntilIdle();
  EXPECT_EQ(module.Count(kIPReceive, kIPErrorConnection), 2u) << "the connection has broken";
}

struct ResetCase {
  const char* name;
  bool heldWhenReset;  // the client stops reading first, so a send is held
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class TCPStackResetTest : public TCPStackTest, public ::testing::WithParamInterface<ResetCase> {};

// The reset finds the connection either with sends completing as they are staged or with one send
// held for lack of room. In both cases exactly one send may fail from the break itself.
TEST_P(TCPStackResetTest, AResetWhileSendingCompletesASendWithAConnectionError) {
  Start();
  int client;
  Endpoint ep = Accept(&client, "127.0.0.1", 4096);
  if (GetParam().heldWhenReset) {
    ASSERT_NO_FATAL_FAILURE(StreamUntilHeld());
  } else {
    // One byte is taken all the way to the client first, so the connection is known to work before
    // it is reset.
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
    // Sends keep completing with kIPOk until the stack notices the reset, since staging alone
    // completes them. The supply must be large enough that blocks are still being sent by then.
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

// The case's name becomes part of the test's name, so names must be unique and made only of
// characters that GoogleTest accepts there.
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
  // A timer that fires while the send is held shows that the loop itself is not stuck waiting for
  // the socket.
  ASSERT_EQ(kernel.RequestTimer(EntryAddress{module.oid(), kTimerSel}, 2000, &eventId), 0);
  ASSERT_TRUE(RunUntil([&] { return module.timersFired == 1; }));
  EXPECT_EQ(module.SendsCompleted(), completed) << "still held";

  // Lowering the target to what was already sent keeps the module from sending more once the held
  // send completes, so the total to expect is fixed.
  module.blocksWanted = module.blocksSent;  // the held send is the last
  std::vector<uint8_t> got;
  // Reading frees room in the socket, then in the staging buffers, which lets the rest of the held
  // send be staged and completed with kIPOk.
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
  // Exactly two completions, in this order: the held send, then the close. The send's error is
  // kIPErrorClosed, which tells the module's own close from a host that broke away
  // (kIPErrorConnection). The cancelled receive posts nothing.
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
  // Both cases bind an IPv6 address, so even the one with an IPv4 client needs IPv6 to work.
  if (!IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  Start(Loopback(GetParam().bind));
  int client;
  Endpoint ep = Accept(&client, GetParam().client);
  const uint8_t text[] = "v6";
  // sizeof text counts the terminating zero, so 3 bytes are sent for "v6", and the string compared
  // below includes that zero.
  SendBytes(ep, text, sizeof text);
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] { return got.size() >= sizeof text; }, [&] { Drain(client, &got); }));
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string(text, text + sizeof text));
}

INSTANTIATE_TEST_SUITE_P(Cases, TCPStackFamilyTest,
                         ::testing::Values(FamilyCase{"LoopbackV6", "::1", "::1"},
                                           FamilyCase{"AnyV6ServesV4", "::", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPStackTest, ListenFailuresCompleteWithAnAddressErrorAtAPaceAndOpenListenerSaysWhy) {
  // A port that someone else listens on.
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(other, 1), 0);
  // The bind was to port 0, so the system chose the port. It is read back here in network order,
  // hence the ntohs() in the table.
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  sockets.push_back(other);

  struct Case {
    const char* address;
    uint16_t port;
    int openError;
    const char* error;
  } cases[] = {{"not-an-address", 0, EINVAL, "bad bind address"},
               {"127.0.0.1", ntohs(a.sin_port), EADDRINUSE, "bind 127.0.0.1:"},
               {"192.0.2.1", 0, EADDRNOTAVAIL, "bind 192.0.2.1:0: Cannot assign"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    TCPStackOptions o = Loopback(c.address);
    o.port = c.port;
    Start(o);
    // Called directly, OpenListener returns the errno value and leaves the text in LastError. The
    // same failure reached through a listen request gives only kIPErrorAddress.
    EXPECT_EQ(stack->OpenListener(54321), c.openError);
    EXPECT_NE(stack->LastError().find(c.error), std::string::npos) << stack->LastError();
    // Failures in a row complete after 100 ms, then after a second: a
    // caller that listens again from each failure retries at that pace.
    const int64_t delays[] = {100, 1000};
    for (int64_t delay : delays) {
      module.completions.clear();
      const auto asked = std::chrono::steady_clock::now();
      const uint64_t entries = kernel.EntriesRun();
      // Each try uses a new endpoint, yet the second must wait longer: the pace belongs to the
      // stack, not to the endpoint.
      Ask(kIPListen, kListenSel, Create());
      ASSERT_TRUE(RunUntil([&] { return !module.completions.empty(); }));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - asked).count();
      // Allows 5 ms for rounding in the clocks, so the least accepted waits are 95 ms and 995 ms.
      EXPECT_GE(waited, delay - 5) << "a failed listen completed without its pause";
      // Only one entry may run between request and completion; a stack that polled during the
      // pause would run more.
      EXPECT_EQ(kernel.EntriesRun() - entries, 1u) << "the loop was busy while it waited";
      ASSERT_EQ(module.completions.size(), 1u);
      EXPECT_EQ(module.completions[0].error, kIPErrorAddress);
      // Only the address whose port is taken goes through both delays; the others stop after the
      // first, which saves a second each.
      if (std::string(c.address) != "127.0.0.1") break;  // the pace once is enough
    }
  }
}

TEST_F(TCPStackTest, MalformedRequestsAreRefused) {
  Start();
  Endpoint fresh = Create();
  // Same first word as a live endpoint but a different second word, so the lookup must compare
  // both. The next handle has a first word that was not given out here.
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
    // Even a handle that names no endpoint comes back unchanged, so the asker can match the answer
    // to its request.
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
  // Zero bytes and 1 GiB (1 << 30) lie outside what is accepted at either end. The descriptor left
  // in a refused record must not map to memory either.
  for (uint32_t size : {0u, 1u << 30}) {
    IPRequest alloc;
    alloc.code = kIPAllocateBuffer;
    alloc.size = size;
    stack->Request(alloc);
    EXPECT_NE(alloc.error, kIPOk) << size;
    EXPECT_EQ(stack->MapBuffer(alloc.buffer), nullptr);
  }
  // Turning the loop gives any wrongly posted completion the chance to arrive before the list is
  // checked.
  kernel.RunUntilIdle();
  EXPECT_TRUE(module.completions.empty());
}

TEST_F(TCPStackTest, EndpointsAndBuffersAreDistinctAndLimited) {
  Start();
  std::vector<Endpoint> endpoints;
  // Fills the stack to its limit and compares each new handle with all earlier ones; the request
  // after the last must fail with kIPErrorNoResources.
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
  // The first buffer's last byte is read after the second was filled with 0xA1. Had the two
  // overlapped there, it would no longer be 0xA0.
  EXPECT_EQ(data[0][1023], 0xA0);
  EXPECT_EQ(data[1][0], 0xA1);
  SharedBufferDesc forged = desc[1];
  forged.words[1] = 4096;  // claims more bytes than were allocated
  // A mapping that took the descriptor's word for the size would let its holder write past the
  // 1024 bytes allocated.
  EXPECT_EQ(stack->MapBuffer(forged), nullptr);
  EXPECT_EQ(stack->MapBuffer(SharedBufferDesc{}), nullptr);
}

}  // namespace
}  // namespace quorl
