/*
 * Drives RegionExchange against a registry and a round-robin multiplexer, with a fake kernel
 * passing the messages. The harness plays both ends: its collector delivers regions to the
 * observer that feeds the exchange, and its second observer records the requests the exchange
 * sends. Regions become sources only by being added to the registry; a delivery through the
 * collector shows what a notification leaves unchanged. Messages take effect when the kernel runs
 * until idle, so tests run it before checking their results. Reference counts show who still holds
 * a region, and the stream ids read from the multiplexer show which regions are drained.
 */
#include "core/region_exchange.h"

#include <gtest/gtest.h>

#include <vector>

#include "mux/packet_mux.h"
#include "platform/testing/fake_kernel.h"
#include "platform/testing/test_object.h"
#include "shm/region_types.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"
#include "streams/text_output.h"

namespace quorl {
namespace {

using testing::FakeKernel;

// A region of `type` whose set has one stream with id `streamId` holding one
// packet.
class StreamRegion {
 public:
  // The stream set lies at the region's start and hands out stream memory from the 4096 bytes
  // behind it, so the region must exist before Init can be given addresses. The handle's own
  // reference is the 1 that tests expect once the registry and the exchange have let go.
  StreamRegion(int32_t type, int32_t streamId) {
    handle.Create(static_cast<uint32_t>(layout::kSetSize + 4096));
    uint8_t* base = handle.GetBase();
    set()->Init(base + layout::kSetSize, base + layout::kSetSize + 4096);
    AddStream(streamId);
    handle.SetType(type);
  }
  // Writes a single packet whose one byte is the low byte of the id. On a failed attach it returns
  // nullptr, though the new stream stays in the set.
  PacketStream* AddStream(int32_t id) {
    PacketStream* s = set()->GetStream(set()->NewStream(1024, 16));
    s->SetId(id);
    StreamWriter writer;
    if (!writer.Attach(s, handle.GetBase(), handle.GetSize())) return nullptr;
    uint8_t byte = static_cast<uint8_t>(id);
    writer.Write(&byte, 1, 0);
    return s;
  }
  PacketStreamSet* set() { return PacketStreamSet::At(handle.GetBase()); }
  RCRegion* region() { return handle.GetRCRegion(); }
  SMMSharedMemRegion handle;
};

// One subject (the collector's side) delivering to the exchange's observer,
// and one observer receiving the exchange's requests. Regions are filed in
// the harness's registry, as a producer's are (File).
class Harness : public testing::TestObject {
 public:
  static Harness* Self(OObject* o) { return static_cast<Harness*>(o); }
  static void SubjectConnect(OObject* o, const Message& m) {
    Self(o)->collector.ControlHandler(m, 0);
  }
  static void SubjectReady(OObject* o, const Message& m) {
    Self(o)->collector.ReadyHandler(m);
    ++Self(o)->readies;
  }
  static void ObserverConnect(OObject* o, const Message& m) {
    Self(o)->regions.ConnectHandler(m, 0);
  }
  // No ready signal is sent here because OnRegionNotify sends it. The changed flag is only ever
  // set, so a test sees whether any delivery came since the start.
  static void RegionsNotify(OObject* o, const Message& m) {
    Harness* h = Self(o);
    Notification n;
    h->regions.NotifyHandler(m, &n);
    h->exchange.OnRegionNotify(n, h->regions, &h->changed);
  }
  static void RequestsConnect(OObject* o, const Message& m) {
    Self(o)->requests.ConnectHandler(m, 0);
  }
  // The bytes are copied out before ready is signalled, since that signal gives the delivery's
  // data back.
  static void RequestsNotify(OObject* o, const Message& m) {
    Harness* h = Self(o);
    Notification n;
    h->requests.NotifyHandler(m, &n);
    for (int32_t i = 0; i < n.NumItems(); ++i) {
      const uint8_t* p = n.Item(i)->DataAddress();
      h->requestBytes.emplace_back(p, p + kRequestInfoSize);
    }
    h->requests.SendReadyAll(kReady);
  }
  static void RequesterConnect(OObject* o, const Message& m) {
    Self(o)->requester.ControlHandler(m, 0);
  }
  static void RequesterReady(OObject* o, const Message& m) { Self(o)->requester.ReadyHandler(m); }
  // The numbers are the entry ids that Wire pairs with oid(), so a row and its use there must
  // change together. The row with -1 ends the table.
  static constexpr EntryTableRow kTable[] = {
      {1, &SubjectConnect},   {2, &SubjectReady},    {3, &ObserverConnect},
      {4, &RegionsNotify},    {5, &RequestsConnect}, {6, &RequestsNotify},
      {7, &RequesterConnect}, {8, &RequesterReady},  {-1, nullptr}};

