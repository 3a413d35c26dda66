/*
 * Fans one source's messages out to the viewers subscribed to them, across two threads. On the
 * source's thread Message stamps and collects, and Flush posts the batch to the io thread, where
 * Deliver matches keys to channels and channels to subscriptions. The other Feed calls post their
 * own work; channel and connection changes flush first, so earlier messages are posted ahead of
 * them. Only inFlight_ and counters_ are touched by both threads. StartTimers begins the periodic
 * time and loss reports, and Shutdown ends them.
 */
#include "apps/foxglove/hub.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <set>

#include "apps/foxglove/protocol.h"
#include "apps/foxglove/viewer.h"

namespace quorl::foxglove {

namespace asio = boost::asio;

namespace {

// Identifies this run of the bridge: a viewer that sees another sessionId
// forgets what it knew of the last one.
std::string NewSessionId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace

Hub::Hub(asio::io_context& io, HubOptions options)
    : io_(io),
      options_(std::move(options)),
      sessionId_(NewSessionId()),
      timeTimer_(io),
      lossTimer_(io) {}

Hub::~Hub() = default;

// ---- The source's thread ----

void Hub::SetChannels(std::vector<ChannelSpec> channels) {
  Flush();  // the old channels' messages go first
  asio::post(io_, [this, c = std::move(channels)]() mutable { ApplyChannels(std::move(c)); });
}

// The size includes the 8 bytes of the timestamp, so a 100-byte document counts as 108. The limit
// covers batches posted but not delivered plus the one being collected; beyond it the new message
// is dropped and the older ones are kept. messagesIn counts dropped messages too.
void Hub::Message(uint32_t key, uint64_t timestampNs, std::string_view json) {
  counters_.messagesIn.fetch_add(1, std::memory_order_relaxed);
  const size_t size = json.size() + 8;
  // Pairs with the io thread's fetch_sub once a batch is delivered; relaxed
  // is enough, the count only bounds memory.
  if (inFlight_.load(std::memory_order_relaxed) + pendingSize_ + size > options_.pendingBytes) {
    counters_.droppedInBridge.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The block is left uninitialised because the stamp and the document fill it.
  auto block = std::make_shared_for_overwrite<char[]>(size);
  PutStampedPayload(timestampNs, json, block.get());
  pending_.push_back({key, timestampNs, {std::move(block), size}});
  pendingSize_ += size;
}

// Only adds up; LossTick tells the viewers later. A loss for a key without a channel is ignored,
// and the maximum keeps the total from falling: after 10, a reported 3 leaves it at 10.
void Hub::Loss(uint32_t key, uint64_t lost, uint64_t lostTotal) {
  asio::post(io_, [this, key, lost, lostTotal] {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    it->second.lostPending += lost;
    it->second.lostTotal = std::max(it->second.lostTotal, lostTotal);
  });
}

void Hub::SourceUp(std::string what) {
  Flush();
  asio::post(io_, [this, w = std::move(what)] {
    // Silent only if no state was ever recorded. When the first attempt failed, SourceDown has
    // already told viewers of an error, so the connection is announced.
    if (!sourceDown_ && sourceText_.empty()) {
      sourceText_ = w;  // the first connection: nothing to take back
      return;
    }
    sourceDown_ = false;
    sourceText_ = w;
    Broadcast(StatusJson(StatusLevel::kInfo, w, "source"));
  });
}

void Hub::SourceDown(std::string what) {
  Flush();
  asio::post(io_, [this, w = std::move(what)] {
    // The state is kept as well as broadcast, so that Attach can tell a viewer who comes later.
    sourceDown_ = true;
    sourceText_ = w;
    Broadcast(StatusJson(StatusLevel::kError, w, "source"));
  });
}

void Hub::Flush() {
  if (pending_.empty()) return;
  // Added before the post: the io thread could otherwise subtract first and wrap the unsigned
  // count round to a huge value, which would make Message drop everything for a moment.
  inFlight_.fetch_add(pendingSize_, std::memory_order_relaxed);
  asio::post(io_, [this, batch = std::move(pending_), bytes = pendingSize_]() mutable {
    Deliver(std::move(batch), bytes);
  });
  pending_ = {};
  pending_.reserve(256);  // one allocation for most batches
  pendingSize_ = 0;
}

// ---- The io thread ----

void Hub::StartTimers() {
  // The first time tick runs at once, the first loss report only after a full interval.
  TimeTick();
  lossTimer_.expires_after(options_.lossInterval);
  lossTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) LossTick();
  });
}

