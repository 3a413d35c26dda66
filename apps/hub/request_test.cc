/*
 * Checks how one line from a client becomes a Request, and how its Selection then answers for a
 * stream's name and id. The tests parse JSON text with ParseRequest, then read the fields or ask
 * Selects, MaxHz, Priority and MaxAgeUs. Several tests hand the same Request to one parse after
 * another, so they also rely on a successful parse leaving nothing of the earlier request behind.
 * Refused lines follow the opposite rule: the error gives a reason and the Request keeps its old
 * values.
 */
#include "apps/hub/request.h"

#include <gtest/gtest.h>

namespace quorl::hub {
namespace {

TEST(HubRequest, StreamsAndSinceAreRead) {
  Request r;
  std::string error;
  ASSERT_TRUE(ParseRequest(R"({"streams": ["imu/*", "demo/log", 20], "since": "30s"})", &r, &error))
      << error;
  EXPECT_TRUE(r.hasStreams);
  EXPECT_TRUE(r.hasSince);
  EXPECT_TRUE(r.sinceIsAge);
  EXPECT_EQ(r.sinceUs, 30'000'000u);
  EXPECT_TRUE(r.streams.Selects("imu/accel", 5));
  EXPECT_FALSE(r.streams.Selects("imu/accel/x", 5));  // '*' stays within one part
  EXPECT_TRUE(r.streams.Selects("demo/log", 1));
  EXPECT_FALSE(r.streams.Selects("demo/logs", 1));
  // The id alone selects here: an empty name matches neither pattern, but 20 is in the list.
  EXPECT_TRUE(r.streams.Selects("", 20));
  EXPECT_FALSE(r.streams.Selects("other", 21));

  ASSERT_TRUE(ParseRequest(R"({"since": 123456789012})", &r, &error)) << error;
  EXPECT_FALSE(r.sinceIsAge);
  // The value needs more than 32 bits, so a narrower conversion on the way would show here.
  EXPECT_EQ(r.sinceUs, 123456789012u);
  // The first parse set hasStreams on this same Request; a parse that only added fields would
  // leave it true.
  EXPECT_FALSE(r.hasStreams);

  ASSERT_TRUE(ParseRequest(R"({"ping": 1798000000.25})", &r, &error)) << error;
  EXPECT_TRUE(r.hasPing);
  EXPECT_EQ(r.ping, "1798000000.25");  // echoed as it came

  ASSERT_TRUE(ParseRequest(R"({"trigger": "bump.1_x-y", "post": "2s"})", &r, &error)) << error;
  EXPECT_EQ(r.trigger, "bump.1_x-y");
  EXPECT_EQ(r.preUs, 30'000'000u);  // the default
  EXPECT_EQ(r.postUs, 2'000'000u);

  // An empty list is still a selection. It has to turn off the default `all`, or a client asking
  // for nothing would get everything.
  ASSERT_TRUE(ParseRequest(R"({"streams": []})", &r, &error));
  EXPECT_FALSE(r.streams.Selects("anything", 1));
  EXPECT_FALSE(r.compress);

  ASSERT_TRUE(ParseRequest(R"({"compress": "zstd", "streams": ["demo/*"]})", &r, &error)) << error;
  EXPECT_TRUE(r.compress);
  EXPECT_TRUE(r.hasStreams);
}

TEST(HubRequest, StreamsAsAnObjectSelectAndCapTheirRates) {
  Request r;
  std::string error;
  ASSERT_TRUE(ParseRequest(R"({"streams": {"demo/frames": {"max_hz": 2}, "imu/*": {"max_hz": 50},
                                           "imu/accel": {"max_hz": 100}, "demo/log": {},
                                           "20": {"max_hz": 0.5}}})",
                           &r, &error))
      << error;
  ASSERT_TRUE(r.hasStreams);
  // The same Selection is asked about selected and unselected streams, so that name, glob and id
  // keys are seen working side by side.
  const struct {
    const char* name;
    int64_t id;
    bool selected;
    // An unselected stream also reports 0, so a cap of 0 says nothing about selection; Selects has
    // to be asked for that.
    double hz;  // 0: no cap
  } cases[] = {
      {"demo/frames", 30, true, 2},
      {"imu/gyro", 5, true, 50},
      {"imu/accel", 6, true, 50},  // the lowest of the keys that select it
      {"demo/log", 10, true, 0},
      {"", 20, true, 0.5},  // a key of digits is an id
      {"demo/records", 20, true, 0.5},
      {"imu/accel/x", 7, false, 0},
      {"20", 21, false, 0},  // "20" is an id, not a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.streams.Selects(c.name, c.id), c.selected);
    // Exact comparison of doubles works because 2, 50 and 0.5 have exact binary forms and a cap is
    // handed back as it was read.
    EXPECT_EQ(r.streams.MaxHz(c.name, c.id), c.hz);
  }
  // The list form caps nothing; an empty object selects nothing.
  ASSERT_TRUE(ParseRequest(R"({"streams": ["demo/*"]})", &r, &error)) << error;
  // A list leaves patternHz empty, so a pattern can match without having a cap at its index.
  EXPECT_EQ(r.streams.MaxHz("demo/frames", 30), 0);
  ASSERT_TRUE(ParseRequest(R"({"streams": {}})", &r, &error)) << error;
  EXPECT_FALSE(r.streams.Selects("demo/frames", 30));
  // "**" keeps every stream, named or not, and caps them at its own rate
  // when it has one (the lowest cap still wins).
  ASSERT_TRUE(ParseRequest(R"({"streams": {"**": {}, "demo/frames": {"max_hz": 2}}})", &r, &error))
      << error;
  // As a glob, "**" would stop at a '/'; as the special key it also takes names of several parts
  // and, below, an empty name.
  EXPECT_TRUE(r.streams.Selects("imu/accel/x", 7));
  EXPECT_TRUE(r.streams.Selects("", 99));
  // The uncapped "**" selects this stream too. Its 0 means no cap and must be left out of the
  // minimum, or min(0, 2) would lift the cap of 2.
  EXPECT_EQ(r.streams.MaxHz("demo/frames", 30), 2);
  EXPECT_EQ(r.streams.MaxHz("demo/log", 10), 0);
  ASSERT_TRUE(ParseRequest(R"({"streams": {"**": {"max_hz": 10}, "demo/frames": {"max_hz": 2}}})",
                           &r, &error))
      << error;
  // Both keys have a cap here: min(10, 2) = 2, while streams that only "**" selects get 10.
  EXPECT_EQ(r.streams.MaxHz("demo/frames", 30), 2);
  EXPECT_EQ(r.streams.MaxHz("demo/log", 10), 10);
  EXPECT_EQ(r.streams.MaxHz("", 99), 10);
}

TEST(HubRequest, BudgetOptionsAreReadWithTheirDefaults) {
  Request r;
  std::string error;
  ASSERT_TRUE(ParseRequest(R"({"max_kbps": 2000, "streams": {
                               "demo/frames": {"max_hz": 2, "priority": -5, "max_age_ms": 300},
                               "demo/*": {"priority": 3, "max_age_ms": 1000},
                               "20": {"priority": 7}, "imu/*": {}}})",
                           &r, &error))
      << error;
  EXPECT_TRUE(r.hasMaxKbps);
  EXPECT_EQ(r.maxKbps, 2000u);
  const struct {
    const char* name;
    int64_t id;
    int priority;
    // Options come in milliseconds and are kept in microseconds: max_age_ms 300 becomes 300'000. 0
    // reports that no limit was given, not the protocol's default of 1000 ms.
    uint64_t ageUs;  // 0: none given
  } cases[] = {
      {"demo/frames", 30, 3, 300'000},  // the highest priority, the lowest age limit
      {"demo/log", 10, 3, 1'000'000},
      {"", 20, 7, 0},
      {"imu/gyro", 5, 0, 0},  // the defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.streams.Priority(c.name, c.id), c.priority);
    EXPECT_EQ(r.streams.MaxAgeUs(c.name, c.id), c.ageUs);
  }
  EXPECT_EQ(r.streams.MaxHz("demo/frames", 30), 2);
  // "**" gives its options to every stream; a key's own still count.
  ASSERT_TRUE(ParseRequest(R"({"streams": {"**": {"priority": -1, "max_age_ms": 50},
                                           "demo/log": {"priority": 2}}})",
                           &r, &error))
      << error;
  // The budget of the parse before must not show up in a request that does not mention max_kbps.
  EXPECT_FALSE(r.hasMaxKbps);
  EXPECT_EQ(r.streams.Priority("demo/log", 10), 2);
  // A negative priority must survive as the highest one given. That is why "none given" is
  // kNoPriority (-1001) and not 0: max(0, -1) would lose the -1.
  EXPECT_EQ(r.streams.Priority("x", 99), -1);
  // The key "demo/log" gives no age limit, so the 50 ms of "**" apply; its missing limit must not
  // count as the lowest.
  EXPECT_EQ(r.streams.MaxAgeUs("demo/log", 10), 50'000u);
  // 0 ends a budget; the list form gives no options.
  ASSERT_TRUE(ParseRequest(R"({"max_kbps": 0, "streams": ["demo/*"]})", &r, &error)) << error;
  // The flag separates a request that ends the budget from one that leaves it alone, since maxKbps
  // is 0 in both.
  EXPECT_TRUE(r.hasMaxKbps);
  EXPECT_EQ(r.maxKbps, 0u);
  EXPECT_EQ(r.streams.Priority("demo/log", 10), 0);
  EXPECT_EQ(r.streams.MaxAgeUs("demo/log", 10), 0u);
}

TEST(HubRequest, AgesInEveryUnit) {
  struct {
    const char* text;
    uint64_t us;
  } good[] = {{"100us", 100}, {"5ms", 5000}, {"30s", 30'000'000}, {"2m", 120'000'000}, {"0s", 0}};
  for (const auto& g : good) {
    // Starts at 1, so the "0s" case passes only if ParseAge really stores the 0.
    uint64_t us = 1;
    EXPECT_TRUE(ParseAge(g.text, &us)) << g.text;
    EXPECT_EQ(us, g.us) << g.text;
  }
  // The last two overflow in different places: 99999999999999999999 does not fit in 64 bits at
  // all, while 999999999999999999 fits and overflows only when multiplied by the 60'000'000 us of
  // a minute.
  for (const char* bad : {"", "s", "30", "30x", "-5s", "1.5s", "30 s", "99999999999999999999s",
                          "999999999999999999m"}) {
    uint64_t us = 0;
    EXPECT_FALSE(ParseAge(bad, &us)) << bad;
  }
}

TEST(HubRequest, BadRequestsAreRefusedWithAReason) {
  // Many numbers sit just outside a limit: 4294967296 is 2^32, one more than a 32-bit id can hold,
  // and 10000001, 1001 and 3600001 each pass their maximum by one.
  struct {
    const char* line;
    const char* reason;  // a part of the error
  } bad[] = {
      {"", "one JSON object"},
      {"streams", "one JSON object"},
      {"[1,2]", "one JSON object"},
      {R"({"streams": ["a"])", "one JSON object"},
      {"{}", "streams, since, trigger or ping"},
      {R"({"trigger": ""})", "not a name"},
      {R"({"trigger": "../etc"})", "not a name"},
      {R"({"trigger": ".."})", "not a name"},
      {R"({"trigger": 5})", "not a name"},
      {R"({"trigger": "t", "pre": 30})", "pre: 30 is not an age"},
      {R"({"trigger": "t", "post": "soon"})", "post: \"soon\" is not an age"},
      {R"({"pre": "5s"})", "belong to a trigger"},
      {R"({"ping": "now"})", "ping: \"now\" is not a number"},
      {R"({"ping": [1]})", "not a number"},
      {R"({"stream": ["a"]})", "unknown request key \"stream\""},
      {R"({"streams": "imu/*"})", "not a list"},
      {R"({"streams": [true]})", "neither a name"},
      {R"({"streams": [-1]})", "neither a name"},
      {R"({"streams": [4294967296]})", "neither a name"},
      {R"({"streams": [""]})", "1 to 255"},
      {R"({"since": "3x"})", "not an age"},
      {R"({"since": -5})", "neither an age"},
      {R"({"since": 1.5})", "neither an age"},
      {R"({"since": null})", "neither an age"},
      {R"({"streams": ["a"], "since": "later"})", "not an age"},
      {R"({"streams": {"a": 2}})", "options of \"a\" are not an object"},
      {R"({"streams": {"a": {"max_hz": 0}}})", "max_hz of \"a\" is not a number above 0"},
      {R"({"streams": {"a": {"max_hz": -3}}})", "not a number above 0"},
      {R"({"streams": {"a": {"max_hz": "2"}}})", "not a number above 0"},
      {R"({"streams": {"a": {"max_hz": 1e7}}})", "at most 1000000"},
      {R"({"streams": {"a": {"max_rate": 2}}})", "unknown option \"max_rate\" of \"a\""},
      {R"({"streams": {"": {}}})", "1 to 255"},
      {R"({"streams": {"4294967296": {}}})", "neither a name"},
      {R"({"compress": "gzip"})", "compress: \"gzip\" is not a method"},
      {R"({"compress": "none"})", "compress: \"none\" is not a method"},
      {R"({"compress": true})", "compress: true is not a method"},
      {R"({"max_kbps": -1})", "max_kbps: -1 is not an integer from 0"},
      {R"({"max_kbps": 1.5})", "max_kbps: 1.5 is not an integer"},
      {R"({"max_kbps": "2000"})", "not an integer"},
      {R"({"max_kbps": 10000001})", "to 10000000"},
      {R"({"max_kbps": 18446744073709551615})", "not an integer"},
      {R"({"max_kbps": 100, "since": "x"})", "not an age"},
      {R"({"streams": {"a": {"priority": 1001}}})", "priority of \"a\" is not an integer"},
      {R"({"streams": {"a": {"priority": -1001}}})", "from -1000 to 1000"},
      {R"({"streams": {"a": {"priority": 0.5}}})", "not an integer"},
      {R"({"streams": {"a": {"max_age_ms": 0}}})", "max_age_ms of \"a\" is not an integer"},
      {R"({"streams": {"a": {"max_age_ms": 3600001}}})", "from 1 to 3600000"},
      {R"({"streams": {"a": {"max_age_ms": -5}}})", "not an integer"},
      {R"({"streams": {"a": {"max_age_ms": "1s"}}})", "not an integer"},
  };
  for (const auto& b : bad) {
    Request r;
    // 77 differs from the default 0, so both a stored value and a reset to defaults would be
    // noticed. The line with max_kbps 100 and a bad since needs this: its valid part must not be
    // stored before the rest is checked.
    r.sinceUs = 77;
    r.maxKbps = 77;
    std::string error;
    EXPECT_FALSE(ParseRequest(b.line, &r, &error)) << b.line;
    // Only a part of the text is compared, so the wording around it may change; changing the part
    // itself means changing the table.
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.line << " -> " << error;
    EXPECT_EQ(r.sinceUs, 77u) << b.line;  // nothing changed
    EXPECT_EQ(r.maxKbps, 77u) << b.line;
  }
  std::string many = R"({"streams": [)";
  // `<=` makes 257 entries, one over the limit. They all repeat id 1, so duplicates count towards
  // it as well.
  for (size_t i = 0; i <= kMaxPatterns; ++i) many += (i ? ",1" : "1");
  Request r;
  std::string error;
  EXPECT_FALSE(ParseRequest(many + "]}", &r, &error));
  std::string object = R"({"streams": {)";
  // The keys 0 to 256 are distinct, because repeated keys in one JSON object might be merged and
  // stay under the limit.
  for (size_t i = 0; i <= kMaxPatterns; ++i) object += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  EXPECT_FALSE(ParseRequest(object + "}}", &r, &error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

}  // namespace
}  // namespace quorl::hub
