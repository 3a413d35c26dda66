/*
 * Runs one daemon connection on its own thread and turns what arrives into Feed calls. Run hands a
 * DaemonClient the session and a Link; Received pushes each read's bytes into the session, whose
 * callbacks, set in the constructor, report packets, losses and catalog changes. The optional sink
 * is told of each event before the feed. Start launches the thread, and Stop sets stop_, which
 * NextWait reads, then joins. Of the source's state only stop_ and connections_ are atomic;
 * unnamed_, recvMicros_ and json_ belong to that thread.
 */
#include "apps/foxglove/daemon_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/daemon_client.h"
#include "host/json_schema.h"

namespace quorl::foxglove {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 100;  // how soon Stop is seen

}  // namespace

// peer_ is built from the member options_, since the parameter has been moved from by then; the
// member must stay declared before peer_. The callbacks capture this, so the object has to stay at
// its address.
DaemonSource::DaemonSource(DaemonSourceOptions options, Feed* feed)
    : options_(std::move(options)),
      feed_(feed),
      peer_(options_.host + ":" + std::to_string(options_.port)),
      session_([this] {
        host::Session::Callbacks on;
        on.packet = [this](const host::SessionPacket& p) { return OnPacket(p); };
        on.loss = [this](const host::LossEvent& e) {
          if (options_.observe != nullptr) options_.observe->OnLoss(e);
          // An event with nothing newly lost reaches the sink but not the feed. The running total
          // falls back to the event's own count when there are no totals.
          if (e.lostSince != 0) {
            feed_->Loss(e.wire, e.lostSince, e.totals != nullptr ? e.totals->lost : e.lost);
          }
        };
        // The flags are cleared before publishing, or a stream just named would be listed twice
        // under one wire id: from the catalog and as unnamed.
        on.catalogChanged = [this] {
          // A stream the catalog now names is no longer an unnamed one.
          for (const host::StreamInfo& s : session_.catalog()) unnamed_[s.wire] = false;
          if (options_.observe != nullptr) options_.observe->OnCatalog(session_);
          PublishChannels();
        };
        return on;
      }()) {}

DaemonSource::~DaemonSource() { Stop(); }

// Clearing stop_ first lets a stopped source start again. The earlier thread must have been joined
// by Stop, as assigning over a joinable std::thread terminates the program.
void DaemonSource::Start() {
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
}

// The joinable check makes a second call harmless, such as the destructor's after an explicit
// Stop.
void DaemonSource::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// Builds the whole list each time, because SetChannels treats a channel left out as gone: catalog
// streams first, then the unnamed ones in order of wire id.
void DaemonSource::PublishChannels() {
  std::vector<ChannelSpec> channels;
  for (const host::StreamInfo& s : session_.catalog()) {
    host::MessageSchema schema = host::SchemaFor(&s, s.wire);
    channels.push_back({s.wire, host::TopicOf(&s, s.wire), std::move(schema.name),
                        std::move(schema.text), s.pid, s.program});
  }
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int wire = 0; wire < 256; ++wire) {
    if (!unnamed_[wire]) continue;
    const auto w = static_cast<uint8_t>(wire);
    host::MessageSchema schema = host::SchemaFor(nullptr, w);
    channels.push_back(
        {w, host::TopicOf(nullptr, w), std::move(schema.name), std::move(schema.text)});
  }
  feed_->SetChannels(std::move(channels));
}

bool DaemonSource::OnPacket(const host::SessionPacket& p) {
  if (options_.observe != nullptr) options_.observe->OnPacket(p, recvMicros_);
  const uint8_t wire = p.packet.stream;
  // The first packet of an unnamed stream publishes its channel before its message goes out, as
  // the feed ignores messages of keys it has not been given. The flag keeps later packets from
  // publishing again.
  if (p.info == nullptr && !unnamed_[wire]) {
    unnamed_[wire] = true;
    PublishChannels();
  }
  json_.clear();
  host::AppendMessageJson(p, &json_);
  // A negative UTC is raised to 0, since the cast would turn it into a huge unsigned time. Without
  // UTC, robot microseconds times 1000 give nanoseconds.
  const uint64_t ns =
      p.hasUtc ? static_cast<uint64_t>(std::max<int64_t>(p.utcNs, 0)) : p.robotUs * 1000;
  feed_->Message(wire, ns, json_);
  return true;
}

// The source's side of the daemon client: events phrased as the bridge's
// lines and the feed's up and down, bytes into the session.
class DaemonSource::Link : public host::DaemonClient::Listener {
 public:
  explicit Link(DaemonSource* s) : s_(s) {}

  int NextWait() override { return s_->stop_.load() ? -1 : kPollMs; }

  void Refused(host::DaemonClient::Refusal kind, const std::string& reason, bool) override {
    switch (kind) {
      case host::DaemonClient::Refusal::kCannotResolve: Down(reason); break;
      case host::DaemonClient::Refusal::kCannotConnect:
        Down("cannot connect to the daemon at " + s_->peer_ + ": " + reason);
        break;
      case host::DaemonClient::Refusal::kTurnedAway:
        Down("the daemon at " + s_->peer_ + " " + reason);
        break;
    }
  }

  // Session state and unnamed flags belong to one connection, so both are cleared before its first
  // bytes are read.
  bool Connected() override {
    s_->session_.Reset();
    s_->unnamed_.fill(false);
    s_->connections_.fetch_add(1, std::memory_order_relaxed);
    const std::string up = "connected to the daemon at " + s_->peer_;
    if (s_->options_.log) s_->options_.log(up);
    if (s_->options_.observe != nullptr) s_->options_.observe->OnConnect(s_->peer_);
    s_->feed_->SourceUp(up);
    return true;
  }

  // The receive time is stored before the bytes go in, because OnPacket passes it to the sink
  // while the session works through them.
  bool Received(const uint8_t* data, size_t size, uint64_t recvMicros) override {
    s_->recvMicros_ = recvMicros;
    s_->session_.Feed(data, size);
    return true;
  }

  std::string Broken() override {
    if (!s_->session_.failed()) return {};
    return "broke the wire format: " + s_->session_.error().Message();
  }

  bool Turn() override {
    if (s_->options_.observe != nullptr) s_->options_.observe->Flush();
    s_->feed_->Flush();
    return true;
  }

  void Lost(const std::string& why, bool) override {
    if (s_->options_.observe != nullptr) s_->options_.observe->OnDisconnect();
    Down("lost the daemon at " + s_->peer_ + ": " + why);
  }

  void Notice(const std::string& line) override {
    if (s_->options_.log) s_->options_.log(line);
  }

 private:
  void Down(const std::string& why) {
    if (s_->options_.log) s_->options_.log(why + "; trying again");
    s_->feed_->SourceDown(why + "; reconnecting");
  }

  DaemonSource* s_;
};

void DaemonSource::Run() {
  host::DaemonClient::Options o;
  o.host = options_.host;
  o.port = options_.port;
  o.reconnect = true;
  o.requests = options_.requests;
  o.tls = options_.tls;
  o.token = options_.token;
  host::DaemonClient client(o);
  client.Attach(&session_);
  Link link(this);
  // With reconnect on, a lost or refused connection is retried; kNoHub is the final end, so its
  // text promises no retry. The noHub callback runs on this thread and must not call Stop, which
  // would have the thread join itself.
  if (client.Run(&link) == host::DaemonClient::End::kNoHub) {
    noHub_ = client.noHubMessage();
    if (options_.log) options_.log(noHub_);
    feed_->SourceDown(noHub_);
    if (options_.noHub) options_.noHub(noHub_);
  }
}

}  // namespace quorl::foxglove
