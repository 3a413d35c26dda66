#include "apps/nats/uplink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/daemon_link.h"
#include "host/json_text.h"
#include "apps/nats/naming.h"
#include "net/meta_format.h"

namespace quorl::nats {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);
constexpr size_t kReadSize = 64 * 1024;
constexpr int kReadsPerTurn = 16;  // a batch handed over holds at most 1 MiB of the wire

using host::WallMicros;

using host::AppendJsonString;

}  // namespace

Uplink::Uplink(UplinkConfig config, Publisher* publisher)
    : config_(std::move(config)),
      publisher_(publisher),
      raw_([this](const host::Packet& p) {
        OnRaw(p);
        return true;
      }),
      session_([this] {
        host::Session::Callbacks on;
        on.packet = [this](const host::SessionPacket& p) { return OnPacket(p); };
        return on;
      }()),
      startMicros_(WallMicros()) {}

int Uplink::Connect(std::string* error) {
  // The daemon is local or near: two seconds are plenty.
  int err = 0;
  const int fd = host::ConnectToDaemon(
      config_.daemonHost, config_.daemonPort, std::chrono::seconds(2), [] { return 50; }, &err,
      error);
  if (fd < 0 && error->empty()) {
    *error = "cannot connect to the daemon at " + config_.daemonHost + ":" +
             std::to_string(config_.daemonPort) + ": " + host::ConnectFailure(err);
  }
  return fd;
}

void Uplink::BeginConnection() {
  raw_.Reset();
  session_.Reset();
  boot_ = "0";
  conn_ = 0;
  metaCount_ = 0;
  received_ = {};
  catalogParts_.clear();
  ++counts_.connections;
}

void Uplink::AddCommonHeaders(Message* m, int64_t streamId, uint8_t wire) {
  m->headers.reserve(10);
  m->headers.emplace_back(kRobotHeader, config_.robot);
  m->headers.emplace_back(kBootHeader, boot_);
  m->headers.emplace_back(kConnHeader, std::to_string(conn_));
  m->headers.emplace_back(kStreamHeader, std::to_string(streamId));
  m->headers.emplace_back(kWireHeader, std::to_string(wire));
}

// Meta records, read from the connection's bytes beside the session. Only
// the hello (whose boot id names every message) and the catalog (kept for
// republishing) are looked into; every record is forwarded as it came.
void Uplink::OnRaw(const host::Packet& p) {
  if (p.stream != meta::kStreamId || !meta::IsRecord(p.payload, p.size)) return;
  const char* json = reinterpret_cast<const char*>(p.payload) + meta::kMagicSize;
  const auto doc = nlohmann::json::parse(json, json + (p.size - meta::kMagicSize), nullptr, false);
  if (doc.is_object()) {
    const auto kind = doc.find("kind");
    if (kind != doc.end() && *kind == "hello") {
      const auto boot = doc.find("boot");
      const auto conn = doc.find("conn");
      if (boot != doc.end() && boot->is_string()) {
        boot_ = SubjectToken(boot->get<std::string>());
        if (boot_.empty()) boot_ = "0";
      }
      if (conn != doc.end() && conn->is_number_unsigned()) conn_ = conn->get<uint64_t>();
      metaCount_ = 0;
      received_ = {};
    } else if (kind != doc.end() && *kind == "catalog") {
      const auto seq = doc.find("seq");
      if (seq != doc.end() && seq->is_number_unsigned()) {
        if (seq->get<uint64_t>() != catalogSeq_) catalogParts_.clear();
        catalogSeq_ = seq->get<uint64_t>();
        if (catalogParts_.size() < 4096) {
          catalogParts_.emplace_back(reinterpret_cast<const char*>(p.payload), p.size);
        }
      }
    }
  }
  PushMeta(p.payload, p.size);
}

void Uplink::PushMeta(const uint8_t* payload, size_t size) {
  Message m;
  m.subject = MetaSubject(config_.robot);
  ++metaCount_;
  m.id = MessageId(config_.robot, boot_, std::to_string(meta::kStreamId),
                   std::to_string(conn_) + "." + std::to_string(metaCount_) + "m");
  AddCommonHeaders(&m, meta::kStreamId, meta::kStreamId);
  m.payload.assign(reinterpret_cast<const char*>(payload), size);
  m.wire = meta::kStreamId;
  m.countsAsLoss = false;
  batch_.push_back(std::move(m));
  ++counts_.metaRecords;
}