  // Connects first and signals ready second, with a kernel run after each, so both links are up
  // before a test sends anything. The exchange is attached before any region is filed, and it gets
  // the address of hostServed, so a test can switch draining on later by setting the flag.
  void Wire(FakeKernel& kernel) {
    exchange.Attach(&registry, &mux, &hostServed);
    kernel.RegisterObject(this, kTable);
    collector.SetReadyEntry({oid(), 2});
    regions.SetNotify({oid(), 4});
    regions.SetBufferControl(0, 1, 16);
    requests.SetNotify({oid(), 6});
    requester.SetReadyEntry({oid(), 8});
    RegisterServiceEntry({oid(), 1}, "T.Info.S");
    RegisterServiceEntry({oid(), 3}, "T.Info.O");
    RegisterServiceEntry({oid(), 5}, "T.Request.O");
    RegisterServiceEntry({oid(), 7}, "T.Request.S");
    const ServiceConnection table[] = {{"T.Info.S", "T.Info.O"}, {"T.Request.S", "T.Request.O"}};
    ConnectServices(table, 2);
    kernel.RunUntilIdle();
    regions.SendReadyAll(kReady);
    requests.SendReadyAll(kReady);
    kernel.RunUntilIdle();
  }
  // Files `r` under a producer of its own.
  void File(StreamRegion& r) {
    // Each call takes a new owner, so regions filed this way belong to different producers. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(registry.Add(r.region(), r.handle.GetType(), registry.NewOwner()), RegionAdd::kAdded);
  }
  // All items go out in one notification, and the run until idle means the exchange has handled it
  // when this returns.
  void Deliver(FakeKernel& kernel, std::vector<RCRegion*> items) {
    for (RCRegion* r : items) collector.SetData(r);
    collector.NotifyAll();
    kernel.RunUntilIdle();
  }

  OSubject collector;
  OObserver regions;
  OObserver requests;
  OSubject requester;
  // In this order: the exchange lets go into the multiplexer and the registry.
  RegionRegistry registry;
  PacketMuxRoundRobin mux;
  RegionExchange exchange;
  bool hostServed = false;
  bool changed = false;
  int readies = 0;
  std::vector<std::vector<uint8_t>> requestBytes;
};

class RegionExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFramework();
    h.Wire(kernel);
  }
  void TearDown() override {
    kernel.UnregisterObject(h.oid());
    ResetFramework();
  }
  // Returns 0 when no packet is waiting, which is unambiguous because the tests give their streams
  // nonzero ids.
  uint8_t NextStream() {
    uint8_t buf[16];
    PacketInfo info;
    info.data = buf;
    return h.mux.GetNextPacket(info, sizeof buf) ? info.streamId : 0;
  }
  FakeKernel kernel;
  Harness h;
};

TEST_F(RegionExchangeTest, RegisteredTypesThreeFourSixAreDrainedOnceAndNotifiedOnesNotAgain) {
  StreamRegion r3(3, 33), r6(6, 66), r7(7, 77);
  // Taken before filing, so that the count after it shows the registry's reference and no other:
  // type 7 is not drained.
  int32_t before7 = r7.region()->ReferenceCount();
  h.File(r3);
  h.File(r6);
  h.File(r7);
  EXPECT_EQ(h.exchange.region3.GetRCRegion(), r3.region());
  EXPECT_EQ(h.exchange.region6.GetRCRegion(), r6.region());
  EXPECT_FALSE(h.exchange.region4.IsValid());
  EXPECT_EQ(r7.region()->ReferenceCount(), before7 + 1);  // the registry's alone
  EXPECT_EQ(h.mux.NumSources(), 2u);
  // The collector's answer carries the same regions: nothing is taken again.
  const int32_t before3 = r3.region()->ReferenceCount();
  const size_t filed = h.registry.Count();
  int readies = h.readies;
  h.Deliver(kernel, {r3.region(), r6.region(), r7.region()});
  EXPECT_TRUE(h.changed);
  EXPECT_EQ(h.mux.NumSources(), 2u);
  EXPECT_EQ(h.registry.Count(), filed);
  EXPECT_EQ(r3.region()->ReferenceCount(), before3);
  EXPECT_EQ(r7.region()->ReferenceCount(), before7 + 1);
  EXPECT_EQ(NextStream(), 33);  // type 3's set was added first
  EXPECT_EQ(NextStream(), 66);
  EXPECT_GT(h.readies, readies);  // ready again after the notification
}