// Sorts the new list into kept and added channels, and treats what remains of the old map as
// removed. If key 77 comes back with another pid, its spec differs: the old id is unadvertised and
// a fresh one advertised, though the topic is the same.
void Hub::ApplyChannels(std::vector<ChannelSpec> channels) {
  std::map<uint32_t, Channel> next;
  std::vector<uint32_t> removed;
  std::vector<uint32_t> added;  // keys
  for (ChannelSpec& spec : channels) {
    if (next.count(spec.key) != 0) continue;  // a key named twice: the first counts
    auto old = byKey_.find(spec.key);
    if (old != byKey_.end() && old->second.spec == spec) {
      // Moving the whole entry keeps the id, the advertised topic with any suffix, and the losses
      // not yet told. Erasing it leaves only vanished or changed channels in byKey_ for the
      // removal list.
      next.emplace(spec.key, std::move(old->second));
      byKey_.erase(old);
      continue;
    }
    Channel c;
    c.id = nextId_++;
    c.spec = std::move(spec);
    added.push_back(c.spec.key);
    next.emplace(c.spec.key, std::move(c));
  }
  for (auto& [key, c] : byKey_) removed.push_back(c.id);
  // Topics: the kept channels hold theirs; a new one whose topic is taken
  // is told apart by its key.
  std::set<std::string> taken;
  // Kept topics are reserved before any new one is chosen, so an advertised topic never has to
  // change. If new keys 5 and 9 both want "log", in that order, they become "log" and "log #9".
  for (auto& [key, c] : next) {
    if (std::find(added.begin(), added.end(), key) == added.end()) taken.insert(c.topic);
  }
  for (uint32_t key : added) {
    Channel& c = next[key];
    c.topic = c.spec.topic;
    if (taken.count(c.topic) != 0) c.topic += " #" + std::to_string(key);
    taken.insert(c.topic);
  }
  byKey_ = std::move(next);
  byId_.clear();
  for (auto& [key, c] : byKey_) byId_[c.id] = key;

  // Removals go out before additions, so a viewer does not see the old and new channel of one
  // topic side by side.
  if (!removed.empty()) {
    for (const auto& v : viewers_) {
      for (uint32_t id : removed) v->DropChannel(id);
    }
    Broadcast(UnadvertiseJson(removed));
  }
  if (!added.empty()) {
    std::vector<ChannelText> list;
    for (uint32_t key : added) {
      const Channel& c = byKey_[key];
      list.push_back({c.id, c.topic, c.spec.schemaName, c.spec.schema, c.spec.pid, c.spec.program});
    }
    Broadcast(AdvertiseJson(list));
  }
}

void Hub::Deliver(std::vector<Pending> batch, size_t bytes) {
  // Subtracted before the stopping check, so that the count falls even for a batch that is thrown
  // away.
  inFlight_.fetch_sub(bytes, std::memory_order_relaxed);
  if (stopping_) return;
  uint64_t frames = 0;
  for (const Pending& m : batch) {
    auto it = byKey_.find(m.key);
    if (it == byKey_.end()) continue;
    // The time only moves forward: a message stamped earlier than the latest is delivered but does
    // not turn the viewers' clock back. The first message sets it whatever its stamp.
    if (!haveTime_ || m.timestampNs > latestNs_) latestNs_ = m.timestampNs;
    haveTime_ = true;
    const uint32_t id = it->second.id;
    for (const auto& v : viewers_) {
      uint32_t sub;
      if (v->SubscriptionOf(id, &sub)) {
        v->SendMessage(sub, m.body);
        ++frames;
      }
    }
  }
  counters_.framesToViewers.fetch_add(frames, std::memory_order_relaxed);
}

