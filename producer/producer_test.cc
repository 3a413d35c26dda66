// The producer library against a real bus server on a loop thread: region
// layout, writes read back through the daemon's own mapping, registration
// across daemon absence and restarts, refusals, wake-ups.
#include "quorl/producer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_bus.h"
#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "tests/support/region_attack.h"

namespace quorl {
namespace {

using bustest::TestBus;

// A copy of one packet, so a test can go on using it while the producer writes over the ring. The
// stream id is only 8 bits wide here, although AddStream takes 32.
struct Held {
  std::string bytes;
  uint32_t timestamp;
  uint8_t streamId;
  int32_t kind;
};

// The packets stream `index` holds, read through `region` (the daemon's
// read-only mapping) with the bounds a reader of a foreign region uses.
std::vector<Held> ReadHeld(const RCRegion* region, int index) {
  std::vector<Held> out;
  const uint8_t* payload = region->DataAddress() + layout::kRegionHeaderSize;
  const size_t bytes = region->Size() - layout::kRegionHeaderSize;
  // Stream positions count from the payload, behind the region header, so both the address and the
  // size passed on leave the header out.
  const PacketStream* s = PacketStreamSet::At(payload)->GetStream(index);
  StreamBounds bounds;
  // The bounds are taken once and every read below is held to them. An empty result can therefore
  // also mean that the stream is missing or its bounds were refused.
  if (s == nullptr || !s->SnapshotBounds(layout::RecordOffset(index), bytes, &bounds)) return out;
  // As large as the whole data area, so that no packet the ring can hold is too big for the
  // buffer.
  std::vector<uint8_t> buffer(bounds.dataEnd - bounds.dataStart);
  // Newest is asked again on each turn, so packets written during the loop are picked up too.
  for (int32_t seq = s->Oldest(); seq <= s->Newest(); ++seq) {
    PacketInfo info;
    info.data = buffer.data();
    // A failed read skips that packet and does not end the loop, so the result can be shorter than
    // Newest - Oldest + 1.
    if (!s->Read(seq, info, static_cast<int32_t>(buffer.size()), bounds)) continue;
    out.push_back({std::string(buffer.begin(), buffer.begin() + info.size), info.timestamp,
                   info.streamId, info.kind});
  }
  return out;
}

// Calls `step` every few milliseconds until `done` or about three seconds.
template <typename Step, typename Done>
bool Eventually(Step step, Done done) {
  // The condition is tested before the step: if it already holds, the step never runs. 300 turns
  // of 10 ms give the three seconds, plus whatever the steps themselves take.
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last step and sleep come after the last test in the loop, so their effect is looked at
  // here.
  return done();
}

std::unique_ptr<Producer> MakeProducer(int32_t type, uint32_t dataBytes = 65536) {
  std::unique_ptr<Producer> p;
  const Status created = Producer::Create(type, dataBytes, &p);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(created.ok()) << created.ToString();
  EXPECT_NE(p, nullptr);
  return p;
}

TEST(ProducerRegion, AddStreamHandsOutTheDataAreaAndRefusesWhatDoesNotFit) {
  // Room for exactly the 28 streams of 1000 bytes added below, before Create rounds the region up
  // to whole pages.
  auto p = MakeProducer(3, 28 * 1000);
  const PacketStreamSet* set = PacketStreamSet::At(p->Payload());
  EXPECT_EQ(set->NumStreams(), 0);
  EXPECT_EQ(set->DataStart(), static_cast<int32_t>(layout::kSetSize));
  // At least and not equal, because the rounding to pages leaves extra bytes at the end, and they
  // belong to the data area.
  EXPECT_GE(static_cast<size_t>(set->DataEnd()), layout::kSetSize + 28 * 1000);
  EXPECT_EQ(static_cast<size_t>(set->DataEnd()), p->PayloadSize());

  // The last row asks for DataEnd() bytes. That offset also counts the stream set in front of the
  // data, so it is more than the data area can have left.
  struct Refusal {
    int32_t dataBytes;
    int32_t slots;
    const char* message;
  } refusals[] = {
      {100, 0, "0 slots (1 to 256)"},
      {100, 257, "257 slots (1 to 256)"},  // more slots than a record has
      {-1, 16, "-1 data bytes: "},
      {set->DataEnd(), 16, " are left in the region"},  // more than is left
  };
  for (const Refusal& r : refusals) {
    // Starts at a value that is no result, so that the -1 checked below must have been set by the
    // refused call.
    int stream = 7;
    const Status added = p->AddStream(1, r.dataBytes, &stream, r.slots);
    EXPECT_EQ(added.code(), Status::Code::kInvalidArgument) << added.ToString();
    // Only a part is compared, since the number of bytes left depends on the page size.
    EXPECT_NE(added.message().find(r.message), std::string::npos) << added.ToString();
    EXPECT_EQ(stream, -1);
  }
  // Getting index i for each i from 0 also shows that the refusals above used up no stream.
  for (int i = 0; i < 28; ++i) {
    int stream = -1;
    // The last stream, i = 27, gets id 127 and kind flag 1, which are read back at the end through
    // the set itself.
    ASSERT_TRUE(p->AddStream(100 + i, 1000, &stream, 16, i % 2).ok());
    ASSERT_EQ(stream, i);
  }
  int stream = 7;
  // Asks for no data bytes, so the count of streams is what refuses it and not a lack of room.
  EXPECT_EQ(p->AddStream(200, 0, &stream).ToString(),  // a 29th
            "Invalid argument: a region holds at most 28 streams");
  EXPECT_EQ(stream, -1);
  EXPECT_EQ(p->NumStreams(), 28);
  const PacketStream* s = set->GetStream(27);
  EXPECT_EQ(s->Id(), 127);
  EXPECT_EQ(s->KindFlag(), 1);
  EXPECT_EQ(s->NumSlots(), 16);
  EXPECT_EQ(s->DataEnd() - s->DataStart(), 1000);
}

TEST(ProducerRegion, OversizedRegionsAreRefusedAtCreation) {
  // Begins with a live producer, so that the null at the end shows Create dropping the old one
  // even when it fails.
  std::unique_ptr<Producer> p = MakeProducer(3);
  // Close to 4 GiB. Create adds the header and set sizes in 64 bits, so the sum does not wrap
  // round to a small region that would pass.
  const Status created = Producer::Create(3, 0xFFFFFFFFu, &p);
  EXPECT_EQ(created.code(), Status::Code::kInvalidArgument);
  EXPECT_NE(created.message().find("1 GiB"), std::string::npos) << created.ToString();
  EXPECT_EQ(p, nullptr);
}

TEST(ProducerRegion, WritesAreRefusedForUnknownStreamsAndOversizedPackets) {
  auto p = MakeProducer(3);
  int s = -1;
  // The data area is 64 bytes: a packet of 64 fills it and is taken, one of 65 is a byte too many.
  ASSERT_TRUE(p->AddStream(9, 64, &s).ok());
  std::string big(65, 'x');
  EXPECT_TRUE(p->WriteNow(s, big.data(), 64).ok());
  EXPECT_EQ(p->WriteNow(s, big.data(), 65).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(p->WriteNow(s + 1, "x", 1).ToString(), "Not found: no such stream");
  EXPECT_EQ(p->WriteNow(-1, "x", 1).code(), Status::Code::kNotFound);
  // A negative size passes the check against the largest packet and is turned down by the
  // StreamWriter, which gives the same code as a packet that is too big for the ring.
  EXPECT_EQ(p->Write(s, "x", -1, 0).code(), Status::Code::kInvalidArgument);
}

// A stream with room for more than the largest packet the daemon sends
// still refuses one above it (it would stay in the ring and never arrive)
// and keeps nothing of it.
TEST(ProducerRegion, PacketsAboveTheDaemonsLargestAreRefused) {
  auto p = MakeProducer(3, 1 << 20);
  int s = -1;
  ASSERT_TRUE(p->AddStream(9, 512 * 1024, &s, 4).ok());
  std::string big(QUORL_MAX_PACKET_SIZE + 1, 'x');
  EXPECT_TRUE(p->WriteNow(s, big.data(), QUORL_MAX_PACKET_SIZE).ok());
  // The message is compared because the code alone would not tell this refusal from that of a
  // packet too big for the data area; both are kInvalidArgument.
  EXPECT_EQ(p->WriteNow(s, big.data(), QUORL_MAX_PACKET_SIZE + 1).message(),
            "a packet larger than 102400 bytes");
  EXPECT_EQ(p->Write(s, big.data(), QUORL_MAX_PACKET_SIZE + 1, 5).code(),
            Status::Code::kInvalidArgument);
  const PacketStream* stream = PacketStreamSet::At(p->Payload())->GetStream(s);
  EXPECT_EQ(stream->Newest(), stream->Oldest());  // the one packet written
}

TEST(ProducerRegion, DescriptionsAreCheckedAtTheCallAndBadOnesSayWhere) {
  auto p = MakeProducer(3);
  int s = -1;
  ASSERT_TRUE(p->AddStream(8, 4096, &s).ok());
  // Positions in the messages count from 1. In "u32 seq; f16 ax" the first field with its
  // semicolon takes 8 characters and the space is the 9th, so f16 starts at position 10; in "my
  // log" the space is at position 3.
  struct Case {
    int stream;
    const char* name;
    const char* encoding;
    const char* layout;
    const char* units;
    bool kept;
    const char* error;  // a part of the message; "" when kept
  } cases[] = {
      {s, "imu/accel", "struct", "u32 seq; f32 a[3]", "; m/s^2", true, ""},
      {s, "log", "text", "", "", true, ""},
      {s, "imu/accel", "struct", "u32 seq; f16 ax", "", false, "layout: position 10: unknown type 'f16'"},
      {s, "imu/accel", "struct", "u32 seq; u32 seq", "", false, "layout: position"},
      {s, "imu/accel", "struct", "", "", false, "layout: a struct stream needs one"},
      {s, "log", "text", "u32 n", "", false, "only a struct stream has a layout"},
      {s, "log", "yaml", "", "", false, "encoding"},
      {s, "my log", "text", "", "", false, "name: position 3"},
      {s, "", "raw", "", "", false, "name"},
      {s + 1, "log", "text", "", "", false, "no stream 1"},
      {-1, "log", "text", "", "", false, "no stream -1"},
  };
  for (const Case& c : cases) {
    const Status described = p->Describe(c.stream, c.name, c.encoding, c.layout, c.units);
    EXPECT_EQ(described.ok(), c.kept) << c.name << " " << c.layout << ": " << described.ToString();
    if (c.kept) continue;
    // Rows that use s fail on their text. The two with another stream have a valid description, so
    // the index alone makes them fail, with kNotFound.
    EXPECT_EQ(described.code(),
              c.stream == s ? Status::Code::kInvalidArgument : Status::Code::kNotFound);
    EXPECT_NE(described.message().find(c.error), std::string::npos)
        << c.name << " " << c.layout << ": " << described.ToString();
  }
}

// The daemon is not started in the fixture's set-up, because some tests need a bus path where
// nobody listens yet, and others start a second daemon after a shutdown.
class ProducerBusTest : public ::testing::Test {
 protected:
  void StartDaemon() {
    hub.StartServer();
    hub.StartLoop();
  }
  TestBus hub;
};

TEST_F(ProducerBusTest, PublishedPacketsAreReadByTheDaemonFromTheSharedPages) {
  StartDaemon();
  auto p = MakeProducer(4);
  int text = -1;
  ASSERT_TRUE(p->AddStream(42, 4096, &text).ok());
  int bin = -1;
  // An id wider than 8 bits and a kind flag other than the default, to see below what a reader
  // gets: 0x1BE comes back as its low byte 0xBE, and flag 3 as kind 2.
  ASSERT_TRUE(p->AddStream(0x1BE, 4096, &bin, 256, 3).ok());
  ASSERT_EQ(p->Publish(hub.path).ToString(), "OK");
  EXPECT_TRUE(p->LastStatus().ok()) << p->LastStatus().ToString();
  EXPECT_EQ(p->State(), QUORL_PUBLISHED);

  // The times before and after enclose both writes to the text stream, whose stamps the library
  // takes itself; the packet in the other stream carries the caller's own stamp.
  const uint32_t before = Producer::NowMicros();
  ASSERT_TRUE(p->WriteNow(text, "hello", 5).ok());
  EXPECT_EQ(p->Printf(text, "n=%d %s", 7, "ok"), 6);
  const uint32_t after = Producer::NowMicros();
  ASSERT_TRUE(p->Write(bin, "\x01\x02", 2, 123456).ok());

  ASSERT_EQ(hub.Regions(4).size(), 1u);
  const RCRegion* region = hub.Regions(4)[0];
  int seals = fcntl(region->Descriptor(), F_GET_SEALS);
  // Masked, because the memfd carries further seals besides these two.
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  // The descriptor the daemon got cannot be turned into a way to write, and
  // the producer goes on writing through its own mapping.
  EXPECT_EQ(testing::WaysToWriteFromAReadOnlyDescriptor(region->Descriptor(), region->Size()), "");
  std::vector<Held> held = ReadHeld(region, text);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].bytes, "hello");
  EXPECT_EQ(held[1].bytes, "n=7 ok");
  EXPECT_EQ(held[0].streamId, 42);
  EXPECT_EQ(held[0].kind, 1);
  // Both differences are unsigned, so the test holds when the 32-bit clock wraps between the
  // readings. With before = 4294967290, a stamp of 4 and after = 10, it compares 10 with 16.
  EXPECT_LE(held[0].timestamp - before, after - before);
  held = ReadHeld(region, bin);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].bytes, "\x01\x02");
  EXPECT_EQ(held[0].timestamp, 123456u);
  EXPECT_EQ(held[0].streamId, 0xBE);
  EXPECT_EQ(held[0].kind, 2);
  int late = -1;
  EXPECT_EQ(p->AddStream(43, 16, &late).code(),  // too late: the daemon has taken the set
            Status::Code::kFailedPrecondition);
}

