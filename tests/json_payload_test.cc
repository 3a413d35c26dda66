// A json stream's payload from a real producer (quorl-pub --binary through
// the daemon) to every output that passes json payloads on: quorl-recv
// --jsonl and --mcap (read back by the independent Node readers) and the
// bridge (a WebSocket viewer, and its --jsonl). A payload that is not one
// valid JSON object, a NUL inside it above all, reaches each as bytes: no
// raw NUL, no line of its own, no message made of what followed the NUL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apps/foxglove/test_client.h"
#include "host/json_schema.h"
#include "tests/support/mcap_check.h"
#include "tests/support/recv_harness.h"
#include "tests/support/scratch_bus.h"

namespace quorl {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What a parser that stops at the NUL would take for {"a":1}, with the rest
// copied after it: a raw NUL, then a line {"forged":true} of its own.
const std::string kForging("{\"a\":1}\0\"\n{\"forged\":true}\n{\"x\":\"", 32);
const std::string kLast = R"({"ok": 1.0, "v": [0.0, -2]})";

std::string Base64(const std::string& bytes) {
  std::string out;
  host::AppendBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out);
  return out;
}

// Polls `cond` every 10 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// quorl-pub --binary on stream 55 "t/j" (json), its records written by the
// test through a FIFO, so that the test chooses when each packet goes.
class Pub {
 public:
  Pub(const std::string& dir, const std::string& bus) {
    const std::string fifo = dir + "/pub.fifo";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    child_ = support::Spawn({"sh", "-c",
                             std::string("exec ") + QUORL_PUB + " --bus " + bus +
                                 " --binary --encoding json --name t/j --stream-id 55 < " + fifo});
    fd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // until the shell opens it
    EXPECT_GE(fd_, 0);
  }
  ~Pub() { Close(); }
  void Write(const std::string& payload) {
    std::string record(4, '\0');
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(payload.size() >> (8 * i));
    record += payload;
    ASSERT_EQ(write(fd_, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  // End of input: quorl-pub exits.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (child_ != nullptr) {
      int status = -1;
      EXPECT_TRUE(child_->Wait(10000, &status));
      EXPECT_EQ(status, 0);
      child_.reset();
    }
  }

 private:
  std::unique_ptr<support::ChildProcess> child_;
  int fd_ = -1;
};

// Writes warm-up packets until `decoded` says one reached the output with
// its fields: the host is connected and knows the stream. Then the forging
// payload and kLast.
void WarmUpThenForge(Pub* pub, const std::function<bool()>& decoded) {
  bool ready = false;
  for (int n = 0; n < 40 && !ready; ++n) {
    pub->Write("{\"warm\": " + std::to_string(n) + "}");
    ready = WaitFor(decoded, std::chrono::seconds(1));
  }
  ASSERT_TRUE(ready) << "no warm-up packet came through decoded";
  pub->Write(kForging);
  pub->Write(kLast);
}

// A JSON lines output: every line one object, no raw NUL anywhere, no line
// made of the payload's tail. Returns the lines of stream 55.
std::vector<Json> CheckLines(const std::string& text) {
  EXPECT_EQ(text.find('\0'), std::string::npos);
  std::vector<Json> mine;
  for (const std::string& line : recv::testing::Lines(text)) {
    const Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    if (!j.is_object()) continue;
    EXPECT_FALSE(j.contains("forged")) << line;
    if (j.value("stream", -1) == 55 && j.contains("payload")) mine.push_back(j);
  }
  return mine;
}

// The forging packet's line carries its bytes and no fields; the last one
// its fields, floats as floats.
void CheckForgingAndLast(const std::vector<Json>& mine) {
  ASSERT_GE(mine.size(), 3u);
  const Json& forged = mine[mine.size() - 2];
  EXPECT_EQ(forged["payload"], Base64(kForging)) << forged;
  EXPECT_FALSE(forged.contains("fields")) << forged;
  const Json& last = mine.back();
  ASSERT_TRUE(last.contains("fields")) << last;
  EXPECT_EQ(last["fields"].dump(), R"({"ok":1.0,"v":[0.0,-2]})");
}

class JsonPayloadTest : public support::BusDaemonTest {
 protected:
  JsonPayloadTest() : BusDaemonTest("/tmp/quorl-json-payload-XXXXXX", false) {}
};

TEST_F(JsonPayloadTest, RecvJsonlAndMcapPassOnlyValidObjects) {
  recv::testing::Child recv(
      {"127.0.0.1", "--port", std::to_string(daemon_->port), "--jsonl", "--mcap", Path("j.mcap")},
      dir_);
  const auto out = [&] { return recv::testing::ReadFile(recv.out_path()); };
  ASSERT_TRUE(WaitFor(
      [&] {
        return recv::testing::ReadFile(recv.err_path()).find("connected to") != std::string::npos;
      },
      std::chrono::seconds(20)));
  Pub pub(dir_, bus_.path);
  WarmUpThenForge(&pub, [&] {
    return out().find(R"("name":"t/j",)") != std::string::npos &&
           out().find(R"("fields":{"warm":)") != std::string::npos;
  });
  ASSERT_TRUE(WaitFor([&] { return out().find(R"("fields":{"ok":1.0,)") != std::string::npos; },
                      std::chrono::seconds(20)))
      << out();
  pub.Close();
  recv.Signal(SIGINT);
  const recv::testing::Outcome run = recv.Wait();
  ASSERT_EQ(run.status, 0) << run.err;
  CheckForgingAndLast(CheckLines(run.out));

  // The file, as an independent reader sees it: the forging payload kept as
  // bytes in its own message.
  std::vector<Json> messages;
  for (const Json& m : support::McapCheck(Path("j.mcap"))) {
    if (m.value("topic", "") != "t/j") continue;
    EXPECT_FALSE(m["data"].contains("forged")) << m;
    messages.push_back(m["data"]);
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2], Json({{"_bytes", Base64(kForging)}}));
  EXPECT_EQ(messages.back(), Json::parse(kLast));
}

