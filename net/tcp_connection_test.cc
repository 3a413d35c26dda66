/*
 * Drives TcpConnections through its connection states with a recording stack in place of the
 * network and a fake kernel in place of the scheduler. An operation leaves a request in the stack,
 * CompleteLast answers it, and RunUntilIdle lets the owner's entries pass the answer to the
 * matching *Cont handler; until both have run, the state is still the one the operation set. The
 * process-wide `connected` flag and the log sink outlive a test, so the fixture resets them on
 * both sides.
 */
#include "net/tcp_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/syslog.h"
#include "platform/testing/fake_kernel.h"
#include "platform/testing/recording_ipstack.h"
#include "platform/testing/test_object.h"

namespace quorl {
namespace {

using testing::FakeKernel;
using testing::RecordingIPStack;

// An owner object whose completion entries feed the connections, and which
// counts the events the connections report.
class Owner : public testing::TestObject, public ConnectionEvents {
 public:
  // The base object is built before `conns`, so oid() is usable here. TcpConnections only stores
  // `this`, so no event can reach the counters before they are initialised.
  Owner() : conns(oid(), this) {}
  void OnHostConnected() override { ++hostConnected; }
  void OnSendCompleted() override { ++sendCompleted; }
  static Owner* Self(OObject* o) { return static_cast<Owner*>(o); }
  static void L(OObject* o, const Message& m) { Self(o)->conns.ListenCont(m.ip); }
  static void S(OObject* o, const Message& m) { Self(o)->conns.SendCont(m.ip); }
  static void R(OObject* o, const Message& m) { Self(o)->conns.ReceiveCont(m.ip); }
  static void C(OObject* o, const Message& m) { Self(o)->conns.CloseCont(m.ip); }
  // These literals must equal the k*ContSelector constants in the header: a completion is posted
  // to the selector named in its request, so a changed constant without its row would never reach
  // the handler.
  static constexpr EntryTableRow kTable[] = {{13, &L}, {14, &S}, {15, &R}, {16, &C}, {-1, nullptr}};
  TcpConnections conns;
  int hostConnected = 0;
  int sendCompleted = 0;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connected = false;
    kernel.RegisterObject(&owner, Owner::kTable);
    SetLogVerbose(true);
    // Each entry is the priority, a space and the text, so priority 1 with text "x" is compared as
    // "1 x".
    SetLogSink([this](int priority, std::string_view line) {
      log.push_back(std::to_string(priority) + " " + std::string(line));
    });
    // Must precede the loop: InitTCPConnection already requests its buffers through this
    // reference.
    owner.conns.ipStack = FindService(kIPStackServiceName);
    for (int i = 0; i < TcpConnections::kNumConnections; ++i) {
      ASSERT_EQ(owner.conns.InitTCPConnection(i), 0);
    }
  }
  void TearDown() override {
    // The sink captures the fixture, so it has to go before `log` is destroyed.
    SetLogSink(nullptr);
    SetLogVerbose(false);
    connected = false;
  }
  Connection& c0() { return owner.conns.At(0); }
  // Brings connection 0 to the connected state.
  void ConnectHost() {
    // Needs connection 0 closed, since Listen refuses any other state. A failed ASSERT here leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ(owner.conns.Listen(0), 0);
    ASSERT_TRUE(stack.CompleteLast(kIPListen));
    kernel.RunUntilIdle();
    ASSERT_EQ(c0().state, kConnConnected);
  }
  void SendBlock(uint32_t size) {
    for (uint32_t k = 0; k < size; ++k) c0().sendData[k] = static_cast<uint8_t>(k + 1);
    // Gives the bytes 1 2 3 4 5 0 7 8 and so on. Byte 5 is written whatever the size, so it is
    // part of the block only from size 6 up.
    c0().sendData[5] = 0;
    c0().sendSize = size;
    ASSERT_EQ(owner.conns.Send(0), 0);
  }
  // Declaration order matters: members are destroyed in reverse, so the owner goes before the
  // stack and the kernel it was registered with.
  FakeKernel kernel;
  RecordingIPStack stack;
  Owner owner;
  std::vector<std::string> log;
};

TEST_F(ConnectionTest, StartGivesEveryConnectionBothBuffers) {
  // Ten connections with a send and a receive buffer each.
  EXPECT_EQ(stack.Count(kIPAllocateBuffer), 20u);
  for (int i = 0; i < TcpConnections::kNumConnections; ++i) {
    EXPECT_NE(owner.conns.At(i).sendData, nullptr);
    EXPECT_NE(owner.conns.At(i).recvData, nullptr);
    EXPECT_NE(owner.conns.At(i).sendData, owner.conns.At(i).recvData);
    EXPECT_EQ(owner.conns.At(i).state, kConnClosed);
  }
}

// Fails the n-th buffer allocation (0-based) and passes everything else on.
struct FailNthAllocation : IPStack {
  FailNthAllocation(RecordingIPStack* s, int n) : inner(s), failAt(n) {}
  void Request(IPRequest& r) override {
    // The && counts allocations only: other requests leave `seen` alone. With n = 1 the first
    // allocation passes and the second fails.
    if (r.code == kIPAllocateBuffer && seen++ == failAt) {
      r.error = 9;
      return;
    }
    inner->Request(r);
  }
  uint8_t* MapBuffer(const SharedBufferDesc& b) override { return inner->MapBuffer(b); }
  RecordingIPStack* inner;
  int failAt;
  int seen = 0;
};

TEST_F(ConnectionTest, BufferFailuresAreLoggedAndFail) {
  const char* texts[] = {
      "1 EchoServer::InitTCPConnection() : Can't allocate send buffer[3] antError 9",
      "1 EchoServer::InitTCPConnection() : Can't allocate receive buffer[3] antError 9"};
  // The send buffer is allocated first, so n = 0 hits it and n = 1 the receive buffer, in the
  // order of `texts`.
  for (int n = 0; n < 2; ++n) {
    log.clear();
    FailNthAllocation failing(&stack, n);
    RegisterIPStack(&failing);
    EXPECT_EQ(owner.conns.InitTCPConnection(3), kStatusFail);
    // Restored before the assertion, which may leave the test, and before `failing` goes out of
    // scope.
    RegisterIPStack(&stack);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], texts[n]);
  }
}