TEST_F(ProducerBusTest, TimestampsAreOnTheDaemonsTimeLine) {
  ClockTime t;
  hub.kernel.ReadClock(&t);
  // The unsigned factor makes the whole sum wrap at 2^32, as PacketMicros does by cutting off the
  // upper bits.
  const uint32_t daemon = t.seconds * 1000000u + t.useconds;
  const uint32_t producer = Producer::NowMicros();
  // The order of the two readings matters: were the producer's time earlier, the unsigned
  // difference would wrap to a huge number and the test would fail.
  EXPECT_LT(producer - daemon, 1000000u);  // the same clock, read a moment later
}

TEST_F(ProducerBusTest, AProducerStartedBeforeTheDaemonRegistersWhenItComes) {
  auto p = MakeProducer(3);
  int s = -1;
  ASSERT_TRUE(p->AddStream(5, 4096, &s).ok());
  const Status published = p->Publish(hub.path);
  // Unavailable, not refused: the registration stays pending and later service calls take it up
  // again.
  EXPECT_EQ(published.code(), Status::Code::kUnavailable);
  EXPECT_NE(published.message().find("no daemon at " + hub.path), std::string::npos)
      << published.ToString();
  ASSERT_TRUE(p->WriteNow(s, "early", 5).ok());

  StartDaemon();
  // The writes themselves bring the registration about, since each successful one services the
  // link. At least one "later" is thus in the ring when the state changes, hence the two packets
  // expected below.
  EXPECT_TRUE(Eventually([&] { (void)p->WriteNow(s, "later", 5); },
                         [&] { return p->State() == QUORL_PUBLISHED; }));
  ASSERT_EQ(hub.Regions(3).size(), 1u);
  std::vector<Held> held = ReadHeld(hub.Regions(3)[0], s);
  ASSERT_GE(held.size(), 2u);
  EXPECT_EQ(held[0].bytes, "early");  // written before there was a daemon, same pages
}

