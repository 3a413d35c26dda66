// The bridge's packet source for a fleet: the robots' telemetry read back
// from NATS JetStream (apps/nats/reader.h) instead of from one daemon, on a
// thread of its own. Every robot's streams are channels of their own, keyed
// by (robot, wire id) and named "ROBOT/<topic>", with the schema and JSON
// messages of their descriptions (host/json_schema.h); losses (the
// daemons' and the uplinks') become losses of those channels. Messages are
// stamped with the robot time on UTC, as from a daemon.
//
// Start connects (a refusal is told there, with the reader's words); the
// thread then polls until Stop. A connection lost for good is told to the
// viewers as the source going down.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/foxglove/feed.h"
#include "apps/nats/reader.h"

namespace quorl::foxglove {

class NatsSource {
 public:
  NatsSource(nats::ReaderConfig config, Feed* feed);
  NatsSource(const NatsSource&) = delete;
  NatsSource& operator=(const NatsSource&) = delete;
  ~NatsSource();

  // False with *error when the server or the stream cannot be read.
  bool Start(std::string* error);
  // Joins the thread; at most about 0.1 s.
  void Stop();

  uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }

 private:
  struct Channel {
    ChannelSpec spec;
    std::string name, encoding, layout, units;  // of the description it was made from
    bool described = false;
  };
  void Run();
  bool OnPacket(std::string_view robot, const host::SessionPacket& packet);
  uint32_t KeyOf(std::string_view robot, uint8_t wire);
  void PublishChannels();

  nats::ReaderConfig config_;
  Feed* feed_;
  std::unique_ptr<nats::Reader> reader_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> messages_{0};
  std::vector<std::string> robots_;       // robot index -> name; keys are index * 256 + wire
  std::map<uint32_t, Channel> channels_;  // by key
  std::string json_;                      // reused for every message
};

}  // namespace quorl::foxglove
