// The kernel contract, run against both kernels: the Linux one and the fake
// that unit tests step by hand must route and order messages alike.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "platform/linux/linux_kernel.h"
#include "platform/testing/fake_kernel.h"

namespace quorl {
namespace {

using testing::FakeKernel;

// Records which entry ran, with the message it got.
class Probe : public OObject {
 public:
  int32_t OnInit(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStart(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStop(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnDestroy(const OSystemEvent&) override { return kStatusOk; }

  struct Hit {
    Selector entry;  // the selector the entry function was written for
    Message msg;
  };
  std::vector<Hit> hits;
  // Optional: what selector 9 posts when it runs.
  std::vector<Message> postFromNine;
};

// The selector is fixed at compile time in each instance, so a hit proves which table row ran,
// independently of the selector stored in the message.
template <Selector S>
void Entry(OObject* self, const Message& msg) {
  auto* probe = static_cast<Probe*>(self);
  probe->hits.push_back({S, msg});
  if (S == 9) {
    for (const Message& m : probe->postFromNine) PostMessage(m);
    // Cleared so that another message to selector 9 does not post the same messages again.
    probe->postFromNine.clear();
  }
}

// Selectors 6, 8 and 10 to 15 have no entry.
const EntryTableRow kTable[] = {
    {0, Entry<0>}, {1, Entry<1>}, {2, Entry<2>},   {3, Entry<3>},   {4, Entry<4>},
    {5, Entry<5>}, {7, Entry<7>}, {9, Entry<9>},   {16, Entry<16>}, {kEndOfEntryTable, nullptr},
};

// Time moves here only when the harness advances the clock, so RunUntil takes one step, well past
// the default timer delay, and tests the condition once.
struct FakeHarness {
  FakeKernel kernel;  // installs itself
  void Drain() { kernel.RunUntilIdle(); }
  template <class Pred>
  bool RunUntil(Pred done) {
    kernel.AdvanceClock(1000);
    kernel.RunUntilIdle();
    return done();
  }
  // Lets time pass for anything else that would arrive.
  void Settle() {
    kernel.AdvanceClock(1000000);
    kernel.RunUntilIdle();
  }
};

struct LinuxHarness {
  LinuxKernel kernel;
  // This kernel is installed by hand. The destructor clears the pointer before the kernel member
  // is destroyed.
  LinuxHarness() { SetCurrentKernel(&kernel); }
  ~LinuxHarness() { SetCurrentKernel(nullptr); }
  void Drain() { kernel.RunUntilIdle(); }
  template <class Pred>
  bool RunUntil(Pred done) {
    // Real time passes here, so the loop waits for the timer but gives up after five seconds; a
    // lost message then fails the test instead of hanging it.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < give_up) kernel.RunUntilIdle(1000);
    return done();
  }
  void Settle() { kernel.RunUntilIdle(5000); }
};

template <class H>
class KernelContract : public ::testing::Test {
 protected:
  KernelContract() { h.kernel.RegisterObject(&probe, kTable); }
  Message To(Selector s, int32_t code = 0) {
    Message m;
    m.target = EntryAddress{probe.oid(), s};
    m.code = code;
    return m;
  }
  // Declared before the probe, so the kernel is built first and outlives it.
  H h;
  Probe probe;
};

using Harnesses = ::testing::Types<FakeHarness, LinuxHarness>;
// Runs each test below once per harness. The base class depends on the type parameter, which is
// why the tests reach members through `this->`.
TYPED_TEST_SUITE(KernelContract, Harnesses);

TYPED_TEST(KernelContract, EverySelectorOfTheTableReachesItsOwnEntry) {
  // Deliberately not in table order, so a match shows posting order. The codes tie message to
  // selector: 16 carries 116, 0 carries 100.
  const Selector selectors[] = {16, 0, 9, 1, 7, 2, 5, 3, 4};
  for (Selector s : selectors) PostMessage(this->To(s, static_cast<int32_t>(100 + s)));
  this->h.Drain();
  ASSERT_EQ(this->probe.hits.size(), std::size(selectors));
  for (size_t i = 0; i < std::size(selectors); ++i) {
    EXPECT_EQ(this->probe.hits[i].entry, selectors[i]);
    EXPECT_EQ(this->probe.hits[i].msg.target.selector, selectors[i]);
    EXPECT_EQ(this->probe.hits[i].msg.code, static_cast<int32_t>(100 + selectors[i]));
  }
}

TYPED_TEST(KernelContract, MessagesWithoutAnEntryOrObjectAreDropped) {
  Message stranger = this->To(1);
  stranger.target.oid = this->probe.oid() + 1000;
  // 6, 8 and 15 are gaps in the table and 17 lies past its last selector. The closing message to 4
  // shows that dropped messages do not stop the loop.
  for (Message m : {this->To(6), this->To(8), this->To(15), stranger, this->To(17), this->To(4)}) {
    PostMessage(m);
  }
  this->h.Drain();
  ASSERT_EQ(this->probe.hits.size(), 1u);
  EXPECT_EQ(this->probe.hits[0].entry, 4u);

  this->h.kernel.UnregisterObject(this->probe.oid());
  // Selector 0 has an entry, so only the missing object can explain the drop.
  PostMessage(this->To(0));
  this->h.Drain();
  EXPECT_EQ(this->probe.hits.size(), 1u);
}

TYPED_TEST(KernelContract, MessagesArriveInPostingOrderWithTheirFields) {
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    // Alternating between two entries shows that the order holds across selectors, not just within
    // one.
    Message m = this->To(i % 2 == 0 ? 2 : 7, i);
    m.kind = MessageKind::kIPCompletion;
    m.sender = 42;
    m.ip.value = -i;
    PostMessage(m);
  }
  this->h.Drain();
  ASSERT_EQ(this->probe.hits.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const Message& m = this->probe.hits[i].msg;
    EXPECT_EQ(m.code, i);
    EXPECT_EQ(m.kind, MessageKind::kIPCompletion);
    EXPECT_EQ(m.sender, 42u);
    EXPECT_EQ(m.ip.value, -i);
  }
}

TYPED_TEST(KernelContract, AMessagePostedByAnEntryQueuesBehindThoseAlreadyWaiting) {
  // The codes number the expected order. Entry 9 posts 3 and 4 while 1 and 2 are waiting; running
  // them at once would give 0, 3, 4, 1, 2.
  this->probe.postFromNine = {this->To(1, 3), this->To(2, 4)};
  PostMessage(this->To(9, 0));
  PostMessage(this->To(3, 1));
  PostMessage(this->To(4, 2));
  this->h.Drain();
  std::vector<int32_t> order;
  for (const auto& hit : this->probe.hits) order.push_back(hit.msg.code);
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TYPED_TEST(KernelContract, ATimerRequestBecomesOneTimerMessageAtItsSelector) {
  uint32_t eventId = 0;
  ASSERT_EQ(RequestTimerMessage(TimerDescription{}, this->probe.oid(), 16, &eventId), 0);
  EXPECT_NE(eventId, 0u);
  ASSERT_TRUE(this->h.RunUntil([&] { return !this->probe.hits.empty(); }));
  ASSERT_EQ(this->probe.hits.size(), 1u);
  EXPECT_EQ(this->probe.hits[0].entry, 16u);
  EXPECT_EQ(this->probe.hits[0].msg.kind, MessageKind::kTimer);
  EXPECT_EQ(this->probe.hits[0].msg.eventId, eventId);
  // Leaves time for a second expiry, so the final count shows that the timer does not repeat.
  this->h.Settle();
  EXPECT_EQ(this->probe.hits.size(), 1u);
}

}  // namespace
}  // namespace quorl
