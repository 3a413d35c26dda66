#include "apps/foxglove/daemon_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/daemon_link.h"
#include "host/json_schema.h"

namespace quorl::foxglove {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 100;  // how soon Stop is seen
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
constexpr size_t kReadSize = 64 * 1024;

using host::WallMicros;

}  // namespace

DaemonSource::DaemonSource(DaemonSourceOptions options, Feed* feed)
    : options_(std::move(options)),
      feed_(feed),
      peer_(options_.host + ":" + std::to_string(options_.port)),
      session_([this] {
        host::Session::Callbacks on;
        on.packet = [this](const host::SessionPacket& p) { return OnPacket(p); };
        on.loss = [this](const host::LossEvent& e) {
          if (options_.observeLoss) options_.observeLoss(e);
          if (e.lostSince != 0) {
            feed_->Loss(e.wire, e.lostSince, e.totals != nullptr ? e.totals->lost : e.lost);
          }
        };
        on.catalogChanged = [this] {
          // A stream the catalog now names is no longer an unnamed one.
          for (const host::StreamInfo& s : session_.catalog()) unnamed_[s.wire] = false;
          PublishChannels();
        };
        return on;
      }()) {}

DaemonSource::~DaemonSource() { Stop(); }

void DaemonSource::Start() {
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void DaemonSource::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void DaemonSource::PublishChannels() {
  std::vector<ChannelSpec> channels;
  for (const host::StreamInfo& s : session_.catalog()) {
    host::MessageSchema schema = host::SchemaFor(&s, s.wire);
    channels.push_back(
        {s.wire, host::TopicOf(&s, s.wire), std::move(schema.name), std::move(schema.text)});
  }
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
  if (options_.observePacket) options_.observePacket(p, recvMicros_);
  const uint8_t wire = p.packet.stream;
  if (p.info == nullptr && !unnamed_[wire]) {
    unnamed_[wire] = true;
    PublishChannels();
  }
  json_.clear();
  host::AppendMessageJson(p, &json_);
  const uint64_t ns =
      p.hasUtc ? static_cast<uint64_t>(std::max<int64_t>(p.utcNs, 0)) : p.robotUs * 1000;
  feed_->Message(wire, ns, json_);
  return true;
}

int DaemonSource::Connect(std::string* error) {
  int err = 0;
  const int fd = host::ConnectToDaemon(
      options_.host, options_.port, kConnectTimeout, [this] { return stop_.load() ? -1 : kPollMs; },
      &err, error);
  if (fd < 0 && error->empty()) {
    *error = "cannot connect to the daemon at " + peer_ + ": " + host::ConnectFailure(err);
  }
  return fd;
}

bool DaemonSource::Receive(int fd, std::string* why, bool* spoke) {
  static thread_local uint8_t buffer[kReadSize];
  uint64_t bytes = 0;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n < 0) {
        *why = std::string("broke: ") + std::strerror(errno);
      } else if (bytes == 0) {
        *why = host::kTurnedAway;
      } else {
        *why = "closed by the daemon";
      }
      return false;
    }
    if (bytes == 0) {
      // Connected only once the daemon speaks: one that serves another host
      // accepts and closes at once.
      *spoke = true;
      const std::string up = "connected to the daemon at " + peer_;
      if (options_.log) options_.log(up);
      feed_->SourceUp(up);
    }
    bytes += static_cast<uint64_t>(n);
    recvMicros_ = WallMicros();
    session_.Feed(buffer, static_cast<size_t>(n));
    feed_->Flush();
    if (session_.failed()) {
      *why = "broke the wire format: " + session_.error().Message();
      return false;
    }
  }
  return true;
}

void DaemonSource::Run() {
  auto backoff = kFirstBackoff;
  std::string told;  // the last reason for waiting that was told
  while (!stop_.load()) {
    std::string error;
    const int fd = Connect(&error);
    if (fd >= 0) {
      session_.Reset();
      unnamed_.fill(false);
      connections_.fetch_add(1, std::memory_order_relaxed);
      std::string why;
      bool spoke = false;
      const bool stopped = Receive(fd, &why, &spoke);
      close(fd);
      if (stopped) break;
      if (spoke) {
        told.clear();
        error = "lost the daemon at " + peer_ + ": " + why;
        backoff = kFirstBackoff;
      } else {
        // Turned away (or lost before a byte): waited for as a connect that
        // failed, and told once while it lasts.
        error = "the daemon at " + peer_ + " " + why;
      }
    }
    if (stop_.load()) break;
    // Told once while the reason stays the same: the daemon may be away
    // for hours.
    if (error != told) {
      if (options_.log) options_.log(error + "; trying again");
      feed_->SourceDown(error + "; reconnecting");
      told = error;
    }
    const auto until = Clock::now() + backoff;
    while (!stop_.load() && Clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kPollMs)));
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace quorl::foxglove
