#include "host/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "host/test_encoder.h"
#include "tests/support/allocation_counter.h"
#include "net/meta_format.h"



namespace quorl::host {
namespace {

using testing::Blocks;
using testing::Bytes;
using testing::Records;
using testing::TestPacket;

constexpr uint64_t k2To32 = uint64_t{1} << 32;

// A packet of the meta stream from an encoder of net/meta_format.h.
template <typename Encode>
TestPacket Meta(Encode encode) {
  // The buffer has the largest packet size and is then cut to the length the encoder returned. An
  // encoder that returns 0 has written no record. The check is an EXPECT because gtest's ASSERT
  // cannot be used in a function that returns a value.
  std::vector<uint8_t> buf(wire::kMaxPacketSize);
  const size_t n = encode(buf.data(), buf.size());
  EXPECT_GT(n, 0u);
  buf.resize(n);
  return TestPacket{meta::kStreamId, 0, buf};
}
// The text becomes the payload as it stands, with no magic put before it, so a caller that wants a
// meta record writes "QRM1" itself.
TestPacket MetaText(const std::string& text) { return {meta::kStreamId, 0, Bytes(text)}; }
TestPacket Clock(uint64_t mono, int64_t utc) {
  return Meta([&](uint8_t* b, size_t c) { return meta::EncodeClock(mono, utc, b, c); });
}
// Part 0 of 1, so each such catalog is complete on its own and takes effect at once.
TestPacket Catalog(uint64_t seq, const std::vector<meta::CatalogEntry>& entries) {
  return Meta([&](uint8_t* b, size_t c) {
    return meta::EncodeCatalog(seq, 0, 1, entries.data(), entries.size(), b, c);
  });
}
TestPacket Loss(const std::vector<meta::StreamCounts>& counts) {
  return Meta([&](uint8_t* b, size_t c) { return meta::EncodeLoss(counts.data(), counts.size(), b, c); });
}
TestPacket Gone(const meta::StreamCounts& counts) {
  return Meta([&](uint8_t* b, size_t c) { return meta::EncodeGone(counts, b, c); });
}
TestPacket Hello() {
  return Meta([](uint8_t* b, size_t c) { return meta::EncodeHello({"quorl 0.1.0", 0xabc, 2}, b, c); });
}

// Holds its own copies of name, payload and fields, so that they can be compared after the
// callback has returned.
struct Got {
  uint8_t stream;
  std::string name;
  uint64_t robotUs;
  int64_t utcNs;
  bool hasUtc;
  std::string payload;
  std::string fields;  // "-" when there are none
};

struct Receiving {
  // Callbacks() runs while session is being built, before got, losses and the counters declared
  // after it exist. It may therefore only capture this, never touch those members. The session
  // keeps the captured pointer, so a Receiving must not be copied or moved.
  explicit Receiving(Session::Options options = {}) : session(Callbacks(), options) {}

  Session::Callbacks Callbacks() {
    Session::Callbacks on;
    on.packet = [this](const SessionPacket& p) {
      std::string fields;
      // AppendJson returning false is kept as "-", which no JSON object can equal, so a packet
      // without fields differs from one with an empty object.
      if (!p.fields.AppendJson(&fields)) fields = "-";
      got.push_back({p.packet.stream, std::string(p.name), p.robotUs, p.utcNs, p.hasUtc,
                     std::string(p.packet.payload, p.packet.payload + p.packet.size), fields});
      return true;
    };
    on.loss = [this](const LossEvent& e) { losses.push_back(e); };
    on.catalogChanged = [this] { ++catalogChanges; };
    on.noMeta = [this] { noMetaAt.push_back(got.size()); };
    return on;
  }

  // Each call frames its packets into new blocks of sender 1, so a call begins and ends on a whole
  // packet; only `piece` cuts through headers and payloads. The default of 1 MiB passes most
  // streams in one go. A failed ASSERT leaves only this helper, and the calling test goes on.
  void Feed(const std::vector<TestPacket>& packets, size_t piece = 1 << 20) {
    const std::vector<uint8_t> bytes = Blocks(Records(packets), 1);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(session.Feed(bytes.data() + at, n), n);
      ASSERT_FALSE(session.failed()) << session.error().Message();
    }
  }