void Hub::Broadcast(std::string json) {
  if (viewers_.empty()) return;
  // One copy of the text serves every viewer.
  const SharedBytes shared = SharedBytes::Copy(json);
  for (const auto& v : viewers_) v->SendText(shared);
}

SharedBytes Hub::AdvertiseAll() const {
  std::vector<ChannelText> list;
  for (const auto& [key, c] : byKey_) {
    list.push_back({c.id, c.topic, c.spec.schemaName, c.spec.schema, c.spec.pid, c.spec.program});
  }
  return SharedBytes::Copy(AdvertiseJson(list));
}

// The server's description goes first, then the channels, then an error if the source is down,
// then the time. All of this happens in one io-thread call, so no broadcast can fall in between.
void Hub::Attach(const std::shared_ptr<Viewer>& viewer) {
  if (stopping_) {
    viewer->Close();
    return;
  }
  viewers_.push_back(viewer);
  counters_.viewers.store(viewers_.size(), std::memory_order_relaxed);
  auto metadata = options_.metadata;
  viewer->SendText(SharedBytes::Copy(ServerInfoJson(options_.name, sessionId_, metadata)));
  if (!byKey_.empty()) viewer->SendText(AdvertiseAll());
  if (sourceDown_) {
    viewer->SendText(SharedBytes::Copy(StatusJson(StatusLevel::kError, sourceText_, "source")));
  }
  if (haveTime_) viewer->SendTime(latestNs_);
}

// Not finding the viewer is normal, since Shutdown empties the list before it closes them.
void Hub::Detach(Viewer* viewer) {
  auto it = std::find_if(viewers_.begin(), viewers_.end(),
                         [viewer](const std::shared_ptr<Viewer>& v) { return v.get() == viewer; });
  if (it != viewers_.end()) viewers_.erase(it);
  counters_.viewers.store(viewers_.size(), std::memory_order_relaxed);
}

void Hub::TimeTick() {
  if (stopping_) return;
  if (haveTime_) {
    for (const auto& v : viewers_) v->SendTime(latestNs_);
  }
  timeTimer_.expires_after(options_.timeInterval);
  timeTimer_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait arrives with an error and is not renewed, which ends the chain of ticks.
    if (!ec) TimeTick();
  });
}

void Hub::LossTick() {
  if (stopping_) return;
  for (auto& [key, c] : byKey_) {
    if (c.lostPending == 0) continue;
    Broadcast(StatusJson(StatusLevel::kWarning,
                         c.topic + ": " + std::to_string(c.lostPending) +
                             " messages lost before they reached the bridge (" +
                             std::to_string(c.lostTotal) + " in all)",
                         "loss:" + c.topic));
    // Cleared even when no viewer was there to be told; lostTotal still carries those losses into
    // the next report.
    c.lostPending = 0;
  }
  const uint64_t dropped = counters_.droppedInBridge.load(std::memory_order_relaxed);
  // Tells only what is new: with 5 told before and 12 now, the line says 7 dropped, 12 in all.
  if (dropped != bridgeDroppedTold_) {
    Broadcast(StatusJson(StatusLevel::kWarning,
                         std::to_string(dropped - bridgeDroppedTold_) +
                             " messages dropped in the bridge, which could not keep up "
                             "with its source (" +
                             std::to_string(dropped) + " in all)",
                         "bridge"));
    bridgeDroppedTold_ = dropped;
  }
  lossTimer_.expires_after(options_.lossInterval);
  lossTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) LossTick();
  });
}

void Hub::Shutdown() {
  // Set before the timers are cancelled, because cancelling cannot recall a handler already
  // queued; the ticks and Deliver check this flag.
  stopping_ = true;
  timeTimer_.cancel();
  lossTimer_.cancel();
  // The list is moved out first, so a Detach caused by closing a viewer cannot change the vector
  // being walked.
  auto viewers = std::move(viewers_);
  viewers_.clear();
  for (const auto& v : viewers) v->Close();
  counters_.viewers.store(0, std::memory_order_relaxed);
}

}  // namespace quorl::foxglove