TEST_F(JsonPayloadTest, TheBridgeSendsViewersAndItsJsonlOnlyValidObjects) {
  auto bridge = support::Spawn({QUORL_BRIDGE, "--port", std::to_string(daemon_->port), "--ws-port",
                                "0", "--bind", "127.0.0.1", "--jsonl", Path("bridge.jsonl")});
  ASSERT_NE(bridge, nullptr);
  uint16_t port = 0;
  std::string line;
  while (port == 0 && bridge->ReadLine(20000, &line)) {
    const size_t at = line.find("listening on ws://127.0.0.1:");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(at + 28)));
  }
  ASSERT_NE(port, 0) << line;
  auto viewer = foxglove::testing::Client::Open(port);
  ASSERT_NE(viewer, nullptr);

  Pub pub(dir_, bus_.path);
  // The channel is advertised once the daemon's catalog names the stream;
  // packets go until then.
  int64_t channel = -1;
  for (int n = 0; n < 40 && channel < 0; ++n) {
    pub.Write("{\"warm\": " + std::to_string(n) + "}");
    const auto advertise = viewer->NextOp("advertise", 1000);
    if (!advertise) continue;
    for (const Json& c : (*advertise)["channels"]) {
      if (c["topic"] == "t/j") channel = c["id"].get<int64_t>();
    }
  }
  ASSERT_GE(channel, 0) << "t/j was never advertised";
  const Json subscribe = {{"op", "subscribe"},
                          {"subscriptions", {{{"id", 7}, {"channelId", channel}}}}};
  ASSERT_TRUE(viewer->Send(subscribe.dump()));

  std::vector<std::string> payloads;
  // Reads Message Data until one satisfies `done`, for at most `limit`.
  const auto readUntil = [&](const std::function<bool(const std::string&)>& done,
                             std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const auto frame = viewer->Next(500);
      if (!frame || !frame->IsMessageData()) continue;
      payloads.push_back(frame->Payload());
      if (done(payloads.back())) return true;
    }
    return false;
  };
  WarmUpThenForge(&pub, [&] {
    return readUntil([](const std::string& p) { return p.rfind("{\"warm\":", 0) == 0; },
                     std::chrono::seconds(1));
  });
  ASSERT_TRUE(readUntil([](const std::string& p) { return p.rfind("{\"ok\":", 0) == 0; },
                        std::chrono::seconds(20)));
  ASSERT_GE(payloads.size(), 3u);
  for (const std::string& p : payloads) {
    EXPECT_EQ(p.find('\0'), std::string::npos);
    EXPECT_EQ(p.find('\n'), std::string::npos);
    EXPECT_TRUE(Json::parse(p, nullptr, false).is_object()) << p;
  }
  EXPECT_EQ(payloads[payloads.size() - 2], R"({"_bytes":")" + Base64(kForging) + "\"}");
  EXPECT_EQ(payloads.back(), R"({"ok":1.0,"v":[0.0,-2]})");

  // Its --jsonl, written out as it stops (the viewer had the last packet,
  // so the bridge had read it), holds the lines quorl-recv prints.
  pub.Close();
  kill(bridge->pid(), SIGTERM);
  int status = -1;
  EXPECT_TRUE(bridge->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  CheckForgingAndLast(CheckLines(recv::testing::ReadFile(Path("bridge.jsonl"))));
}

}  // namespace
}  // namespace quorl
