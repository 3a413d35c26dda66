/*
 * Table-driven checks of the functions in naming.h, with no server or connection involved. Names,
 * subjects and headers are tried at their bounds and with bytes that would split a token or end a
 * protocol line. A complete message is then damaged one way at a time to show which parts
 * CheckOwnMessage ties to the robot. The rest covers reading back: server lists, subjects,
 * producer sequences and times, with malformed input expected to return false. The tests share no
 * state, so each can run alone.
 */
#include "apps/nats/naming.h"

#include <gtest/gtest.h>

#include "apps/nats/message.h"

namespace quorl::nats {
namespace {

TEST(Naming, RobotNamesAreSubjectSafe) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"r1", true},  {"robot-7_b", true}, {"", false},      {"a.b", false}, {"a*", false},
               {"a>", false}, {"a b", false},      {"_meta", false}, {"ü", false},   {"-x", true}};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(CheckRobotName(c.name, &why), c.ok) << c.name;
    // The reason is part of the contract: it stays empty on success and must be filled on refusal.
    // Declaring why inside the loop keeps one case's text from satisfying the next.
    EXPECT_EQ(why.empty(), c.ok) << c.name;
  }
  std::string why;
  // One byte past the limit of 64.
  EXPECT_FALSE(CheckRobotName(std::string(65, 'a'), &why));
}

TEST(Naming, StreamNamesBecomeOneTokenThatNeverTakesTheUplinksOwn) {
  EXPECT_EQ(SubjectToken("demo/log"), "demo/log");
  // Replacement is byte for byte, so the length is kept: '.', ' ', '>' and '*' give four
  // underscores, the last two side by side.
  EXPECT_EQ(SubjectToken("imu.accel x>*"), "imu_accel_x__");
  // Without this change a stream named _meta would publish on the same subject as MetaSubject.
  EXPECT_EQ(SubjectToken("_meta"), "-meta");
  EXPECT_EQ(SubjectToken("a\x01\x7f\xc3"), "a___");
  EXPECT_EQ(SubjectToken(""), "");
  EXPECT_EQ(PacketSubject("r1", "demo/log"), "quorl.r1.demo/log");
  EXPECT_EQ(MetaSubject("r1"), "quorl.r1._meta");
  EXPECT_EQ(LossSubject("r1"), "quorl.r1._loss");
  EXPECT_EQ(RobotFilter("r1"), "quorl.r1.>");
}

// Byte by byte: whatever would end a protocol line early, split a token or
// make a subject a wildcard is refused, at each bound.
TEST(Naming, OnlyWhatTheProtocolCarriesIsSendable) {
  // The subjects are std::string rather than const char* because one case holds a NUL: the
  // explicit length 12 keeps the "\0b" that a C string would lose.
  const struct {
    std::string subject;
    bool ok;
  } subjects[] = {{"quorl.r1.demo/log", true},
                  {"a", true},
                  {"", false},
                  {"quorl..x", false},
                  {".quorl", false},
                  {"quorl.", false},
                  {"quorl.r1.a b", false},
                  {"quorl.r1.a\tb", false},
                  {"quorl.r1.a\r\nPUB x", false},
                  {std::string("quorl.r1.a\0b", 12), false},
                  {"quorl.r1.*", false},
                  {"quorl.>", false},
                  {"quorl.r1.\x7f", false},
                  {"quorl.r1.\xc3\xbc", false},
                  {std::string(256, 'a'), true},
                  {std::string(257, 'a'), false}};
  for (const auto& c : subjects) EXPECT_EQ(IsLiteralSubject(c.subject), c.ok) << c.subject;
  EXPECT_TRUE(IsHeaderName("Quorl-Utc"));
  for (const std::string& name : std::vector<std::string>{"", "A:B", "A B", "A\r\nB", std::string(65, 'a')}) {
    EXPECT_FALSE(IsHeaderName(name)) << name;
  }
  EXPECT_TRUE(IsHeaderValue("2026-12-23T08:26:40.000000Z"));
  // An empty value is allowed, while an empty name or subject is not.
  EXPECT_TRUE(IsHeaderValue(""));
  // The length 2 keeps the trailing NUL in the value, and 1025 is one past kMaxHeaderValue.
  for (const std::string& value : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0", 2), std::string("\x80"),
                                  std::string(1025, 'a')}) {
    EXPECT_FALSE(IsHeaderValue(value)) << value;
  }
}

