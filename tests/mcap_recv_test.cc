// quorl-recv --mcap against the real daemon and its demo, read back by the
// independent Node readers: the file holds what --jsonl showed in the same
// run, a recording converts to the same messages, and a receiver killed
// mid-run leaves a file whose every whole chunk can be read.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mcap_check.h"
#include "tests/support/recv_harness.h"
#include "tests/support/scratch_bus.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using recv::testing::Child;
using recv::testing::Outcome;

// Microseconds since the Unix epoch of "2026-12-23T16:01:10.123456Z".
int64_t Rfc3339Micros(const std::string& text) {
  std::tm tm{};
  int micros = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
            7)
      << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return int64_t{timegm(&tm)} * 1'000'000 + micros;
}

std::string Unbase64(const std::string& text) {
  const std::vector<uint8_t> bytes = recv::testing::FromBase64(text);
  return std::string(bytes.begin(), bytes.end());
}

// A message for a failure line: frames hold thousands of numbers.
std::string Short(const Json& j) { return j.dump().substr(0, 300); }

// The MCAP message that each packet line of --jsonl must have become, by
// topic and sequence. Sequences: a demo struct stream's counter field, the
// text stream's count of packets.
std::map<std::string, Json> Expected(const std::string& jsonl, std::map<std::string, int>* counts) {
  std::map<std::string, Json> want;
  for (const std::string& text : recv::testing::Lines(jsonl)) {
    Json line = Json::parse(text);
    if (!line.contains("sender")) continue;  // a loss line
    EXPECT_TRUE(line["name"].is_string()) << text;
    const std::string topic = line["name"];
    const int n = ++(*counts)[topic];
    Json m = {{"topic", topic}, {"log_time", std::to_string(Rfc3339Micros(line["t_recv"]) * 1000)}};
    // The JSON line has UTC to the microsecond; the file to the nanosecond.
    m["publish_us"] = Rfc3339Micros(line["t_utc"]);
    if (line.contains("fields")) {
      m["sequence"] = line["fields"]["counter"];
      m["data"] = std::move(line["fields"]);
    } else {
      std::string message = Unbase64(line["payload"]);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      m["sequence"] = n;
      m["data"] = {{"message", message}, {"name", topic}, {"level", 2}, {"file", ""}, {"line", 0}};
    }
    const std::string key = topic + "#" + m["sequence"].dump();
    want[key] = std::move(m);
  }
  return want;
}

// The file's messages in the same form.
std::map<std::string, Json> Got(std::vector<Json> lines) {
  std::map<std::string, Json> got;
  for (Json& l : lines) {
    if (!l.contains("topic")) continue;
    Json m = {{"topic", l["topic"]}, {"log_time", l["log_time"]}, {"sequence", l["sequence"]}};
    const int64_t publish_ns = std::stoll(l["publish_time"].get<std::string>());
    m["publish_us"] = publish_ns / 1000;
    m["data"] = std::move(l["data"]);
    if (l["schema"] == "foxglove.Log") {
      EXPECT_EQ(m["data"]["timestamp"]["sec"].get<int64_t>() * 1'000'000'000 +
                    m["data"]["timestamp"]["nsec"].get<int64_t>(),
                publish_ns);
      m["data"].erase("timestamp");
    }
    const std::string key = m["topic"].get<std::string>() + "#" + m["sequence"].dump();
    EXPECT_EQ(got.count(key), 0u) << "twice: " << key;
    got[key] = std::move(m);
  }
  return got;
}

class McapRecvTest : public support::BusDaemonTest {
 protected:
  McapRecvTest() : BusDaemonTest("/tmp/quorl-mcap-recv-XXXXXX", true) {}
  std::vector<std::string> Live(std::vector<std::string> args) const {
    args.insert(args.begin(), {"127.0.0.1", "--port", std::to_string(daemon_->port)});
    return args;
  }
};

