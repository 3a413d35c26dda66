/*
 * Feeds hand-built messages to a Reader and compares what its callbacks report with lists of
 * expected strings. A fixture owns the reader and flattens each packet or loss callback into one
 * line of text, so a test is a run of messages followed by a comparison. The reader keeps state
 * from message to message (catalogs, loss totals, known robots, the skipped count), so the order
 * of calls inside a test matters.
 */
#include "apps/nats/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apps/nats/message.h"

namespace quorl::nats {
namespace {

using Headers = std::map<std::string, std::string>;

struct Got {
  std::vector<std::string> packets;  // robot/wire/name/fields
  std::vector<std::string> losses;   // robot/wire/lostSince/total/uplink
};

class ReaderFeed : public ::testing::Test {
 protected:
  ReaderFeed()
      : reader_(ReaderConfig{}, [this] {
          Reader::Callbacks on;
          on.packet = [this](std::string_view robot, const host::SessionPacket& p) {
            std::string fields;
            // Where no layout is known this appends nothing, which shows in the expected lines as
            // two slashes with nothing between them.
            p.fields.AppendJson(&fields);
            got_.packets.push_back(std::string(robot) + "/" + std::to_string(p.packet.stream) +
                                   "/" + std::string(p.name) + "/" + fields + "/" +
                                   std::to_string(p.robotUs) + (p.hasUtc ? "/utc" : ""));
            return true;
          };
          on.loss = [this](std::string_view robot, const host::LossEvent& e, bool uplink) {
            got_.losses.push_back(std::string(robot) + "/" + std::to_string(e.wire) + "/" +
                                  std::to_string(e.lostSince) + "/" +
                                  std::to_string(e.totals->lost) + (uplink ? "/uplink" : ""));
          };
          return on;
        }()) {}

  // A complete, valid header set that the tests copy and then spoil one entry at a time. The robot
  // time agrees with the stamp: 4294967396 is 2^32 + 100, and the 32-bit stamp carries only the
  // 100.
  static Headers Common(const std::string& conn = "1", const std::string& boot = "b1") {
    return {{kRobotHeader, "r1"},
            {kBootHeader, boot},
            {kConnHeader, conn},
            {kStreamHeader, "77"},
            {kWireHeader, "77"},
            {kSenderHeader, "1"},
            {kStampHeader, "100"},
            {kRobotUsHeader, "4294967396"},
            {kUtcHeader, "2026-12-23T04:26:40.000100Z"}};
  }
  void Meta(const std::string& json, const std::string& conn = "1",
            const std::string& boot = "b1") {
    // The four bytes QRM1 go in front of the JSON on the _meta subject; the malformed-message test
    // sends a record shorter than that prefix.
    const std::string record = "QRM1" + json;
    reader_.Handle("quorl.r1._meta", Common(conn, boot),
                   reinterpret_cast<const uint8_t*>(record.data()), record.size());
  }
  void Packet(const Headers& h, const std::string& subject = "quorl.r1.imu/accel") {
    // Little-endian and 8 bytes long to match the catalog's layout: 01 00 00 00 is seq 1, and 00
    // 00 c0 3f is the float 0x3fc00000, which is 1.5.
    const uint8_t payload[8] = {1, 0, 0, 0, 0, 0, 0xc0, 0x3f};
    reader_.Handle(subject, h, payload, sizeof payload);
  }
  // Part 0 of 1, so this single record makes the catalog complete. Wire and id are both 77 to
  // match the headers from Common.
  static constexpr const char* kCatalog =
      R"({"kind":"catalog","seq":1,"part":0,"parts":1,"streams":[{"wire":77,"id":77,)"
      R"("name":"imu/accel","encoding":"struct","layout":"u32 seq; f32 x"}]})";

