/*
 * Tests the collector from the outside, with a requester object connected to it by service name on
 * a fake kernel. Ask sends a request, the kernel delivers the messages when it is run, and
 * InfoNotify records what comes back in received. Nothing arrives until RunUntilIdle is called, so
 * each test runs the kernel before it looks at the result. The tests hold their own reference to
 * each region they create and drop it at the end.
 */
#include "shm/region_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/testing/fake_kernel.h"
#include "platform/testing/test_object.h"
#include "shm/region_types.h"

namespace quorl {
namespace {

using testing::FakeKernel;

// Writes the type into the first word, where the collector reads it. The caller owns the reference
// that Create gives.
RCRegion* TypedRegion(int32_t type) {
  RCRegion* r = RCRegion::Create(4096);
  std::memcpy(r->DataAddress(), &type, sizeof type);
  return r;
}

// Stands where Quorl stands: asks for regions and receives them.
class Requester : public testing::TestObject {
 public:
  static Requester* Self(OObject* o) { return static_cast<Requester*>(o); }
  static void ReqConnect(OObject* o, const Message& m) { Self(o)->request.ControlHandler(m, 0); }
  static void ReqReady(OObject* o, const Message& m) { Self(o)->request.ReadyHandler(m); }
  static void InfoConnect(OObject* o, const Message& m) { Self(o)->info.ConnectHandler(m, 0); }
  static void InfoNotify(OObject* o, const Message& m) {
    Requester* r = Self(o);
    Notification n;
    r->info.NotifyHandler(m, &n);
    for (int32_t i = 0; i < n.NumItems(); ++i) r->received.push_back(n.Item(i));
    // Reports ready again after each notification, so that a test can receive more than one.
    r->info.SendReadyAll(kReady);
  }
  static constexpr EntryTableRow kTable[] = {{1, &ReqConnect},  {2, &ReqReady}, {3, &InfoConnect},
                                             {4, &InfoNotify}, {-1, nullptr}};
  // The record names entry 4 as the place to answer, but the collector reads just the type; the
  // answer travels over the connected info service.
  void Ask(int32_t type) {
    uint8_t bytes[kRequestInfoSize];
    EncodeRequestInfo(RequestInfo{type, EntryAddress{oid(), 4}}, bytes);
    request.SetData(bytes, sizeof bytes);
    request.NotifyAll();
  }
  OSubject request;
  OObserver info;
  std::vector<RCRegion*> received;  // no references of their own
};

class CollectorTest : public ::testing::Test {
 protected:
  // The order matters: Init registers the collector's service names, so it has to run before
  // ConnectServices can find them, and Start reports readiness to the subjects connected by then.
  void SetUp() override {
    ResetFramework();
    kernel.RegisterObject(&collector, RegionCollector::kEntryTable);
    kernel.RegisterObject(&q, Requester::kTable);
    q.request.SetReadyEntry({q.oid(), 2});
    q.info.SetNotify({q.oid(), 4});
    q.info.SetBufferControl(0, 1, 16);
    RegisterServiceEntry({q.oid(), 1}, "Q.Request.S");
    RegisterServiceEntry({q.oid(), 3}, "Q.Info.O");
    Message init;
    init.target = {collector.oid(), kSelectorInit};
    kernel.Post(init);
    kernel.RunUntilIdle();
    const ServiceConnection table[] = {{"Q.Request.S", kCollectorRequestService},
                                       {kCollectorInfoService, "Q.Info.O"}};
    ASSERT_EQ(ConnectServices(table, 2), 2);
    kernel.RunUntilIdle();
    Message start;
    start.target = {collector.oid(), kSelectorStart};
    kernel.Post(start);
    kernel.RunUntilIdle();
    // The requester's observer also has to say it is ready for regions, once it is connected.
    q.info.SendReadyAll(kReady);
    kernel.RunUntilIdle();
  }
  void TearDown() override {
    kernel.UnregisterObject(q.oid());
    kernel.UnregisterObject(collector.oid());
    ResetFramework();
  }
  FakeKernel kernel;
  RegionRegistry registry;
  // Declared after the registry, so it is destroyed first; its destructor still calls the
  // registry.
  RegionCollector collector{&registry};
  Requester q;
};

TEST_F(CollectorTest, RegionRegisteredAfterTheRequestIsDeliveredWhenItArrives) {
  q.Ask(3);
  kernel.RunUntilIdle();
  // No region of type 3 is held yet, so the request leaves nothing but a bit in the collector's
  // mask.
  EXPECT_TRUE(q.received.empty());
  RCRegion* r = TypedRegion(3);
  ASSERT_TRUE(collector.Register(r));
  kernel.RunUntilIdle();
  ASSERT_EQ(q.received.size(), 1u);
  EXPECT_EQ(q.received[0], r);
  // Later registrations of a type asked for are delivered too; others not.
  RCRegion* again = TypedRegion(3);
  // Nobody asked for type 4, so this one is filed without being delivered: two regions arrive,
  // while the registry counts three.
  RCRegion* other = TypedRegion(4);
  collector.Register(again);
  collector.Register(other);
  kernel.RunUntilIdle();
  ASSERT_EQ(q.received.size(), 2u);
  EXPECT_EQ(q.received[1], again);
  EXPECT_EQ(collector.Newest(3), again);
  for (RCRegion* x : {r, again, other}) x->DropReference();  // the registry keeps its own
  EXPECT_EQ(registry.Count(), 3u);
}

TEST_F(CollectorTest, RequestForARegisteredTypeIsAnsweredAtOnceWithTheNewest) {
  RCRegion* older = TypedRegion(6);
  RCRegion* newer = TypedRegion(6);
  collector.Register(older);
  collector.Register(newer);
  q.Ask(6);
  kernel.RunUntilIdle();
  // Both regions are held when the collector becomes a sink for type 6, yet one delivery is
  // expected: the direct answer, not a replay of everything held.
  ASSERT_EQ(q.received.size(), 1u);
  EXPECT_EQ(q.received[0], newer);
  older->DropReference();
  newer->DropReference();
}

TEST_F(CollectorTest, TooSmallARegionIsNotTaken) {
  RCRegion* tiny = RCRegion::Create(4);
  EXPECT_FALSE(collector.Register(tiny));
  // A refused region gains no reference, so the count is still the test's own.
  EXPECT_EQ(tiny->ReferenceCount(), 1);
  tiny->DropReference();
}

TEST_F(CollectorTest, RegionsRegisteredElsewhereAreDeliveredAndARemovedOneIsNoLongerNewest) {
  q.Ask(4);
  kernel.RunUntilIdle();
  const RegionOwner producer = registry.NewOwner();
  RCRegion* r = TypedRegion(4);
  // Goes straight to the registry, past Register, so the delivery can come only through the
  // collector's role as a sink.
  ASSERT_EQ(registry.Add(r, 4, producer), RegionAdd::kAdded);
  kernel.RunUntilIdle();
  ASSERT_EQ(q.received.size(), 1u);
  EXPECT_EQ(q.received[0], r);
  EXPECT_EQ(collector.Newest(4), r);
  EXPECT_EQ(registry.RemoveOwner(producer), 1);
  EXPECT_EQ(collector.Newest(4), nullptr);
  EXPECT_TRUE(r->Retired());
  // Removing the only owner makes the registry give up its reference, which leaves the one from
  // Create.
  EXPECT_EQ(r->ReferenceCount(), 1);
  r->DropReference();
}

}  // namespace
}  // namespace quorl