// Each row of the connection state table, driven through the recording stack.
TEST_F(ConnectionTest, ListenCreatesAnEndpointAndListensOnTheHostPort) {
  ASSERT_EQ(owner.conns.Listen(0), 0);
  EXPECT_EQ(c0().state, kConnListening);
  const auto* listen = stack.Last(kIPListen);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(listen->request.localPort, 54321);
  EXPECT_EQ(listen->request.localAddress, 0u);
  EXPECT_EQ(listen->request.completionSelector, kListenContSelector);
  EXPECT_EQ(listen->request.completionValue, 0);
  EXPECT_EQ(listen->request.endpoint, c0().endpoint);
  EXPECT_NE(c0().endpoint, Endpoint{});
  EXPECT_EQ(stack.Last(kIPCreateEndpoint)->request.buffering, kEndpointBuffering);
  EXPECT_EQ(owner.conns.Listen(0), kStatusFail);  // only from closed
}

TEST_F(ConnectionTest, EndpointFailureLeavesTheConnectionClosed) {
  stack.failNext[kIPCreateEndpoint] = 4;
  EXPECT_EQ(owner.conns.Listen(0), kStatusFail);
  EXPECT_EQ(c0().state, kConnClosed);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "1 EchoServer::Listen() : Can't create endpoint[0] antError 4");
}

TEST_F(ConnectionTest, ListenCompletionConnectsAndResumes) {
  ConnectHost();
  EXPECT_TRUE(connected);
  EXPECT_EQ(owner.hostConnected, 1);
  // The receive that notices a host going away is outstanding.
  ASSERT_NE(stack.Last(kIPReceive), nullptr);
  EXPECT_TRUE(stack.Last(kIPReceive)->outstanding);
}

TEST_F(ConnectionTest, ListenErrorClosesAndListensAgain) {
  owner.conns.Listen(0);
  stack.CompleteLast(kIPListen, 7);
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnClosing);
  EXPECT_FALSE(connected);
  EXPECT_EQ(log.back(), "1 EchoServer::ListenCont() : FAILED. listenMsg->error 7");
  // Copied now, because CloseCont replaces the endpoint when it listens again.
  Endpoint old = c0().endpoint;
  ASSERT_TRUE(stack.CompleteLast(kIPClose));
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnListening);
  EXPECT_NE(c0().endpoint, old);
  EXPECT_EQ(stack.Count(kIPListen), 2u);
}

