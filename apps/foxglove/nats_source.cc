/*
 * Turns what a NATS reader delivers into channels, messages and losses on a Feed. Start hands the
 * reader two callbacks, then launches a thread that alternates Poll and Flush until Stop or a lost
 * connection. Both callbacks go through KeyOf, so a loss and a packet of the same robot and stream
 * land on the same key. The maps and the text buffer they use have no lock, so the callbacks must
 * not run at the same time.
 */
#include "apps/foxglove/nats_source.h"

#include <algorithm>

#include "host/json_schema.h"

namespace quorl::foxglove {

NatsSource::NatsSource(nats::ReaderConfig config, Feed* feed)
    : config_(std::move(config)), feed_(feed) {}

NatsSource::~NatsSource() { Stop(); }

bool NatsSource::Start(std::string* error) {
  nats::Reader::Callbacks on;
  on.packet = [this](std::string_view robot, const host::SessionPacket& p) {
    return OnPacket(robot, p);
  };
  on.loss = [this](std::string_view robot, const host::LossEvent& e, bool /*uplink*/) {
    if (e.lostSince == 0) return;
    feed_->Loss(KeyOf(robot, e.wire), e.lostSince, e.totals != nullptr ? e.totals->lost : e.lost);
  };
  reader_ = std::make_unique<nats::Reader>(config_, std::move(on));
  if (reader_->Start(error) != nats::Failure::kNone) {
    reader_.reset();
    return false;
  }
  feed_->SourceUp(
      "reading " +
      (config_.robots.empty() ? std::string("every robot") : std::string("the robots asked for")) +
      " from " + config_.url);
  // Cleared before the thread exists, because Run tests it first and would return at once if an
  // earlier Stop had left it set.
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void NatsSource::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // The reader goes only after the join, since Run uses it without a lock. A second Stop finds
  // neither thread nor reader and does nothing more.
  if (reader_) reader_->Stop();
  reader_.reset();
}

void NatsSource::Run() {
  while (!stop_.load()) {
    if (!reader_->Poll(100)) {
      feed_->SourceDown("the connection to " + config_.url + " was closed");
      return;
    }
    feed_->Flush();
  }
}

uint32_t NatsSource::KeyOf(std::string_view robot, uint8_t wire) {
  auto it = std::find(robots_.begin(), robots_.end(), robot);
  if (it == robots_.end()) it = robots_.insert(robots_.end(), std::string(robot));
  // An index never changes, as robots_ only grows. The second robot seen with wire 5 gets 1 * 256
  // + 5 = 261.
  return static_cast<uint32_t>(it - robots_.begin()) * 256u + wire;
}

void NatsSource::PublishChannels() {
  std::vector<ChannelSpec> specs;
  specs.reserve(channels_.size());
  for (const auto& [key, channel] : channels_) specs.push_back(channel.spec);
  feed_->SetChannels(std::move(specs));
}

bool NatsSource::OnPacket(std::string_view robot, const host::SessionPacket& p) {
  const uint8_t wire = p.packet.stream;
  const uint32_t key = KeyOf(robot, wire);
  const host::StreamInfo* info = p.info;
  Channel& c = channels_[key];
  // An empty topic marks an entry that the lookup above has just created. The described flag keeps
  // a missing description apart from one whose fields are all empty.
  const bool same = !c.spec.topic.empty() && c.described == (info != nullptr) &&
                    (info == nullptr || (c.name == info->name && c.encoding == info->encodingName &&
                                         c.layout == info->layoutText && c.units == info->units &&
                                         c.spec.pid == info->pid &&
                                         c.spec.program == info->program));
  if (!same) {
    // A stream seen for the first time, described anew or written by
    // another process: its channel.
    c.described = info != nullptr;
    c.name = info ? info->name : "";
    c.encoding = info ? info->encodingName : "";
    c.layout = info ? info->layoutText : "";
    c.units = info ? info->units : "";
    host::MessageSchema schema = host::SchemaFor(info, wire);
    c.spec = {key,
              std::string(robot) + "/" + host::TopicOf(info, wire),
              std::move(schema.name),
              std::move(schema.text),
              info ? info->pid : 0,
              info ? info->program : ""};
    // Must come before the Message call below, so that the feed has the channel's current schema
    // before data under it.
    PublishChannels();
  }
  json_.clear();
  host::AppendMessageJson(p, &json_);
  const uint64_t ns =
      p.hasUtc ? static_cast<uint64_t>(std::max<int64_t>(p.utcNs, 0)) : p.robotUs * 1000;
  feed_->Message(key, ns, json_);
  messages_.fetch_add(1, std::memory_order_relaxed);
  return !stop_.load();
}

}  // namespace quorl::foxglove
