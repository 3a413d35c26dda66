// The bridge's state between one packet source and any number of viewers:
// the advertised channels, who subscribed to what, the robot's latest time,
// losses waiting to be told, and the source's state.
//
// The Feed side is called from the source's thread; it only posts work to
// the io thread, where all the state lives, so the source never waits for
// a viewer. What the source hands over and the io thread has not yet taken
// is bounded (HubOptions::pendingBytes): beyond it messages are dropped in
// the bridge, counted and told, rather than slowing the source's reading.
//
// Channels. A channel keeps its id while its key's topic, schema and
// producer stay the same, across catalogs and across reconnections of the
// source, so a viewer's subscriptions survive a daemon restart while the
// producers run on. A new or changed stream, or one that another process
// now writes, gets a new id (ids are never reused): an advertised id never
// changes what it says, as viewers take a second, different advertisement
// of a topic for two channels of one topic. Topics are unique: a second channel
// with a topic already taken is advertised as "<topic> #<key>".
//
// Status lines: losses once per loss interval per channel (warning, id
// "loss:<topic>"), the source's loss (error) and return (info), both with id
// "source". A viewer that connects while the source is down is told so.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/foxglove/feed.h"
#include "apps/foxglove/viewer.h"

namespace quorl::foxglove {

struct HubOptions {
  std::string name = "quorl-bridge";
  std::vector<std::pair<std::string, std::string>> metadata;  // serverInfo's
  std::chrono::milliseconds timeInterval{200};
  std::chrono::milliseconds lossInterval{1000};
  size_t pendingBytes = 64 << 20;
};

// Counts over the hub's life; readable from any thread.
struct HubCounters {
  std::atomic<uint64_t> messagesIn{0};        // given by the source
  std::atomic<uint64_t> droppedInBridge{0};   // beyond pendingBytes
  std::atomic<uint64_t> framesToViewers{0};   // Message Data frames queued to viewers
  std::atomic<uint64_t> viewers{0};           // connected now
};

class Hub : public Feed {
 public:
  Hub(boost::asio::io_context& io, HubOptions options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() override;

  // Feed: from the source's thread.
  void SetChannels(std::vector<ChannelSpec> channels) override;
  void Message(uint32_t key, uint64_t timestampNs, std::string_view json) override;
  void Loss(uint32_t key, uint64_t lost, uint64_t lostTotal) override;
  void SourceUp(std::string what) override;
  void SourceDown(std::string what) override;
  void Flush() override;

  // From here on: the io thread only.
  void StartTimers();
  void Attach(const std::shared_ptr<Viewer>& viewer);
  void Detach(Viewer* viewer);
  bool HasChannel(uint32_t channelId) const { return byId_.count(channelId) != 0; }
  // Closes every viewer and stops the timers.
  void Shutdown();

  const HubCounters& counters() const { return counters_; }

 private:
  struct Channel {
    uint32_t id = 0;
    ChannelSpec spec;
    std::string topic;  // as advertised
    uint64_t lostPending = 0, lostTotal = 0;
  };
  struct Pending {
    uint32_t key;
    uint64_t timestampNs;
    SharedBytes body;  // timestamp and payload
  };

  void ApplyChannels(std::vector<ChannelSpec> channels);
  void Deliver(std::vector<Pending> batch, size_t bytes);
  void Broadcast(std::string json);
  SharedBytes AdvertiseAll() const;
  void TimeTick();
  void LossTick();

  boost::asio::io_context& io_;
  HubOptions options_;
  std::string sessionId_;
  HubCounters counters_;

  // Source thread.
  std::vector<Pending> pending_;
  size_t pendingSize_ = 0;
  std::atomic<size_t> inFlight_{0};  // bytes posted, not yet delivered

  // io thread.
  std::map<uint32_t, Channel> byKey_;
  std::unordered_map<uint32_t, uint32_t> byId_;  // channel id -> key
  uint32_t nextId_ = 1;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  bool haveTime_ = false;
  uint64_t latestNs_ = 0;
  bool sourceDown_ = false;
  std::string sourceText_;
  uint64_t bridgeDroppedTold_ = 0;
  boost::asio::steady_timer timeTimer_, lossTimer_;
  bool stopping_ = false;
};

}  // namespace quorl::foxglove