TEST_F(ConnectionTest, SendAndItsCompletion) {
  ConnectHost();
  SendBlock(12);
  EXPECT_EQ(c0().state, kConnSending);
  // Send clears the size at once, without waiting for the completion.
  EXPECT_EQ(c0().sendSize, 0u);
  const auto* send = stack.Last(kIPSend);
  ASSERT_NE(send, nullptr);
  // The zero at byte 5 does not shorten the send; it only ends the log line below.
  EXPECT_EQ(send->sent.size(), 12u);
  EXPECT_EQ(owner.conns.Send(0), kStatusFail);  // one send at a time
  ASSERT_TRUE(stack.CompleteLast(kIPSend));
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnConnected);
  EXPECT_EQ(owner.sendCompleted, 1);
  // The progress line shows the block's first bytes up to the zero at byte 5.
  EXPECT_EQ(log.back(), "-2 sendData : \\x01\\x02\\x03\\x04\\x05");
}

TEST_F(ConnectionTest, SendRefusals) {
  EXPECT_EQ(owner.conns.Send(0), kStatusFail);  // not connected
  ConnectHost();
  c0().sendSize = 0;
  EXPECT_EQ(owner.conns.Send(0), kStatusFail);  // nothing to send
  EXPECT_EQ(stack.Count(kIPSend), 0u);
}

TEST_F(ConnectionTest, SendErrorClosesAndTheNextHostIsListenedFor) {
  ConnectHost();
  SendBlock(10);
  stack.CompleteLast(kIPSend, kIPErrorConnection);
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnClosing);
  EXPECT_FALSE(connected);
  // A failed send is not reported to the owner as completed.
  EXPECT_EQ(owner.sendCompleted, 0);
  EXPECT_EQ(log.back(), "1 EchoServer::SendCont() : FAILED. sendMsg->error 5");
  stack.CompleteLast(kIPClose);
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnListening);
  EXPECT_EQ(stack.Last(kIPListen)->request.localPort, 54321);
}

TEST_F(ConnectionTest, CloseIsRefusedWhenClosedOrClosing) {
  EXPECT_EQ(owner.conns.Close(0), kStatusFail);
  ConnectHost();
  EXPECT_EQ(owner.conns.Close(0), 0);
  // The first Close enters the closing state before the stack answers, so the second is refused
  // without a request.
  EXPECT_EQ(owner.conns.Close(0), kStatusFail);
  EXPECT_EQ(stack.Count(kIPClose), 1u);
}

TEST_F(ConnectionTest, CloseCompletionWithoutAnEndpointStaysClosed) {
  ConnectHost();
  owner.conns.Close(0);
  // Set after ConnectHost, whose own Listen also creates an endpoint and would otherwise use up
  // the failure.
  stack.failNext[kIPCreateEndpoint] = 3;
  stack.CompleteLast(kIPClose);
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnClosed);
}

TEST_F(ConnectionTest, ReceiveCompletions) {
  connected = false;
  // Called directly while connection 0 is closed. ConnectHost below still succeeds, which shows
  // that the state stayed closed.
  owner.conns.ReceiveCont(IPCompletion{kIPReceive, 0, 0, {}});
  EXPECT_TRUE(connected);  // bytes from a host only mark it connected
  ConnectHost();
  // The host went away while idle: close, then listen again.
  ASSERT_TRUE(stack.CompleteLast(kIPReceive, kIPErrorConnection));
  kernel.RunUntilIdle();
  EXPECT_EQ(c0().state, kConnClosing);
  EXPECT_FALSE(connected);
}

TEST_F(ConnectionTest, BlocksAreOfferedByState) {
  uint8_t block[20] = {20, 0};
  EXPECT_EQ(owner.conns.OfferBlock(block, 20), BlockSink::Offer::kDropped);
  ConnectHost();
  EXPECT_EQ(owner.conns.OfferBlock(block, 20), BlockSink::Offer::kSent);
  EXPECT_EQ(owner.conns.OfferBlock(block, 20), BlockSink::Offer::kBusy);
  stack.CompleteLast(kIPSend);
  kernel.RunUntilIdle();
  EXPECT_EQ(owner.conns.OfferBlock(block, 20), BlockSink::Offer::kSent);
  // Two accepted blocks of 20 bytes; the dropped and the busy offer sent nothing.
  EXPECT_EQ(stack.AllSentBytes().size(), 40u);
}

}  // namespace
}  // namespace quorl