  // Must stay above reader_: the reader's callbacks write here, and members are built in
  // declaration order and destroyed in reverse, so this outlives the reader.
  Got got_;
  Reader reader_;
};

TEST_F(ReaderFeed, CatalogNamesAndDecodesPacketsOfItsConnectionOnly) {
  Packet(Common());  // before any catalog: named by its subject, no fields
  Meta(kCatalog);
  Packet(Common());
  Packet(Common("2"));  // another connection: that catalog does not hold
  Headers other = Common();
  other[kStreamHeader] = "333";  // another stream with the same wire id
  // The subject's last token is the stream id itself, which is what the uplink writes when it has
  // no name. The expected name is therefore empty, not "333", and the catalog entry for id 77 is
  // not applied although the wire matches.
  Packet(other, "quorl.r1.333");
  EXPECT_EQ(got_.packets, (std::vector<std::string>{
                              "r1/77/imu/accel//4294967396/utc",
                              "r1/77/imu/accel/{\"seq\":1,\"x\":1.5}/4294967396/utc",
                              "r1/77/imu/accel//4294967396/utc", "r1/77///4294967396/utc"}));
  // Packets without a matching catalog are still delivered, so they do not count as skipped.
  EXPECT_EQ(reader_.skipped(), 0u);
}

TEST_F(ReaderFeed, LossRecordsRiseByConnectionAndUplinkLossesAddUp) {
  Meta(kCatalog);
  // The lost field is a running count for the connection, and the callback gets the rise: 3
  // reports 3 with total 3, then 5 reports 2 with total 5.
  Meta(R"({"kind":"loss","streams":[{"wire":77,"id":77,"written":10,"sent":7,"lost":3}]})");
  Meta(R"({"kind":"loss","streams":[{"wire":77,"id":77,"written":20,"sent":15,"lost":5}]})");
  // Uplink losses arrive as bare JSON on the _loss subject, with no QRM1 prefix. The 4 lost here
  // joins the same stream total: 5 + 4 = 9.
  const std::string uplink =
      R"({"kind":"uplink_loss","streams":[{"wire":77,"id":77,"name":"imu/accel","lost":4,"lost_total":4}]})";
  reader_.Handle("quorl.r1._loss", Common(), reinterpret_cast<const uint8_t*>(uplink.data()),
                 uplink.size());
  // A new connection counts from 0 again.
  Meta(R"({"kind":"loss","streams":[{"wire":77,"id":77,"written":2,"sent":1,"lost":1}]})", "2");
  // A gone record carries a final count and is treated like a loss record: connection 2 goes from
  // 1 to 2, so one more is reported and the total moves from 10 to 11.
  Meta(R"({"kind":"gone","wire":77,"id":77,"written":3,"sent":1,"lost":2})", "2");
  EXPECT_EQ(got_.losses, (std::vector<std::string>{"r1/77/3/3", "r1/77/2/5", "r1/77/4/9/uplink",
                                                   "r1/77/1/10", "r1/77/1/11"}));
}

TEST_F(ReaderFeed, MalformedMessagesAreSkippedAndCounted) {
  Meta(kCatalog);
  const auto without = [](const char* key) {
    Headers h = Common();
    h.erase(key);
    return h;
  };
  const auto with = [](const char* key, const char* value) {
    Headers h = Common();
    h[key] = value;
    return h;
  };
  // Each entry breaks one header. The numeric ones sit just outside the type's range or are not
  // plain decimal: 256 does not fit a one-byte wire id, 4294967296 is 2^32 and one too large for a
  // 32-bit stamp, and 1e3 is no integer text.
  const std::vector<Headers> bad = {
      without(kBootHeader),       without(kConnHeader),
      without(kWireHeader),       without(kStampHeader),
      without(kRobotUsHeader),    without(kStreamHeader),
      with(kWireHeader, "256"),   with(kWireHeader, "-1"),
      with(kSenderHeader, "300"), with(kStampHeader, "4294967296"),
      with(kConnHeader, "x"),     with(kRobotUsHeader, "1e3"),
  };
  for (const Headers& h : bad) Packet(h);
  // Two subjects of the wrong shape: a foreign first token, then one that ends after the robot.
  Packet(Common(), "other.r1.x");
  Packet(Common(), "quorl.r1");
  for (const char* json :
       {"not json", R"({"kind":1})", R"([1,2])",
        R"({"kind":"catalog","seq":2,"part":3,"parts":1,"streams":[]})",
        R"({"kind":"catalog","seq":2,"part":0,"parts":0,"streams":[]})",
        R"({"kind":"loss","streams":{}})",
        R"({"kind":"loss","streams":[{"wire":999,"written":1,"sent":1,"lost":0}]})",
        R"({"kind":"gone","wire":77})"}) {
    Meta(json);
  }
  // Three bytes cannot hold the four-byte prefix; the next message is valid JSON but names no
  // kind.
  reader_.Handle("quorl.r1._meta", Common(), reinterpret_cast<const uint8_t*>("QRM"), 3);
  reader_.Handle("quorl.r1._loss", Common(), reinterpret_cast<const uint8_t*>("{}"), 2);
  EXPECT_TRUE(got_.packets.empty());
  EXPECT_TRUE(got_.losses.empty());
  // 12 bad header sets, 2 bad subjects, 8 bad meta records and 2 bad raw payloads: 24 in all, each
  // counted once.
  EXPECT_EQ(reader_.skipped(), bad.size() + 2 + 8 + 2);
  // The catalog survived all that.
  Packet(Common());
  ASSERT_EQ(got_.packets.size(), 1u);
  EXPECT_NE(got_.packets[0].find("\"x\":1.5"), std::string::npos);
}

// Subjects are whatever a publisher chose: a robot token that no uplink
// could have used is skipped, and made-up robots stop being kept apart past
// the bound, while a known robot still reads on.
TEST_F(ReaderFeed, MadeUpRobotsAreSkippedAndBounded) {
  // Makes r1 a known robot first, so it takes one of the kMaxRobots places before the made-up
  // names arrive.
  Meta(kCatalog);
  for (const char* subject : {"quorl._x.a", "quorl.a b.a", "quorl.\x01.a", "quorl.r\xc3\xbc.a"}) {
    Packet(Common(), subject);
  }
  EXPECT_TRUE(got_.packets.empty());
  EXPECT_EQ(reader_.skipped(), 4u);
  for (size_t i = 0; i < Reader::kMaxRobots + 10; ++i) {
    Packet(Common(), "quorl.m" + std::to_string(i) + ".x");
  }
  // r1 and the first kMaxRobots - 1 made-up ones are kept; the rest skipped.
  EXPECT_EQ(got_.packets.size(), Reader::kMaxRobots - 1);
  // kMaxRobots + 10 names compete for kMaxRobots - 1 free places, which leaves 11 skipped on top
  // of the 4 bad tokens.
  EXPECT_EQ(reader_.skipped(), 4u + 11u);
  Packet(Common());
  EXPECT_EQ(got_.packets.size(), Reader::kMaxRobots);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got_.packets.back().rfind("r1/77/imu/accel/", 0), 0u) << got_.packets.back();
}

}  // namespace
}  // namespace quorl::nats