void Uplink::RepublishCatalog() {
  for (const std::string& part : catalogParts_) {
    PushMeta(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
}

bool Uplink::OnPacket(const host::SessionPacket& sp) {
  const host::Packet& p = sp.packet;
  const int64_t streamId = sp.info != nullptr ? sp.info->id : p.stream;
  std::string token = SubjectToken(sp.name);
  if (token.empty()) token = std::to_string(streamId);

  Message m;
  m.subject = PacketSubject(config_.robot, token);
  AddCommonHeaders(&m, streamId, p.stream);
  m.headers.emplace_back(kSenderHeader, std::to_string(p.sender));
  m.headers.emplace_back(kStampHeader, std::to_string(p.timestamp));
  m.headers.emplace_back(kRobotUsHeader, std::to_string(sp.robotUs));
  if (sp.hasUtc) m.headers.emplace_back(kUtcHeader, FormatUtc(sp.utcNs));
  const uint64_t n = ++received_[p.stream];
  uint64_t seq = 0;
  if (ProducerSequence(sp.info, p.payload, p.size, &seq)) {
    m.headers.emplace_back(kSeqHeader, std::to_string(seq));
  }
  // The id's sequence is the uplink's own count, never the producer's: a
  // producer that restarts (or whose counter wraps) within one boot counts
  // from 0 again, and its new packets must not be taken for duplicates.
  m.id = MessageId(config_.robot, boot_, std::to_string(streamId),
                   std::to_string(conn_) + "." + std::to_string(n));
  m.payload.assign(reinterpret_cast<const char*>(p.payload), p.size);
  m.wire = p.stream;
  ++counts_.packets;
  batch_.push_back(std::move(m));
  return true;
}

Message Uplink::MakeLossRecord(const Backlog::LossCounts& total, const Backlog::LossCounts& since) {
  Message m;
  m.subject = LossSubject(config_.robot);
  ++lossRecords_;
  m.id = MessageId(config_.robot, boot_, kLossToken,
                   std::to_string(startMicros_) + "." + std::to_string(lossRecords_));
  AddCommonHeaders(&m, meta::kStreamId, meta::kStreamId);
  std::string& j = m.payload;
  j = "{\"kind\":\"uplink_loss\",\"robot\":";
  AppendJsonString(config_.robot, &j);
  j += ",\"boot\":";
  AppendJsonString(boot_, &j);
  j += ",\"streams\":[";
  bool first = true;
  for (size_t wire = 0; wire < total.size(); ++wire) {
    if (total[wire] == 0) continue;
    const host::StreamInfo* info = session_.Stream(static_cast<uint8_t>(wire));
    if (!first) j += ',';
    first = false;
    j += "{\"wire\":" + std::to_string(wire);
    j += ",\"id\":" + std::to_string(info != nullptr ? info->id : static_cast<int64_t>(wire));
    j += ",\"name\":";
    if (info != nullptr && !info->name.empty()) {
      AppendJsonString(info->name, &j);
    } else {
      j += "null";
    }
    j += ",\"lost\":" + std::to_string(since[wire]);
    j += ",\"lost_total\":" + std::to_string(total[wire]) + "}";
  }
  j += "]}";
  return m;
}

Uplink::Result Uplink::Run(volatile std::sig_atomic_t* stop) {
  static uint8_t buffer[kReadSize];
  const auto start = SteadyClock::now();
  const auto end = config_.durationSeconds > 0
                       ? start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(config_.durationSeconds))
                       : SteadyClock::time_point::max();
  auto backoff = std::chrono::duration_cast<SteadyClock::duration>(kFirstBackoff);
  const auto linger = std::chrono::microseconds(std::max(0, config_.lingerMicros));
  std::string told;
  const auto stopping = [&] { return *stop != 0 || SteadyClock::now() >= end; };
  while (!stopping()) {
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) {
      if (error != told && config_.status) config_.status(error + "; trying again");
      told = error;
      const auto until = SteadyClock::now() + backoff;
      while (!stopping() && SteadyClock::now() < until) poll(nullptr, 0, 20);
      backoff = std::min<SteadyClock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    BeginConnection();
    uint64_t received = 0;
    auto nextCatalog = SteadyClock::now() + std::chrono::seconds(config_.catalogEverySeconds);
    std::string lost;
    bool behind = false;
    while (!stopping()) {
      const auto now = SteadyClock::now();
      if (now >= nextCatalog) {
        RepublishCatalog();
        counts_.dropped += publisher_->PushAll(&batch_);
        nextCatalog = now + std::chrono::seconds(config_.catalogEverySeconds);
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      // The daemon writes as soon as it has a packet, so at a high rate this
      // thread would wake, and wake the publisher, for every packet or two;
      // those wake-ups cost more than the rest of a message's way. The first
      // bytes of a burst are followed by a short sleep, then all that came
      // meanwhile is read and handed over as one batch: one wake-up of each
      // thread per linger at most, and no packet held longer than it. A turn
      // that ran out of its read budget with bytes still waiting does not
      // sleep before the next.
      if (linger.count() > 0 && !behind) std::this_thread::sleep_for(linger);
      behind = false;
      for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          lost = n < 0           ? std::string("broke: ") + std::strerror(errno)
                 : received == 0 ? host::kTurnedAway
                                 : "closed by the daemon";
          break;
        }
        if (received == 0) {
          // Connected only once the daemon speaks: one that serves another
          // host accepts and closes at once.
          told.clear();
          backoff = kFirstBackoff;
          if (config_.status) {
            config_.status("connected to the daemon at " + config_.daemonHost + ":" +
                           std::to_string(config_.daemonPort));
          }
        }
        received += static_cast<uint64_t>(n);
        raw_.Feed(buffer, static_cast<size_t>(n));
        session_.Feed(buffer, static_cast<size_t>(n));
        if (session_.failed() || static_cast<size_t>(n) < sizeof buffer) break;
        behind = reads == kReadsPerTurn - 1;
      }
      counts_.dropped += publisher_->PushAll(&batch_);
      if (session_.failed()) {
        wireError_ = "wire format error on daemon connection " +
                     std::to_string(counts_.connections) + ": " + session_.error().Message();
        close(fd);
        return Result::kWireError;
      }
      if (!lost.empty()) break;
    }
    close(fd);
    if (received == 0 && !lost.empty()) {
      // Turned away: waited for as a connect that failed, and told once.
      const std::string why = "the connection to the daemon at " + config_.daemonHost + ":" +
                              std::to_string(config_.daemonPort) + " " + lost;
      if (why != told && config_.status) config_.status(why + "; trying again");
      told = why;
      const auto until = SteadyClock::now() + backoff;
      while (!stopping() && SteadyClock::now() < until) poll(nullptr, 0, 20);
      backoff = std::min<SteadyClock::duration>(backoff * 2, kMaxBackoff);
    } else if (!lost.empty() && config_.status) {
      config_.status("the connection to the daemon " + lost + "; reconnecting");
    }
  }
  publisher_->FlushLoss();
  return Result::kStopped;
}

}  // namespace quorl::nats