  Session session;
  std::vector<Got> got;
  std::vector<LossEvent> losses;
  int catalogChanges = 0;
  std::vector<size_t> noMetaAt;  // packets delivered when the notice came
};

// The layout takes 4 + 4 + 2 * 2 = 12 bytes, the size ImuPayload builds. The units text starts
// with an empty unit for seq, so "m/s^2" belongs to ax; t has none.
const meta::CatalogEntry kImu{77, 77, 3, 1234, "imu_node", "imu/accel", "struct",
                              "u32 seq; f32 ax; i16 t[2]", "; m/s^2"};
// Wire id and stream id differ here: the wire carries the low byte of the id, 261 - 256 = 5.
const meta::CatalogEntry kLog{5, 261, 4, 99, "logger", "log", "text", "", ""};

std::vector<uint8_t> ImuPayload(uint32_t seq, float ax, int16_t t0, int16_t t1) {
  std::vector<uint8_t> p(12);
  wire::PutU32(p.data(), seq);
  // The float's bytes are copied in the host's order, which matches the little-endian layout on a
  // little-endian machine.
  std::memcpy(p.data() + 4, &ax, 4);
  wire::PutU16(p.data() + 8, static_cast<uint16_t>(t0));
  wire::PutU16(p.data() + 10, static_cast<uint16_t>(t1));
  return p;
}

TEST(SessionTest, MetaStreamNamesTimesAndDecodesEveryPacket) {
  // Beyond 32 bits on purpose: a packet carries only the low half, so the stamp for mono + 250 is
  // 1000250, and the session has to get the 7 * 2^32 back from the clock record.
  const uint64_t mono = 7 * k2To32 + 1'000'000;
  const int64_t utc = 1'798'000'000'123'456'000;
  const std::vector<TestPacket> stream = {
      Hello(),
      Catalog(1, {kImu, kLog}),
      Clock(mono, utc),
      {77, static_cast<uint32_t>(mono + 250), ImuPayload(1, 0.5f, -2, 300)},
      {5, static_cast<uint32_t>(mono - 40), Bytes("line one")},
      {9, static_cast<uint32_t>(mono + 10), Bytes("anonymous")},
  };
  // One byte at a time splits every header, 7 bytes splits at shifting places, and the last size
  // gives the stream whole. The results must be the same for all three.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Receiving run;
    run.Feed(stream, piece);
    // Six packets go in and three come out, because the session keeps the hello, catalog and clock
    // records to itself.
    ASSERT_EQ(run.got.size(), 3u) << "piece " << piece;
    const Got& imu = run.got[0];
    EXPECT_EQ(imu.name, "imu/accel");
    EXPECT_EQ(imu.robotUs, mono + 250);
    EXPECT_TRUE(imu.hasUtc);
    // 250 us after the clock record is 250000 ns. The log packet below is stamped 40 us before the
    // clock record, so its times must step back by 40 us, not forward by almost 2^32.
    EXPECT_EQ(imu.utcNs, utc + 250'000);
    EXPECT_EQ(imu.fields, R"({"seq":1,"ax":0.5,"t":[-2,300]})");
    EXPECT_EQ(run.got[1].name, "log");
    EXPECT_EQ(run.got[1].robotUs, mono - 40);
    EXPECT_EQ(run.got[1].utcNs, utc - 40'000);
    EXPECT_EQ(run.got[1].fields, "-");
    // Wire id 9 is not in the catalog. The packet is still delivered and timed, only without a
    // name or fields.
    EXPECT_EQ(run.got[2].name, "");
    EXPECT_EQ(run.got[2].fields, "-");

    EXPECT_EQ(run.catalogChanges, 1);
    EXPECT_TRUE(run.noMetaAt.empty());
    const Session& s = run.session;
    EXPECT_TRUE(s.metaSeen());
    EXPECT_EQ(s.hello().daemon, "quorl 0.1.0");
    EXPECT_EQ(s.hello().boot, "0000000000000abc");
    EXPECT_EQ(s.hello().conn, 2u);
    EXPECT_EQ(s.counters().metaRecords, 3u);
    EXPECT_EQ(s.counters().malformedMeta, 0u);
    ASSERT_NE(s.Stream(77), nullptr);
    EXPECT_EQ(s.Stream(77)->program, "imu_node");
    EXPECT_EQ(s.Stream(77)->pid, 1234);
    EXPECT_EQ(s.Stream(77)->layout.fields[1].unit, "m/s^2");
    EXPECT_EQ(s.Stream(5)->id, 261);
    // The same pointer is expected, so both lookups lead to one entry of the catalog.
    EXPECT_EQ(s.FindStream("log"), s.Stream(5));
    EXPECT_EQ(s.FindStream("nope"), nullptr);
    EXPECT_EQ(s.Stream(9), nullptr);
    EXPECT_EQ(s.Counts(77).received, 1u);
    EXPECT_EQ(s.Counts(meta::kStreamId).received, 0u);  // records are not packets
  }
}

// Robot time and UTC keep rising while the 32-bit stamps wrap, with clock
// records before and after the wrap, and near zero of the 64-bit clock.
TEST(SessionTest, StampsKeepRisingAcross2To32) {
  const uint64_t wrap = 3 * k2To32;
  const int64_t utc = 1'800'000'000'000'000'000;
  std::vector<TestPacket> stream = {Clock(wrap - 600, utc)};
  std::vector<uint64_t> times;
  // Ten times, from wrap - 500 to wrap + 400. The stamp goes from 4294967196 at wrap - 100 to 0 at
  // wrap.
  for (uint64_t t = wrap - 500; t < wrap + 500; t += 100) times.push_back(t);
  for (uint64_t t : times) {
    // This clock record lies on the same line as the first: wrap + 50 is 650 us after wrap - 600,
    // hence 650000 ns more. One formula can therefore give the expected UTC on both sides of it.
    if (t == wrap + 100) stream.push_back(Clock(wrap + 50, utc + 650'000));
    stream.push_back({5, static_cast<uint32_t>(t), Bytes("x")});
  }
  Receiving run;
  run.Feed(stream);
  ASSERT_EQ(run.got.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(run.got[i].robotUs, times[i]) << i;
    EXPECT_EQ(run.got[i].utcNs, utc + static_cast<int64_t>(times[i] - (wrap - 600)) * 1000) << i;
  }

  // Near the clock's zero the nearest value would be negative: the one
  // above is taken.
  Receiving early;
  // With the clock at 100, stamp 0xFFFFFF00 is nearest to -256, so 4294967040 is taken. The next
  // stamp must give 50 and not 2^32 + 50, which shows that stamps are unwrapped from the clock
  // record and not from the packet before.
  early.Feed({Clock(100, 5000), {5, 0xFFFFFF00u, Bytes("a")}, {5, 50, Bytes("b")}});
  ASSERT_EQ(early.got.size(), 2u);
  EXPECT_EQ(early.got[0].robotUs, 0xFFFFFF00u);
  EXPECT_EQ(early.got[1].robotUs, 50u);
}

TEST(SessionTest, CatalogInPartsReplacesTheOldOneWhenComplete) {
  std::vector<std::string> names;
  std::vector<meta::CatalogEntry> entries;
  for (int i = 0; i < 30; ++i) names.push_back("stream/" + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    entries.push_back({static_cast<uint8_t>(i + 10), i + 10, 3, 1, "p", names[i], "raw", "", ""});
  }
  // Parts of at most 400 bytes, numbered as the daemon would.
  const uint32_t parts = meta::CountCatalogParts(entries.data(), entries.size(), 400);
  // With three parts or more, the last part and part 1 are two different records and part 0 is
  // still lacking. With only two parts they would be the same record.
  ASSERT_GE(parts, 3u);
  std::vector<TestPacket> records;
  size_t begin = 0;
  for (uint32_t part = 0; part < parts; ++part) {
    // The limit must be the 400 that CountCatalogParts was given, or the parts would not end
    // exactly at the last entry. Meta runs the lambda before it returns, so begin may move on only
    // after that.
    const size_t end = meta::CatalogPartEnd(entries.data(), entries.size(), begin, 400);
    records.push_back(Meta([&](uint8_t* b, size_t c) {
      return meta::EncodeCatalog(9, part, parts, entries.data() + begin, end - begin, b, c);
    }));
    begin = end;
  }

  Receiving run;
  run.Feed({Catalog(8, {kLog})});
  ASSERT_EQ(run.catalogChanges, 1);
  // Two parts of catalog 9 keep the old catalog; a whole catalog 10 then
  // replaces it at once and drops what 9 had gathered.
  run.Feed({records.back(), records[1]});
  EXPECT_EQ(run.session.catalog().size(), 1u);
  run.Feed({Catalog(10, {kImu})});  // a complete catalog in between wins at once
  EXPECT_EQ(run.catalogChanges, 2);
  ASSERT_NE(run.session.Stream(77), nullptr);
  // Catalog 9 whole, then one part of it again: that begins a new 9,
  // which never completes.
  for (const TestPacket& r : records) run.Feed({r});
  run.Feed({records[1]});
  EXPECT_EQ(run.catalogChanges, 3);
  EXPECT_EQ(run.session.catalog().size(), 30u);
  // A new catalog replaces the old one and is not merged with it: streams 77 and 5 were only in
  // earlier catalogs and must be gone.
  EXPECT_EQ(run.session.Stream(77), nullptr);
  EXPECT_EQ(run.session.Stream(5), nullptr);
  for (int i = 0; i < 30; ++i) {
    const StreamInfo* info = run.session.Stream(static_cast<uint8_t>(i + 10));
    ASSERT_NE(info, nullptr) << i;
    EXPECT_EQ(info->name, names[i]);
  }
  EXPECT_EQ(run.session.counters().malformedMeta, 0u);
}

// A hub's entries say what it skipped for this client's rate cap: read apart
// from losses, as a rise and into the totals; a daemon's entries have none.
TEST(SessionTest, DecimatedCountsApartFromLosses) {
  Receiving run;
  meta::StreamCounts hub{77, 77, 100, 30, 4, true, 6, 60};
  meta::StreamCounts plain{5, 261, 9, 9, 0};
  run.Feed({Catalog(1, {kImu, kLog}), Loss({hub, plain})});
  hub.written = 150;
  hub.sent = 40;
  hub.decimated = 100;
  run.Feed({Loss({hub})});
  ASSERT_EQ(run.losses.size(), 3u);
  EXPECT_EQ(run.losses[0].decimated, 60u);
  EXPECT_EQ(run.losses[0].decimatedSince, 60u);
  // What the hub dropped for this client is lost to it; what a cap skipped
  // is not.
  EXPECT_EQ(run.losses[0].lostSince, 4u + 6u);
  EXPECT_EQ(run.losses[1].decimated, 0u);
  EXPECT_EQ(run.losses[2].decimated, 100u);
  EXPECT_EQ(run.losses[2].decimatedSince, 40u);
  EXPECT_EQ(run.session.Counts(77).decimated, 100u);
  EXPECT_EQ(run.session.Counts(77).lost, 4u + 6u);
  EXPECT_EQ(run.session.Counts(5).decimated, 0u);
  EXPECT_EQ(run.session.counters().malformedMeta, 0u);
}

TEST(SessionTest, LossRecordsGiveTheRiseSinceTheLastAndTotals) {
  Receiving run;
  // Records carry running totals of a stream, and a record with two entries gives two events. For
  // wire id 77 lost goes 2, 7, 9, so the rises are 2, 5 and 2; stream 333 then starts again and
  // its 1 counts in full.
  run.Feed({Catalog(1, {kImu, kLog}),
            {77, 0, ImuPayload(1, 0, 0, 0)},
            Loss({{77, 77, 10, 8, 2}, {5, 261, 3, 3, 0}}),
            Loss({{77, 77, 25, 18, 7}}),
            Gone({77, 77, 30, 21, 9}),
            // A new stream holds wire id 77: its counts begin at zero.
            Loss({{77, 333, 4, 3, 1}})});
  ASSERT_EQ(run.losses.size(), 5u);
  struct Want {
    uint8_t wire;
    int64_t id;
    uint64_t lostSince, lost;
    bool gone;
  };
  const Want want[] = {{77, 77, 2, 2, false}, {5, 261, 0, 0, false}, {77, 77, 5, 7, false},
                       {77, 77, 2, 9, true}, {77, 333, 1, 1, false}};
  for (size_t i = 0; i < 5; ++i) {
    const LossEvent& e = run.losses[i];
    EXPECT_EQ(e.wire, want[i].wire) << i;
    EXPECT_EQ(e.id, want[i].id) << i;
    EXPECT_EQ(e.lostSince, want[i].lostSince) << i;
    EXPECT_EQ(e.lost, want[i].lost) << i;
    EXPECT_EQ(e.gone, want[i].gone) << i;
  }
  EXPECT_EQ(run.losses[0].info->name, "imu/accel");
  StreamCounts c = run.session.Counts(77);
  // received counts packets that arrived here, while the other three come from the records and add
  // up over both streams that held the wire id: written 30 + 4, sent 21 + 3, lost 9 + 1.
  EXPECT_EQ(c.received, 1u);
  EXPECT_EQ(c.written, 34u);
  EXPECT_EQ(c.sent, 24u);
  EXPECT_EQ(c.lost, 10u);

  // A new connection counts from zero again; the totals go on.
  run.session.Reset();
  run.losses.clear();
  run.Feed({Loss({{77, 333, 2, 2, 0}, {5, 261, 6, 4, 2}})});
  // Another stream on wire id 5 without a gone record between: its counts
  // begin at zero, not at the last stream's.
  run.Feed({Loss({{5, 262, 7, 2, 3}})});
  ASSERT_EQ(run.losses.size(), 3u);
  EXPECT_EQ(run.losses[0].lostSince, 0u);
  EXPECT_EQ(run.losses[1].lostSince, 2u);
  EXPECT_EQ(run.losses[2].lostSince, 3u);
  EXPECT_EQ(run.losses[0].info, nullptr);  // the catalog went with the connection
  // Totals outlive Reset: 34 + 2 written on wire id 77, and on wire id 5 3 + 6 + 7 = 16 written
  // and 0 + 2 + 3 = 5 lost. Only ResetCounts clears them.
  c = run.session.Counts(77);
  EXPECT_EQ(c.written, 36u);
  EXPECT_EQ(c.lost, 10u);
  EXPECT_EQ(run.session.Counts(5).lost, 5u);
  EXPECT_EQ(run.session.Counts(5).written, 16u);
  run.session.ResetCounts();
  EXPECT_EQ(run.session.Counts(77).written, 0u);
}

// A daemon that sends no meta stream: packets still arrive, unnamed, their
// stamps unwrapped from the first one; the notice comes once, after
// enough packets or enough time.
TEST(SessionTest, DaemonWithoutMetaIsNoticedOnceAndStillDelivers) {
  struct Case {
    size_t packets;
    uint32_t stepUs;
    size_t noticeAt;  // packets delivered when told; 0: never
  };
  // The first two cases lie on either side of the limit of 1000 packets, with far too little time
  // passed to matter. The third has few packets and reaches the limit by time alone.
  const Case cases[] = {
      {999, 1, 0},
      {1500, 1, 1000},
      {20, 200'000, 16},  // 15 steps of 0.2 s reach 3 s
  };
  for (const Case& c : cases) {
    Receiving run;
    std::vector<TestPacket> stream;
    // 65536 us before the wrap, so the 0.2 s steps cross it between the first and second packet:
    // 4294901760 + 200000 is above 2^32. The 1 us steps stay below it.
    const uint32_t first = 0xFFFF0000u;  // wraps after a few packets
    for (size_t i = 0; i < c.packets; ++i) {
      stream.push_back({3, static_cast<uint32_t>(first + i * c.stepUs), Bytes("p")});
    }
    run.Feed(stream);
    ASSERT_EQ(run.got.size(), c.packets);
    if (c.noticeAt == 0) {
      EXPECT_TRUE(run.noMetaAt.empty());
    } else {
      // The notice comes before the packet that caused it is handed on, so got holds one packet
      // less: 999 at the 1000th, 15 at the 16th.
      EXPECT_EQ(run.noMetaAt, std::vector<size_t>{c.noticeAt - 1}) << c.packets;
    }
    for (size_t i = 0; i < c.packets; ++i) {
      // The sum is made in 64 bits and not cut, unlike the stamp that was sent, so it goes on
      // above 2^32 as robot time must.
      ASSERT_EQ(run.got[i].robotUs, first + i * c.stepUs) << i;
      ASSERT_FALSE(run.got[i].hasUtc);
      ASSERT_EQ(run.got[i].name, "");
    }
    EXPECT_EQ(run.session.noMetaNoticed(), c.noticeAt != 0);
  }
  // One notice per connection.
  Receiving run;
  // All stamps are equal, so no time passes and only the packet count can bring the notice.
  std::vector<TestPacket> many(1200, TestPacket{3, 0, Bytes("p")});
  run.Feed(many);
  run.session.Reset();
  run.Feed(many);
  // Reset starts the count again and allows another notice: 999 packets before the first, then
  // 1200 + 999 = 2199.
  EXPECT_EQ(run.noMetaAt, (std::vector<size_t>{999, 2199}));
}

TEST(SessionTest, ReadMetaTakesRecordsThatCameApartFromTheByteStream) {
  Session::Callbacks on;
  std::vector<LossEvent> losses;
  on.loss = [&](const LossEvent& e) { losses.push_back(e); };
  Session session(std::move(on));
  const auto read = [&](const TestPacket& p, bool catalogsOnly = false) {
    return session.ReadMeta(p.payload.data(), p.payload.size(), catalogsOnly);
  };
  // Catching up on catalogs only: a loss record is left unread.
  EXPECT_TRUE(read(Loss({{77, 77, 10, 8, 2}}), true));
  EXPECT_TRUE(losses.empty());
  EXPECT_TRUE(read(Catalog(1, {kImu, kLog})));
  ASSERT_NE(session.Stream(77), nullptr);
  EXPECT_EQ(session.Stream(77)->name, "imu/accel");
  EXPECT_TRUE(read(Loss({{77, 77, 10, 8, 2}})));
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].lostSince, 2u);
  // What is no record, or a malformed one, or one without a kind, is refused.
  for (const char* bad : {"QRM", "no magic", "QRM1not json", "QRM1[1]", "QRM1{\"kind\":1}",
                          "QRM1{\"kind\":\"gone\",\"wire\":77}"}) {
    EXPECT_FALSE(read(MetaText(bad))) << bad;
  }
  EXPECT_EQ(session.Stream(77)->name, "imu/accel");
}

TEST(SessionTest, ProducerPacketOn191WithoutTheMagicIsDelivered) {
  Receiving run;
  // The payloads come close to the magic without matching it: one byte short, other text, lower
  // case, and empty. Each must reach the packet callback and count as received on 191, which real
  // meta records do not.
  run.Feed({Clock(1000, 0), MetaText("QRM"), MetaText("hello"), MetaText("qrm1{}"),
            {meta::kStreamId, 1000, {}}});
  ASSERT_EQ(run.got.size(), 4u);
  EXPECT_EQ(run.got[0].payload, "QRM");
  EXPECT_EQ(run.got[1].payload, "hello");
  EXPECT_EQ(run.got[2].payload, "qrm1{}");
  EXPECT_EQ(run.got[3].payload, "");
  EXPECT_EQ(run.session.counters().notMetaOn191, 4u);
  EXPECT_EQ(run.session.Counts(meta::kStreamId).received, 4u);
  EXPECT_EQ(run.session.counters().metaRecords, 1u);
}

// Nothing in a meta record may crash the session or change its state unless
// the record is whole and well formed.
TEST(SessionTest, MalformedMetaIsIgnoredAndCounted) {
  // Brackets 10000 deep show that nesting in a record cannot exhaust the stack.
  const std::string deep = "QRM1" + std::string(10000, '[') + std::string(10000, ']');
  // Each text has the magic but breaks a rule: cut or trailing JSON, a wrong type, a missing
  // field, invalid UTF-8, or a number out of range, such as 1e30 for a 64-bit time, part 1 of 1,
  // or wire id 256 for a byte.
  const std::string cases[] = {
      "QRM1",
      "QRM1{",
      "QRM1[]",
      "QRM1\"clock\"",
      "QRM1{\"kind\":\"clock\",\"mono_us\":\"5\",\"utc_ns\":1}",
      "QRM1{\"kind\":\"clock\",\"mono_us\":-5,\"utc_ns\":1}",
      "QRM1{\"kind\":\"clock\",\"mono_us\":5,\"utc_ns\":1e30}",
      "QRM1{\"kind\":\"clock\",\"mono_us\":5}",
      "QRM1{\"kind\":\"clock\",\"mono_us\":5,\"utc_ns\":1}trailing",
      "QRM1{\"kind\":\"clock\",\"mono_us\":5,\"utc_ns\":1,\"x\":\"\xFF\"}",
      "QRM1{\"kind\":\"catalog\",\"seq\":1,\"part\":0,\"parts\":0,\"streams\":[]}",
      "QRM1{\"kind\":\"catalog\",\"seq\":1,\"part\":1,\"parts\":1,\"streams\":[]}",
      "QRM1{\"kind\":\"catalog\",\"seq\":1,\"part\":0,\"parts\":4000000000,\"streams\":[]}",
      "QRM1{\"kind\":\"catalog\",\"seq\":1,\"part\":0,\"parts\":1,\"streams\":{}}",
      "QRM1{\"kind\":\"catalog\",\"seq\":-1,\"part\":0,\"parts\":1,\"streams\":[]}",
      "QRM1{\"kind\":\"loss\",\"streams\":7}",
      "QRM1{\"kind\":\"loss\",\"streams\":[{\"wire\":5,\"written\":1,\"sent\":1}]}",
      "QRM1{\"kind\":\"loss\",\"streams\":[{\"wire\":256,\"written\":1,\"sent\":1,\"lost\":0}]}",
      "QRM1{\"kind\":\"gone\",\"wire\":5,\"written\":-1,\"sent\":1,\"lost\":0}",
      deep,
  };
  for (const std::string& text : cases) {
    // A new session for each text, so the counters start at zero and a failure points to one case.
    Receiving run;
    run.Feed({MetaText(text), {5, 42, Bytes("after")}});
    ASSERT_EQ(run.got.size(), 1u) << text.substr(0, 80);
    EXPECT_EQ(run.got[0].payload, "after");
    // This is the check that no clock was taken: stamp 42 would give robot time 42 even with a
    // clock at 5 us.
    EXPECT_FALSE(run.got[0].hasUtc) << text.substr(0, 80);
    EXPECT_EQ(run.got[0].robotUs, 42u);
    EXPECT_EQ(run.session.counters().malformedMeta, 1u) << text.substr(0, 80);
    EXPECT_EQ(run.session.counters().notMetaOn191, 0u);
    EXPECT_EQ(run.catalogChanges, 0);
    EXPECT_TRUE(run.losses.empty());
  }
  // Unknown kinds and fields are not errors.
  Receiving run;
  // A record without a kind counts as unknown, like one with a strange kind. The clock record is
  // accepted in spite of its extra field, and its negative UTC is valid.
  run.Feed({MetaText("QRM1{\"kind\":\"weather\",\"rain\":1}"), MetaText("QRM1{\"rain\":1}"),
            MetaText("QRM1{\"kind\":\"clock\",\"mono_us\":5,\"utc_ns\":-7,\"future\":[1,{}]}")});
  EXPECT_EQ(run.session.counters().unknownMeta, 2u);
  EXPECT_EQ(run.session.counters().malformedMeta, 0u);
  EXPECT_TRUE(run.session.hasClock());
  // A catalog entry without a usable wire id is dropped, the rest kept.
  run.Feed({MetaText("QRM1{\"kind\":\"catalog\",\"seq\":3,\"part\":0,\"parts\":1,\"streams\":"
                     "[{\"id\":4},{\"wire\":\"4\"},7,{\"wire\":4,\"name\":5,\"encoding\":\"?\"},"
                     "{\"wire\":4,\"name\":\"dup\"}]}")});
  EXPECT_EQ(run.session.counters().malformedMeta, 4u);
  ASSERT_EQ(run.session.catalog().size(), 1u);
  // Two entries name wire id 4 and the first one stays: the name is empty and not "dup". A bad
  // name or encoding does not cost the entry its place.
  EXPECT_EQ(run.session.Stream(4)->name, "");  // a name that is not a string is left out
  EXPECT_EQ(run.session.Stream(4)->encoding, Encoding::kNone);
}

// Fields of every type through the catalog's layout; a short payload and a
// bad layout still deliver the packet, without fields.
TEST(SessionTest, DecodesStructAndJsonFields) {
  const meta::CatalogEntry all{20, 20, 3, 1, "p", "all", "struct",
                               "u8 a; u16 b; u32 c; u64 d; i8 e; i16 f; i32 g; i64 h; "
                               "f32 i; f64 j; char k[5]; f32 v[2]; f64 n",
                               ""};
  const meta::CatalogEntry bad{21, 21, 3, 1, "p", "bad", "struct", "u32 a; f16 b", ""};
  const meta::CatalogEntry js{22, 22, 3, 1, "p", "js", "json", "", ""};
  std::vector<uint8_t> p;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto putF32 = [&](float f) { uint32_t b; std::memcpy(&b, &f, 4); put(b, 4); };
  auto putF64 = [&](double d) { uint64_t b; std::memcpy(&b, &d, 8); put(b, 8); };
  put(255, 1);
  put(65535, 2);
  put(4294967295u, 4);
  put(UINT64_MAX, 8);
  put(0x80, 1);
  put(0xFFFF, 2);
  put(0x80000000u, 4);
  put(0x8000000000000000ull, 8);
  putF32(0.1f);
  putF64(-2.5e-300);
  for (char c : {'a', '"', '\n', '\0', 'z'}) p.push_back(static_cast<uint8_t>(c));
  putF32(std::numeric_limits<float>::infinity());
  putF32(-0.0f);
  putF64(std::nan(""));
  std::vector<uint8_t> shortPayload(p.begin(), p.end() - 1);
  std::vector<uint8_t> longer = p;
  longer.push_back(9);

  Receiving run;
  run.Feed({Catalog(1, {all, bad, js}),
            {20, 0, p},
            {20, 0, shortPayload},
            {20, 0, longer},
            {21, 0, Bytes("12345678")},
            {22, 0, Bytes(" {\"a\": [1, 2],\n \"s\": \"x y\\\" z\"}\n")},
            {22, 0, Bytes("[1,2]")},
            {22, 0, Bytes("{\"a\":")},
            {22, 0, Bytes("{\"a\":1} {}")}});
  ASSERT_EQ(run.got.size(), 8u);
  const std::string want =
      R"({"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-128,"f":-1,)"
      R"("g":-2147483648,"h":-9223372036854775808,"i":0.1,"j":-2.5e-300,"k":"a\"\n",)"
      R"("v":[null,-0.0],"n":null})";
  EXPECT_EQ(run.got[0].fields, want);
  EXPECT_EQ(run.got[1].fields, "-");
  EXPECT_EQ(run.got[2].fields, want);
  EXPECT_EQ(run.got[3].fields, "-");
  EXPECT_EQ(run.session.Stream(21)->layoutError, "layout: position 8: unknown type 'f16'");
  EXPECT_EQ(run.got[4].fields, R"({"a":[1,2],"s":"x y\" z"})");
  EXPECT_EQ(run.got[5].fields, "-");
  EXPECT_EQ(run.got[6].fields, "-");
  EXPECT_EQ(run.got[7].fields, "-");
}