TEST_F(ProducerBusTest, AQuietProducerRegistersThroughService) {
  auto p = MakeProducer(3);
  int s = -1;
  ASSERT_TRUE(p->AddStream(5, 4096, &s).ok());
  EXPECT_EQ(p->Publish(hub.path).code(), Status::Code::kUnavailable);
  StartDaemon();
  // No packet is written here, so Service is the only thing that moves the link on.
  EXPECT_TRUE(Eventually([&] { p->Service(); }, [&] { return p->State() == QUORL_PUBLISHED; }));
}

TEST_F(ProducerBusTest, ARestartedDaemonGetsTheSameRegionAgain) {
  StartDaemon();
  auto p = MakeProducer(6);
  int s = -1;
  ASSERT_TRUE(p->AddStream(8, 4096, &s).ok());
  ASSERT_EQ(p->Publish(hub.path).ToString(), "OK");
  ASSERT_TRUE(p->WriteNow(s, "one", 3).ok());

  hub.Shutdown();
  EXPECT_TRUE(
      Eventually([&] { (void)p->WriteNow(s, "gap", 3); }, [&] { return p->State() == QUORL_PENDING; }));
  StartDaemon();
  EXPECT_TRUE(
      Eventually([&] { (void)p->WriteNow(s, "two", 3); }, [&] { return p->State() == QUORL_PUBLISHED; }));
  // The new daemon maps the same memfd: it sees what was written before it.
  // (The old one let go of it when it went.)
  std::vector<RCRegion*> regions = hub.Regions(6);
  ASSERT_EQ(regions.size(), 1u);
  std::vector<Held> held = ReadHeld(regions[0], s);
  // One packet from the first daemon's time, at least one "gap" and at least one "two"; how many
  // of the latter two depends on timing, so only the first two packets are compared.
  ASSERT_GE(held.size(), 3u);
  EXPECT_EQ(held[0].bytes, "one");
  EXPECT_EQ(held[1].bytes, "gap");
}