TEST_F(RegionExchangeTest, EmptyNotificationOnlyMarksAChangeAndSignalsReady) {
  int readies = h.readies;
  // Called directly, without a delivery, so that exactly one ready signal can be counted.
  h.exchange.OnRegionNotify(Notification{}, h.regions, &h.changed);
  kernel.RunUntilIdle();
  EXPECT_TRUE(h.changed);
  EXPECT_EQ(h.mux.NumSources(), 0u);
  EXPECT_EQ(h.readies, readies + 1);
}

TEST_F(RegionExchangeTest, SecondRegionOfATypeReplacesTheHandleAndBothAreDrained) {
  // The two ids differ in their low byte because Admit refuses a region that shares one with
  // another registered region.
  StreamRegion first(6, 61), second(6, 62);
  h.File(first);
  h.File(second);
  EXPECT_EQ(h.exchange.region6.GetRCRegion(), second.region());
  // Still read: its own, the registry's and the exchange's references.
  EXPECT_EQ(first.region()->ReferenceCount(), 3);
  EXPECT_EQ(h.mux.NumSources(), 2u);
  EXPECT_EQ(NextStream(), 61);
  EXPECT_EQ(NextStream(), 62);
}

TEST_F(RegionExchangeTest, StreamCreatedAfterItsRegionArrivedIsNotDrained) {
  StreamRegion r(3, 30);
  h.File(r);
  EXPECT_EQ(NextStream(), 30);
  // A region's streams are gathered when it is admitted, so the packet in stream 31 waits unread
  // and NextStream gives 0.
  r.AddStream(31);
  EXPECT_EQ(NextStream(), 0);
  EXPECT_EQ(h.mux.NumSources(), 1u);
}

TEST_F(RegionExchangeTest, RequestsSkipHeldTypesAndAreSentOnce) {
  StreamRegion r4(4, 44);
  // The handle is set without the registry: being held is enough for type 4 to be skipped. The
  // second call below finds types 3 and 6 already marked as requested, so two requests arrive, not
  // four.
  h.exchange.region4.Attach(r4.region());
  EntryAddress notify{0x11223344, 11};
  h.exchange.RequestRegions(h.requester, notify);
  h.exchange.RequestRegions(h.requester, notify);
  kernel.RunUntilIdle();
  ASSERT_EQ(h.requestBytes.size(), 2u);
  EXPECT_EQ(h.requestBytes[0][0], 3);
  EXPECT_EQ(h.requestBytes[1][0], 6);
  EXPECT_TRUE(h.exchange.requested[3] && h.exchange.requested[6] && !h.exchange.requested[4]);
}

TEST_F(RegionExchangeTest, RequestForTypeFourIsTheDocumentedTwelveBytes) {
  EntryAddress notify{0x11223344, 11};
  h.exchange.region3.Attach(StreamRegion(3, 1).region());
  h.exchange.region6.Attach(StreamRegion(6, 1).region());
  h.exchange.RequestRegions(h.requester, notify);
  kernel.RunUntilIdle();
  ASSERT_EQ(h.requestBytes.size(), 1u);
  // Three little-endian 32-bit values: the type 4, then 0x11223344 as 44 33 22 11, then the entry
  // 11 as 0B.
  EXPECT_EQ(h.requestBytes[0],
            (std::vector<uint8_t>{0x04, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x0B, 0, 0, 0}));
}