// Pongs are round-trip samples only with the bytes' receive time and a
// plausible round trip; packets are then placed on the host's clock.
TEST(SessionTest, PongsPlacePacketsOnTheHostsClockOnlyWhenTheyAreSamples) {
  std::vector<SessionPacket> placed;
  std::vector<std::string> others;
  Session::Callbacks on;
  on.packet = [&](const SessionPacket& p) {
    placed.push_back(p);
    return true;
  };
  on.other = [&](std::string_view kind, std::string_view record) {
    others.push_back(std::string(kind) + " " + std::string(record));
  };
  Session session(std::move(on));
  const auto feed = [&](const std::vector<TestPacket>& packets, int64_t hostUs) {
    const std::vector<uint8_t> bytes = Blocks(Records(packets), 1);
    ASSERT_EQ(session.Feed(bytes.data(), bytes.size(), hostUs), bytes.size());
  };
  const auto pong = [](const std::string& ping, uint64_t mono) {
    return MetaText("QRM1{\"kind\":\"pong\",\"ping\":" + ping + ",\"mono_us\":" +
                    std::to_string(mono) + ",\"utc_ns\":1}");
  };
  const TestPacket hub = MetaText(
      R"(QRM1{"kind":"hello","version":1,"daemon":"quorl 0.1.0","boot":"1","conn":1,"hub":"quorl-hub 0.1.0"})");
  // The robot clock reads host - 1e15 + 3; a round trip from 2e15 to 2e15+40.
  const int64_t host = 2'000'000'000'000'000;
  const uint64_t robotAt = static_cast<uint64_t>(host + 20 - 1'000'000'000'000'000 + 3);
  // Not samples: without a receive time, an answer before its ping, a round
  // trip above the bound, a ping that is no number, no mono_us.
  const std::vector<uint8_t> unTimed =
      Blocks(Records({hub, Clock(robotAt, 1), pong(std::to_string(host), robotAt)}), 1);
  session.Feed(unTimed.data(), unTimed.size());
  feed({pong(std::to_string(host + 100), robotAt)}, host + 40);
  feed({pong(std::to_string(host - Session::kMaxRoundTripUs - 1), robotAt)}, host + 40);
  feed({pong("\"x\"", robotAt), MetaText(R"(QRM1{"kind":"pong","ping":5})")}, host + 40);
  feed({{5, static_cast<uint32_t>(robotAt), Bytes("early")}}, host + 41);
  EXPECT_TRUE(session.viaHub());
  EXPECT_EQ(session.hello().hub, "quorl-hub 0.1.0");
  EXPECT_EQ(session.counters().pongs, 0u);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_FALSE(placed[0].hasHost);

  feed({pong(std::to_string(host), robotAt)}, host + 40);
  EXPECT_EQ(session.counters().pongs, 1u);
  const ClockOffset::Estimate e = session.clockOffset().At(host + 40);
  ASSERT_TRUE(e.valid);
  EXPECT_DOUBLE_EQ(e.offsetUs, -1'000'000'000'000'000.0 + 3);
  EXPECT_DOUBLE_EQ(e.uncertaintyUs, 20);
  // A packet stamped by the robot 500 us after the pong was answered (host
  // + 20, the round trip's middle) is at host + 520.
  feed({{5, static_cast<uint32_t>(robotAt + 500), Bytes("late")}}, host + 600);
  ASSERT_EQ(placed.size(), 2u);
  ASSERT_TRUE(placed[1].hasHost);
  EXPECT_EQ(placed[1].hostUs, host + 520);
  // Records of other kinds reach Callbacks::other as they came.
  feed({MetaText(R"(QRM1{"kind":"trigger","file":"f.mcap"})")}, host + 700);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0], R"(trigger {"kind":"trigger","file":"f.mcap"})");
  // A new connection forgets the estimate.
  session.Reset();
  EXPECT_EQ(session.clockOffset().size(), 0u);
  EXPECT_FALSE(session.viaHub());
}