TEST_F(ProducerBusTest, DescriptionsGoWithTheRegistrationAndAgainAfterARestart) {
  StartDaemon();
  auto p = MakeProducer(3);
  int a = -1;
  ASSERT_TRUE(p->AddStream(8, 4096, &a).ok());
  int b = -1;
  ASSERT_TRUE(p->AddStream(9, 4096, &b).ok());
  ASSERT_EQ(p->Describe(a, "imu/accel", "struct", "u32 seq; f32 ax", "; m/s^2").ToString(), "OK");
  // Refused at the call: nothing of it reaches the daemon.
  ASSERT_FALSE(p->Describe(b, "log", "struct", "u32 n; q8 x").ok());
  ASSERT_EQ(p->Publish(hub.path).ToString(), "OK");
  // A successful Publish answers for the region only, so the arrival of the description is waited
  // for separately.
  ASSERT_TRUE(Eventually([&] { p->Service(); }, [&] { return hub.Descriptions().size() >= 1; }));
  // Described after publishing: sent at once.
  ASSERT_EQ(p->Describe(b, "log", "text").ToString(), "OK");
  ASSERT_TRUE(Eventually([&] { p->Service(); }, [&] { return hub.Descriptions().size() >= 2; }));
  std::vector<TestBus::Described> first = hub.Descriptions();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].streamId, 8);
  EXPECT_EQ(first[0].description.name, "imu/accel");
  EXPECT_EQ(first[0].description.layout, "u32 seq; f32 ax");
  EXPECT_EQ(first[0].description.units, "; m/s^2");
  EXPECT_EQ(first[1].streamId, 9);
  EXPECT_EQ(first[1].description.encoding, Encoding::kText);
  EXPECT_EQ(first[0].region, hub.Regions(3)[0]);
  // The faulty layout was stopped in the library, so the daemon has had no description to refuse.
  EXPECT_EQ(hub.server->DescribeRefused(), 0u);
  // A replaced description is sent again; the other is not.
  ASSERT_EQ(p->Describe(a, "imu/accel2", "raw").ToString(), "OK");
  ASSERT_TRUE(Eventually([&] { p->Service(); }, [&] { return hub.Descriptions().size() >= 3; }));
  EXPECT_EQ(hub.Descriptions()[2].description.name, "imu/accel2");

  // A restarted daemon learns both again, the newest of each, with the region.
  hub.Shutdown();
  EXPECT_TRUE(
      Eventually([&] { (void)p->WriteNow(a, "gap", 3); }, [&] { return p->State() == QUORL_PENDING; }));
  StartDaemon();
  // The test bus keeps its list across the restart: three descriptions from the first daemon and
  // two sent again make five.
  ASSERT_TRUE(Eventually([&] { p->Service(); },
                         [&] { return p->State() == QUORL_PUBLISHED && hub.Descriptions().size() >= 5; }));
  std::vector<TestBus::Described> again = hub.Descriptions();
  ASSERT_EQ(again.size(), 5u);
  // Keyed by stream id, because the order in which the two are sent again is not part of the test.
  std::map<int32_t, std::string> names;
  // Skips the three that the first daemon received.
  for (size_t i = 3; i < again.size(); ++i) {
    names[again[i].streamId] = again[i].description.name;
    // Compared with the region as the new daemon holds it, so the descriptions must have been tied
    // to the new registration.
    EXPECT_EQ(again[i].region, hub.Regions(3)[0]);
  }
  EXPECT_EQ(names, (std::map<int32_t, std::string>{{8, "imu/accel2"}, {9, "log"}}));
  EXPECT_EQ(p->LastStatus().ToString(), "OK");
}