TEST(Naming, StreamNamesCannotReshapeTheApiSubjectsBuiltFromThem) {
  std::string why;
  EXPECT_TRUE(CheckStreamName("QUORL", &why)) << why;
  EXPECT_TRUE(CheckStreamName("fleet-2_b", &why)) << why;
  EXPECT_TRUE(CheckStreamName(std::string(255, 'S'), &why)) << why;
  // '/' is refused here although a subject token may hold it, as in "demo/log"; the stream name
  // rule is the stricter one.
  for (const std::string& name :
       std::vector<std::string>{"", "A.B", "A*", ">", "A B", "A\r\nPUB x", "a/b", "a\\b",
                                "\xc3\xbc", std::string(256, 'S')}) {
    // Cleared so that each refusal has to write its own reason.
    why.clear();
    EXPECT_FALSE(CheckStreamName(name, &why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
}

TEST(Naming, OwnMessagesAreThoseOfTheRobotWithTheHeadersTheUplinkWrites) {
  Message good;
  good.subject = "quorl.r1.demo/log";
  good.id = "r1:b:10:1.1";
  // The order matters to the cases below, which reach Quorl-Robot as headers[0] and Quorl-Seq as
  // headers[2].
  good.headers = {{"Quorl-Robot", "r1"}, {"Quorl-Wire", "10"}, {"Quorl-Seq", "7"}};
  std::string why;
  EXPECT_TRUE(CheckOwnMessage(good, "r1", &why)) << why;
  // Each spoil function changes one thing in a valid message. The r10 cases show that the robot
  // must match as a whole token, not as a prefix: "quorl.r10.x" begins with "quorl.r1" yet belongs
  // to another robot.
  const struct {
    const char* what;
    void (*spoil)(Message*);
  } cases[] = {
      {"JetStream API", [](Message* m) { m->subject = "$JS.API.STREAM.DELETE.QUORL"; }},
      {"other robot", [](Message* m) { m->subject = "quorl.r2.x"; }},
      {"robot prefix", [](Message* m) { m->subject = "quorl.r10.x"; }},
      {"two tokens", [](Message* m) { m->subject = "quorl.r1.a.b"; }},
      {"other root", [](Message* m) { m->subject = "other.r1.x"; }},
      {"id of another", [](Message* m) { m->id = "r2:b:10:1.1"; }},
      {"id prefix", [](Message* m) { m->id = "r10:b:10:1.1"; }},
      {"id with CRLF", [](Message* m) { m->id = "r1:b\r\nPUB x 1"; }},
      {"foreign header", [](Message* m) { m->headers.push_back({"Nats-Expected-Stream", "X"}); }},
      {"message id header", [](Message* m) { m->headers.push_back({"Nats-Msg-Id", "r1:x"}); }},
      {"header twice", [](Message* m) { m->headers.push_back({"Quorl-Wire", "11"}); }},
      {"robot header", [](Message* m) { m->headers[0].second = "r2"; }},
      {"value with LF", [](Message* m) { m->headers[2].second = "7\nPUB x 1"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so that a refusal can come only from that case's own change.
    Message m = good;
    c.spoil(&m);
    why.clear();
    EXPECT_FALSE(CheckOwnMessage(m, "r1", &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  Message crlf = good;
  crlf.headers[2].second = "7\r\n";
  EXPECT_FALSE(CheckSendable(crlf, &why));
  EXPECT_TRUE(CheckSendable(good, &why));
}

TEST(Naming, ServerListsSplitOnCommas) {
  EXPECT_EQ(SplitServers("nats://a:1"), std::vector<std::string>{"nats://a:1"});
  // The commas make four entries; the first two are trimmed and the last two are empty and
  // dropped.
  EXPECT_EQ(SplitServers(" nats://a:1, nats://b:2 ,,"),
            (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_TRUE(SplitServers("").empty());
}

TEST(Naming, SubjectsAreReadBackOnlyWhenTheyAreOurs) {
  std::string_view robot, rest;
  ASSERT_TRUE(RobotOfSubject("quorl.r1.demo/log", &robot, &rest));
  EXPECT_EQ(robot, "r1");
  EXPECT_EQ(rest, "demo/log");
  // Both the robot and the rest must be present, and the root must match as a whole token, so
  // "quorlx" fails.
  for (const char* bad :
       {"quorl", "quorl.", "quorl.r1", "quorl.r1.", "quorl..x", "other.r1.x", "quorlx.r1.x"}) {
    EXPECT_FALSE(RobotOfSubject(bad, &robot, &rest)) << bad;
  }
}

TEST(Naming, ProducerSequenceComesFromALeadingUnsignedSeqOrCounter) {
  // Read as little-endian, 01 02 00 00 is 0x201 both as u32 and as u16. The 0xff lies just past
  // the u32, so reading too far would show.
  const uint8_t payload[] = {0x01, 0x02, 0x00, 0x00, 0xff};
  const struct {
    const char* layout;
    size_t size;
    bool known;
    uint64_t seq;
  } cases[] = {
      {"u32 counter; u8 fill[1]", 5, true, 0x201},
      {"u16 seq", 5, true, 0x201},
      {"u32 seq", 3, false, 0},  // the payload is too short
      {"i32 seq", 5, false, 0},  // signed: not a sequence
      {"u32 other; u8 x", 5, false, 0},
      {"u8 seq[4]", 5, false, 0},  // an array
  };
  for (const auto& c : cases) {
    host::StreamInfo info;
    info.encoding = Encoding::kStruct;
    ASSERT_TRUE(ParseLayout(c.layout, &info.layout).ok()) << c.layout;
    uint64_t seq = 0;
    EXPECT_EQ(ProducerSequence(&info, payload, c.size, &seq), c.known) << c.layout;
    if (c.known) {
      EXPECT_EQ(seq, c.seq) << c.layout;
    }
  }
  uint64_t seq = 0;
  // A packet whose stream info is absent has no sequence, and the call must cope with the null
  // pointer.
  EXPECT_FALSE(ProducerSequence(nullptr, payload, 5, &seq));
  host::StreamInfo text;
  text.encoding = Encoding::kText;
  EXPECT_FALSE(ProducerSequence(&text, payload, 5, &seq));
}

TEST(Naming, UtcRoundTripsAndRejectsWhatIsNotRfc3339) {
  // Whole microseconds only, since FormatUtc writes six digits and finer parts would not survive.
  // 951782400 s is 29 February 2000, and -1000 is one microsecond before the epoch, where the
  // seconds must round down.
  for (int64_t ns :
       {int64_t{0}, int64_t{1798000000123456000}, int64_t{951782400000001000}, int64_t{-1000}}) {
    // Starts at a value that no case expects, so an output left unwritten fails even for time 0.
    int64_t back = 1;
    ASSERT_TRUE(ParseUtc(FormatUtc(ns), &back)) << FormatUtc(ns);
    EXPECT_EQ(back, ns) << FormatUtc(ns);
  }
  EXPECT_EQ(FormatUtc(1798000000123456000), "2026-12-23T04:26:40.123456Z");
  int64_t ns = 0;
  ASSERT_TRUE(ParseUtc("2026-12-23T05:26:40.5+01:00", &ns));
  // The offset is subtracted: 05:26:40.5 at +01:00 is 04:26:40.5 UTC, and the fraction .5 is
  // 500,000,000 ns.
  EXPECT_EQ(ns, 1798000000500000000);
  for (const char* bad : {"", "2026-12-23", "2026-12-23T08:26:40", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-23T24:00:00Z", "2026-12-23T08:26:40.Z",
                          "2026-12-23T08:26:40Zjunk", "2026-12-23T08:26:40+1:00"}) {
    EXPECT_FALSE(ParseUtc(bad, &ns)) << bad;
  }
}

TEST(Naming, SinceTakesATimeOrAnAge) {
  // This is 2026-12-23T04:26:40Z, so the case that gives that time in full yields now itself.
  const int64_t now = 1798000000000000000;
  const struct {
    const char* text;
    bool ok;
    int64_t at;
  } cases[] = {{"90s", true, now - 90'000'000'000},
               {"10m", true, now - 600'000'000'000},
               {"2h", true, now - 7'200'000'000'000},
               {"1d", true, now - 86'400'000'000'000},
               {"2026-12-23T04:26:40Z", true, 1798000000000000000},
               {"10", false, 0},
               {"m", false, 0},
               {"-5m", false, 0},
               {"5w", false, 0},
               {"99999999999999999999d", false, 0}};
  for (const auto& c : cases) {
    int64_t at = 0;
    std::string why;
    EXPECT_EQ(ParseSince(c.text, now, &at, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(at, c.at) << c.text;
    } else {
      // The reason must quote the rejected text, including the number too large for 64 bits.
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace quorl::nats