TEST(SessionTest, WarmSessionAllocatesNothingPerPacket) {
  Session::Callbacks on;
  uint64_t sum = 0;
  on.packet = [&](const SessionPacket& p) {
    if (p.fields.complete()) sum += ReadElement(p.fields.layout()->fields[0], p.fields.payload(), 0).u;
    return true;
  };
  Session session(std::move(on));
  std::vector<TestPacket> stream = {Catalog(1, {kImu}), Clock(k2To32, 0)};
  for (uint32_t i = 0; i < 200; ++i) stream.push_back({77, i, ImuPayload(i, 1, 2, 3)});
  // Warm-up before counting: catalog, clock and 200 packets let the session set up what it keeps.
  // The cuts make small blocks, one of them with a single payload byte.
  const std::vector<uint8_t> bytes = Blocks(Records(stream), 1, {100, 101, 500});
  session.Feed(bytes.data(), bytes.size());
  // Built before the count is read, since framing the stream allocates memory too.
  std::vector<uint8_t> more = Blocks(Records(std::vector<TestPacket>(
                                         1000, TestPacket{77, 5, ImuPayload(1, 1, 2, 3)})),
                                     1, {7, 333, 9000});
  const long before = g_allocations.load();
  size_t at = 0;
  // Each piece size feeds about a third of the stream. The division may leave up to two bytes,
  // which the Feed after the loop hands over.
  for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}}) {
    const size_t end = std::min(more.size(), at + more.size() / 3);
    while (at < end) {
      const size_t n = std::min(piece, end - at);
      session.Feed(more.data() + at, n);
      at += n;
    }
  }
  session.Feed(more.data() + at, more.size() - at);
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_FALSE(session.failed()) << session.error().Message();
  EXPECT_EQ(session.Counts(77).received, 1200u);
  // The warm-up sequence numbers 0 to 199 add up to 19900 and the later packets add 1 each, so
  // 20900 shows that every packet's fields were decoded, not merely that it arrived.
  EXPECT_EQ(sum, 199u * 200 / 2 + 1000);
}

}  // namespace
}  // namespace quorl::host