TEST_F(McapRecvTest, TheFileHoldsWhatJsonlShowedAndARecordingConvertsToTheSame) {
  const Outcome live = Child(Live({"--jsonl", "--mcap", Path("live.mcap"), "--record",
                                   Path("live.qrec"), "--duration", "2"}),
                             dir_)
                           .Wait();
  ASSERT_EQ(live.status, 0) << live.err;
  std::map<std::string, int> counts;
  const std::map<std::string, Json> want = Expected(live.out, &counts);
  ASSERT_EQ(counts.size(), 5u) << "every demo stream";
  ASSERT_GT(counts["demo/frames"], 20);

  std::vector<Json> lines = support::McapCheck(Path("live.mcap"));
  ASSERT_FALSE(lines.empty());
  const Json summary = lines.back()["summary"];
  const std::map<std::string, Json> got = Got(std::move(lines));
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [key, m] : want) {
    ASSERT_EQ(got.count(key), 1u) << key;
    EXPECT_TRUE(got.at(key) == m) << key << "\n got " << Short(got.at(key)) << "\nwant " << Short(m);
  }

  EXPECT_EQ(summary["channel_message_counts"], Json(counts));
  EXPECT_EQ(summary["compression"], Json::array({"zstd"}));
  EXPECT_GE(summary["chunks"], 2);
  EXPECT_EQ(summary["library"].get<std::string>().rfind("quorl-recv ", 0), 0u) << summary["library"];
  const Json& meta = summary["metadata"]["quorl"];
  EXPECT_EQ(Json::parse(meta["catalog"].get<std::string>()).size(), 5u);
  EXPECT_EQ(meta["not_in_file"], "0");
  for (const Json& s : Json::parse(meta["loss"].get<std::string>())) {
    EXPECT_EQ(s["received"], counts[s["name"]]) << s;
    EXPECT_EQ(s["not_in_file"], 0) << s;
  }
  for (const auto& [topic, schema] : summary["channel_schemas"].items()) {
    EXPECT_EQ(schema["message_encoding"], "json") << topic;
    EXPECT_EQ(schema["encoding"], "jsonschema") << topic;
  }

  // The recording converted: the same messages; the receive times are the
  // replay's (the connection's start plus robot time), as its --jsonl says.
  const Outcome replay =
      Child({"--replay", Path("live.qrec"), "--jsonl", "--mcap", Path("replay.mcap")}, dir_).Wait();
  ASSERT_EQ(replay.status, 0) << replay.err;
  std::map<std::string, int> replayCounts;
  const std::map<std::string, Json> replayWant = Expected(replay.out, &replayCounts);
  EXPECT_EQ(replayCounts, counts);
  const std::map<std::string, Json> replayGot = Got(support::McapCheck(Path("replay.mcap")));
  ASSERT_EQ(replayGot.size(), got.size());
  for (const auto& [key, m] : replayGot) {
    EXPECT_TRUE(m == replayWant.at(key)) << key << "\n got " << Short(m) << "\nwant " << Short(replayWant.at(key));
    const Json& b = got.at(key);
    bool same = true;
    for (const char* k : {"topic", "sequence", "publish_us", "data"}) same = same && m[k] == b[k];
    EXPECT_TRUE(same) << key << "\nreplay " << Short(m) << "\n  live " << Short(b);
  }
}

// Where each whole chunk record of a file cut short ends.
std::vector<uint64_t> ChunkEnds(const std::string& bytes) {
  std::vector<uint64_t> ends;
  size_t at = 8;  // the magic
  while (at + 9 <= bytes.size()) {
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= uint64_t{static_cast<uint8_t>(bytes[at + 1 + i])} << (8 * i);
    if (length > bytes.size() - at - 9) break;
    at += 9 + length;
    if (bytes[at - 9 - length] == 0x06) ends.push_back(at);
  }
  return ends;
}

TEST_F(McapRecvTest, AReceiverKilledMidRunLeavesEveryWholeChunkReadable) {
  const std::string path = Path("killed.mcap");
  Child recv(Live({"--quiet", "--mcap", path}), dir_);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  recv.Signal(SIGKILL);
  EXPECT_EQ(recv.Wait().status, 128 + SIGKILL);

  const std::string bytes = recv::testing::ReadFile(path);
  const std::vector<uint64_t> ends = ChunkEnds(bytes);
  ASSERT_GE(ends.size(), 2u) << "chunks are written at least once a second";
  const std::vector<std::string> fullText = support::McapCheckLines(path, /*scan=*/true);
  std::vector<Json> full;
  for (const std::string& line : fullText) full.push_back(Json::parse(line));
  ASSERT_GT(full.size(), 1u);
  EXPECT_EQ(full.back()["scan"]["chunks"], ends.size());
  EXPECT_EQ(full.back()["scan"]["complete"], false);
  // Nothing is skipped or repeated within a stream.
  std::map<std::string, int64_t> last;
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    const std::string topic = full[i]["topic"];
    const int64_t seq = full[i]["sequence"];
    if (last.count(topic)) {
      EXPECT_EQ(seq, last[topic] + 1) << topic;
    }
    last[topic] = seq;
  }

  // Cut inside the first chunks, and at a chunk's very end: a scan yields
  // exactly the messages of the chunks before the cut.
  const std::vector<uint64_t> cuts = {ends[0] - 1, ends[0], ends[0] + 100, ends[1] - 7, ends[1]};
  for (uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string cutPath = Path("cut.mcap");
    std::ofstream(cutPath, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    const size_t whole = static_cast<size_t>(
        std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
    // Lines compared as text: the same reader prints the same message alike.
    std::vector<std::string> want;
    for (size_t i = 0; i + 1 < full.size() && full[i]["chunk"] < whole; ++i) {
      want.push_back(fullText[i]);
    }
    std::vector<std::string> got = support::McapCheckLines(cutPath, /*scan=*/true);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Json::parse(got.back())["scan"]["chunks"], whole);
    got.pop_back();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the messages of the chunks before the cut differ";
  }
}

}  // namespace
}  // namespace quorl
