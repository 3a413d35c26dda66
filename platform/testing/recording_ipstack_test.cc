/*
 * Checks the recording stack through its service reference, with a fake kernel to catch
 * completions. The tests never step that kernel: they read messages straight from its queue, so
 * object 55, to which completions are addressed, need not exist. Between them they cover immediate
 * answers, injected failures, and requests completed by hand in a chosen order.
 */
#include "platform/testing/recording_ipstack.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/fake_kernel.h"

namespace quorl::testing {
namespace {

// Fills in the fields for endpoints and buffers alike, so one helper serves both kinds of request.
IPRequest Sync(int32_t code) {
  IPRequest r;
  r.code = code;
  r.synchronous = true;
  r.type = kIPTypeTCP;
  r.buffering = 2048;
  r.size = 1024;
  return r;
}

IPRequest Async(int32_t code, int32_t value, Selector selector) {
  IPRequest r;
  r.code = code;
  r.endpoint = Endpoint{7, 0};
  r.completionObject = 55;
  r.completionSelector = selector;
  r.completionValue = value;
  return r;
}

class RecordingIPStackTest : public ::testing::Test {
 protected:
  // Member order matters: the stack registers itself on construction, so `ref` must be initialized
  // after it. Destruction runs the other way and takes the stack down while the kernel still
  // exists.
  FakeKernel kernel;
  RecordingIPStack stack;
  ServiceRef ref = FindService(kIPStackServiceName);
};

TEST_F(RecordingIPStackTest, AnswersSynchronousRequestsWithDistinctResources) {
  ASSERT_NE(ref.oid, -1);
  IPRequest e1 = Sync(kIPCreateEndpoint), e2 = Sync(kIPCreateEndpoint);
  SendIPRequest(ref, e1);
  SendIPRequest(ref, e2);
  EXPECT_EQ(e1.error, kIPOk);
  EXPECT_NE(e1.endpoint, Endpoint{});
  EXPECT_NE(e1.endpoint, e2.endpoint);

  IPRequest b1 = Sync(kIPAllocateBuffer), b2 = Sync(kIPAllocateBuffer);
  SendIPRequest(ref, b1);
  SendIPRequest(ref, b2);
  uint8_t* p1 = MapSharedBuffer(ref, b1.buffer);
  uint8_t* p2 = MapSharedBuffer(ref, b2.buffer);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_NE(p1, p2);
  std::memset(p1, 0xaa, 1024);  // under ASan: the whole 1024 bytes are real
  std::memset(p2, 0x55, 1024);
  EXPECT_EQ(p1[1023], 0xaa);
  // A zeroed descriptor has neither the magic nor an index of 1 or more, so it is refused.
  EXPECT_EQ(MapSharedBuffer(ref, SharedBufferDesc{}), nullptr);
  // Two endpoints and two buffers; mapping adds no record.
  EXPECT_EQ(stack.Records().size(), 4u);
  EXPECT_EQ(stack.Count(kIPAllocateBuffer), 2u);
  EXPECT_EQ(kernel.Pending(), 0u);
}

TEST_F(RecordingIPStackTest, InjectedErrorsFailTheNextRequestOfThatCodeOnly) {
  stack.failNext[kIPCreateEndpoint] = kIPErrorNoResources;
  stack.failNext[kIPListen] = kIPErrorAddress;
  IPRequest e1 = Sync(kIPCreateEndpoint), e2 = Sync(kIPCreateEndpoint);
  SendIPRequest(ref, e1);
  SendIPRequest(ref, e2);
  EXPECT_EQ(e1.error, kIPErrorNoResources);
  // A failed creation leaves the endpoint as the caller set it, here zero.
  EXPECT_EQ(e1.endpoint, Endpoint{});
  EXPECT_EQ(e2.error, kIPOk);

  IPRequest listen = Async(kIPListen, 0, 13);
  SendIPRequest(ref, listen);
  ASSERT_EQ(kernel.Pending(), 1u);  // failed at once, as a completion
  EXPECT_EQ(kernel.Queue()[0].ip.error, kIPErrorAddress);
  EXPECT_EQ(stack.OutstandingCount(), 0u);
  // The error was posted without the request ever becoming outstanding, which leaves nothing to
  // complete.
  EXPECT_FALSE(stack.CompleteLast(kIPListen));
}

TEST_F(RecordingIPStackTest, AsynchronousRequestsWaitForTheTestToCompleteThem) {
  IPRequest listen = Async(kIPListen, 3, 13);
  uint8_t block[4] = {1, 2, 3, 4};
  IPRequest send = Async(kIPSend, 0, 14);
  send.data = block;
  send.dataLength = sizeof block;
  SendIPRequest(ref, listen);
  SendIPRequest(ref, send);
  block[0] = 9;  // the stack kept the bytes as they were handed over
  EXPECT_EQ(kernel.Pending(), 0u);
  EXPECT_EQ(stack.OutstandingCount(), 2u);
  EXPECT_EQ(stack.AllSentBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));

  // Completed newest first, so the send's message is at the front of the queue although the
  // listen, record 0, was requested earlier.
  ASSERT_TRUE(stack.CompleteLast(kIPSend, kIPErrorConnection));
  ASSERT_TRUE(stack.Complete(0));
  EXPECT_FALSE(stack.Complete(0));  // only once
  ASSERT_EQ(kernel.Pending(), 2u);
  const Message& sent = kernel.Queue()[0];
  EXPECT_EQ(sent.kind, MessageKind::kIPCompletion);
  EXPECT_EQ(sent.target, (EntryAddress{55, 14}));
  EXPECT_EQ(sent.ip.code, kIPSend);
  EXPECT_EQ(sent.ip.error, kIPErrorConnection);
  EXPECT_EQ(sent.ip.endpoint, (Endpoint{7, 0}));
  EXPECT_EQ(kernel.Queue()[1].target, (EntryAddress{55, 13}));
  EXPECT_EQ(kernel.Queue()[1].ip.error, kIPOk);
  EXPECT_EQ(kernel.Queue()[1].ip.value, 3);
}

}  // namespace
}  // namespace quorl::testing