TEST_F(RegionExchangeTest, OwnRegionIsPublishedOnceWithTypeSeven) {
  h.exchange.ownRegion.Create(1024);
  h.exchange.ownRegionPending = true;
  h.exchange.AnnounceOwnRegion(h.collector);
  // The first call cleared the pending flag, so this one does nothing and the registry count stays
  // at 1.
  h.exchange.AnnounceOwnRegion(h.collector);
  kernel.RunUntilIdle();
  EXPECT_EQ(h.exchange.ownRegion.GetType(), kRegionTypeOwn);
  EXPECT_FALSE(h.exchange.ownRegionPending);
  // Filed once, where readers on the bus find it.
  EXPECT_EQ(h.registry.Newest(kRegionTypeOwn), h.exchange.ownRegion.GetRCRegion());
  EXPECT_EQ(h.registry.Count(), 1u);
  // The observer took it like any region; type 7 is not one it keeps.
  EXPECT_EQ(h.mux.NumSources(), 0u);
  EXPECT_TRUE(h.changed);
}

// A region that its producer gave up, in the three situations: no host
// (it goes at once), a host served (it goes once drained), and a copy still
// travelling in a notification (not taken in again).
TEST_F(RegionExchangeTest, ARemovedRegionLeavesTheMultiplexerAndItsReferencesGoBack) {
  StreamRegion gone(3, 31), stays(4, 41);
  const RegionOwner producer = h.registry.NewOwner();
  ASSERT_EQ(h.registry.Add(gone.region(), 3, producer), RegionAdd::kAdded);
  ASSERT_EQ(h.registry.Add(stays.region(), 4, h.registry.NewOwner()), RegionAdd::kAdded);
  EXPECT_EQ(h.mux.NumSources(), 2u);
  EXPECT_EQ(h.exchange.region3.GetRCRegion(), gone.region());

  // hostServed is false here, so the region leaves within this call and no ReleaseRetired is
  // needed before the checks.
  EXPECT_EQ(h.registry.RemoveOwner(producer), 1);
  EXPECT_EQ(h.mux.NumSources(), 1u);
  EXPECT_FALSE(h.exchange.region3.IsValid());
  EXPECT_EQ(gone.region()->ReferenceCount(), 1);  // only the producer's own
  EXPECT_EQ(NextStream(), 41);

  // A late notification carrying it does not bring it back.
  h.Deliver(kernel, {gone.region()});
  EXPECT_EQ(h.mux.NumSources(), 1u);
  EXPECT_FALSE(h.registry.Holds(gone.region()));
}

TEST_F(RegionExchangeTest, WhileAHostIsServedARemovedRegionIsDrainedFirst) {
  StreamRegion r(3, 30);  // holds one packet
  const RegionOwner producer = h.registry.NewOwner();
  ASSERT_EQ(h.registry.Add(r.region(), 3, producer), RegionAdd::kAdded);
  // Set before the owner is removed, because it decides whether the region retires or goes at
  // once. The one unread packet then holds it: ReleaseRetired gives 0, and gives 1 after
  // NextStream has read the packet.
  h.hostServed = true;
  h.registry.RemoveOwner(producer);
  EXPECT_EQ(h.exchange.Retiring(), 1u);
  EXPECT_EQ(h.exchange.ReleaseRetired(NowMicros()), 0);  // a packet left
  EXPECT_EQ(NextStream(), 30);
  EXPECT_EQ(h.exchange.ReleaseRetired(NowMicros()), 1);  // drained
  EXPECT_EQ(h.mux.NumSources(), 0u);
  EXPECT_EQ(r.region()->ReferenceCount(), 1);

  // One that is never drained goes after kRetireMicros.
  StreamRegion stuck(6, 60);
  ASSERT_EQ(h.registry.Add(stuck.region(), 6, producer), RegionAdd::kAdded);
  h.registry.RemoveOwner(producer);
  // Read after the removal, so adding kRetireMicros covers the whole wait without the test having
  // to sleep. The packet is never read, so only the time limit can release this region.
  const uint32_t now = NowMicros();
  EXPECT_EQ(h.exchange.ReleaseRetired(now), 0);
  EXPECT_EQ(h.exchange.ReleaseRetired(now + RegionExchange::kRetireMicros), 1);
  EXPECT_EQ(stuck.region()->ReferenceCount(), 1);
}

}  // namespace
}  // namespace quorl