TEST_F(ProducerBusTest, ARefusalCarriesTheDaemonsReasonAndIsNotRetried) {
  StartDaemon();
  auto p = MakeProducer(7);
  int s = -1;
  ASSERT_TRUE(p->AddStream(1, 4096, &s).ok());
  const Status published = p->Publish(hub.path);
  EXPECT_EQ(published.code(), Status::Code::kRefused);
  EXPECT_NE(published.message().find("refused"), std::string::npos) << published.ToString();
  EXPECT_NE(published.message().find("daemon's own region"), std::string::npos)
      << published.ToString();
  // LastStatus builds its status anew from the link's state and error text; it has to match what
  // Publish returned.
  EXPECT_EQ(p->LastStatus().ToString(), published.ToString());
  // Each write services the link, so these 30 turns, about 450 ms in all, give it many chances to
  // register again. The server's count of one refusal at the end shows that it took none.
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(p->WriteNow(s, "x", 1).ok());  // kept in the ring, never sent
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(p->State(), QUORL_REFUSED);
  // The loop is stopped before the count is read, so that it can no longer change.
  hub.StopLoop();
  EXPECT_EQ(hub.server->Refused(), 1u);
}

TEST_F(ProducerBusTest, WakeUpsFollowIdleStreamsAndNotBursts) {
  StartDaemon();
  auto p = MakeProducer(3, 1 << 20);
  int s = -1;
  // The data bytes are the same number the region was created for, so the one stream can take it
  // all.
  ASSERT_TRUE(p->AddStream(5, 1 << 20, &s).ok());
  ASSERT_EQ(p->Publish(hub.path).ToString(), "OK");

  // A packet after a quiet spell is announced.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(p->WriteNow(s, "after a pause", 13).ok());
  // The step does nothing, so the wake-up counted can only come from the write above and not from
  // another one made while waiting.
  EXPECT_TRUE(Eventually([] {}, [&] { return hub.Wakes() >= 1; }));

  // A burst is announced by its first packet only; a few more may slip in
  // when the writing thread is preempted, but nowhere near one per packet.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  char packet[64] = {};
  // 5000 packets of 64 bytes are 320000 bytes, which fit in the data area. Written back to back
  // they normally lie less than 50 us apart, so the stream does not count as idle again.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(p->WriteNow(s, packet, sizeof packet).ok());

  // Turned off: nothing more after another pause.
  p->SetWakeups(false);
  // Lets wake-ups from the burst that are still on their way arrive before the count is taken as
  // the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int relayed = hub.Wakes();
  ASSERT_TRUE(p->WriteNow(s, "quiet", 5).ok());
  // Long enough for a wake-up to have come through, had one been sent; without the wait the equal
  // counts would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hub.Wakes(), relayed);
  hub.StopLoop();
  const uint64_t received = hub.server->WakesReceived();
  // At least one for the packet after the first pause and one for the start of the burst. The
  // upper limit leaves room for preemption but is a hundredth of the burst's 5000 packets.
  EXPECT_GE(received, 2u);
  EXPECT_LE(received, 50u);
}

}  // namespace
}  // namespace quorl
