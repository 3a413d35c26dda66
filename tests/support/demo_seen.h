// For tests of the tools that pass the demo on (quorl-recv --jsonl, the
// bridge's --jsonl, the uplink into JetStream): every demo stream's counters
// as a client saw them, read back from JSON lines or from JetStream, and the
// check that each arrived intact and in order, a gap only what its loss
// records count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/nats/reader.h"
#include "demo/demo_payload.h"
#include "tests/support/counter_gaps.h"
#include "tests/support/nats_fixture.h"

namespace quorl::support {

inline const std::set<uint8_t> kDemoStreams = {10, 11, 20, 21, 30};

// One stream as a client saw it: its counters in arrival order, payloads
// that were not the demo's, and the losses its records counted.
struct Seen {
  std::vector<uint32_t> counters;
  uint64_t corrupt = 0, lost = 0, uplinkLost = 0;
};

inline void ExpectWhole(const std::map<uint8_t, Seen>& streams, const std::string& who) {
  for (uint8_t wire : kDemoStreams) {
    ASSERT_EQ(streams.count(wire), 1u) << who << " stream " << int{wire};
    const Seen& s = streams.at(wire);
    const auto [dups, gaps] = testing::DuplicatesAndGaps(s.counters);
    EXPECT_GT(s.counters.size(), 10u) << who << " " << int{wire};
    EXPECT_EQ(s.corrupt, 0u) << who << " " << int{wire};
    EXPECT_EQ(dups, 0u) << who << " " << int{wire};
    EXPECT_EQ(s.uplinkLost, 0u) << who << " " << int{wire};
    EXPECT_EQ(gaps, s.lost) << who << " " << int{wire};
  }
}

inline std::vector<uint8_t> Base64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;  // '=' padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// quorl-recv's JSON lines: packets and loss lines, per stream.
inline std::map<uint8_t, Seen> FromJsonl(const std::string& text) {
  std::map<uint8_t, Seen> streams;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("stream")) continue;
    Seen& s = streams[j["stream"].get<uint8_t>()];
    if (j.contains("lost")) {
      s.lost += j["lost"].get<uint64_t>();
      continue;
    }
    const std::vector<uint8_t> payload = Base64(j["payload"].get<std::string>());
    uint32_t counter = 0;
    if (demo::CheckPayload(j["stream"].get<uint8_t>(), payload.data(), payload.size(), &counter)) {
      s.counters.push_back(counter);
    } else {
      ++s.corrupt;
    }
  }
  return streams;
}

// Everything the server stores, read back through JetStream: `expect`
// messages, per robot.
inline std::map<std::string, std::map<uint8_t, Seen>> FromJetStream(const std::string& url,
                                                             uint64_t expect) {
  std::map<std::string, std::map<uint8_t, Seen>> robots;
  nats::ReaderConfig config;
  config.url = url;
  config.hasSince = true;
  config.sinceNs = 1'000'000'000;  // 1970: everything
  nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const host::SessionPacket& p) {
    Seen& s = robots[std::string(robot)][p.packet.stream];
    uint32_t counter = 0;
    if (demo::CheckPayload(p.packet.stream, p.packet.payload, p.packet.size, &counter)) {
      s.counters.push_back(counter);
    } else {
      ++s.corrupt;
    }
    return true;
  };
  on.loss = [&](std::string_view robot, const host::LossEvent& e, bool uplink) {
    Seen& s = robots[std::string(robot)][e.wire];
    (uplink ? s.uplinkLost : s.lost) += e.lostSince;
  };
  nats::Reader reader(config, std::move(on));
  std::string error;
  EXPECT_EQ(reader.Start(&error), nats::Failure::kNone) << error;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reader.messages() < expect && std::chrono::steady_clock::now() < until) reader.Poll(100);
  EXPECT_EQ(reader.messages(), expect) << "messages read back, of those stored";
  return robots;
}

inline uint64_t StoredMessages(const NatsServer& server) {
  const auto j = nlohmann::json::parse(server.Jsz(), nullptr, false);
  return j.is_object() && j.contains("messages") ? j["messages"].get<uint64_t>() : 0;
}

}  // namespace quorl::support
