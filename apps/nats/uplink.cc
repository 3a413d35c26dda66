/*
 * Turns a daemon connection's byte stream into messages for the publisher. The daemon client calls
 * the Link listener, which feeds received bytes to the session; the session calls back into
 * OnPacket and OnMeta, and these add messages to batch_. Link hands that batch to the publisher at
 * each turn, after a catalog republish and before a wire error ends the run. Boot id, connection
 * number and counters belong to the current connection and go into headers and message ids, so
 * they must be reset before a new connection's bytes arrive.
 */
#include "apps/nats/uplink.h"

#include <algorithm>
#include <chrono>

#include "host/daemon_client.h"
#include "host/json_text.h"
#include "apps/nats/naming.h"
#include "net/meta_format.h"

namespace quorl::nats {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kReadsPerTurn = 16;  // a batch handed over holds at most 1 MiB of the wire

using host::WallMicros;

using host::AppendJsonString;

}  // namespace

// The session's callbacks hold this object's address, so an Uplink must stay where it was built.
Uplink::Uplink(UplinkConfig config, Publisher* publisher)
    : config_(std::move(config)),
      publisher_(publisher),
      session_([this] {
        host::Session::Callbacks on;
        on.packet = [this](const host::SessionPacket& p) { return OnPacket(p); };
        on.metaRecord = [this](const host::MetaRecord& r) { OnMeta(r); };
        return on;
      }()),
      startMicros_(WallMicros()) {}

// Until the hello arrives, boot "0" and connection 0 stand in the headers. The catalog parts are
// dropped because they describe the old connection's wires; with the list empty, it does not
// matter whether the next catalog's seq equals the old catalogSeq_. The loss record counter is
// left alone, as its ids span the whole run.
void Uplink::BeginConnection() {
  session_.Reset();
  boot_ = "0";
  conn_ = 0;
  metaCount_ = 0;
  received_ = {};
  catalogParts_.clear();
  ++counts_.connections;
}

void Uplink::AddCommonHeaders(Message* m, int64_t streamId, uint8_t wire) {
  // Room for the five headers added here and the up to five more that OnPacket adds: sender,
  // stamp, robot time, UTC and sequence.
  m->headers.reserve(10);
  m->headers.emplace_back(kRobotHeader, config_.robot);
  m->headers.emplace_back(kBootHeader, boot_);
  m->headers.emplace_back(kConnHeader, std::to_string(conn_));
  m->headers.emplace_back(kStreamHeader, std::to_string(streamId));
  m->headers.emplace_back(kWireHeader, std::to_string(wire));
}

// Every meta record is forwarded as it came; the session has read it
// already, so the hello's boot id (which names every message) and the
// catalog's parts (kept for republishing) are taken from there.
void Uplink::OnMeta(const host::MetaRecord& r) {
  // Handled before PushMeta at the end of this method, so the hello's own message already carries
  // the new boot and connection. The counters restart because ids include the connection number.
  if (r.kind == "hello") {
    const host::Hello& hello = session_.hello();
    boot_ = SubjectToken(hello.boot);
    if (boot_.empty()) boot_ = "0";
    conn_ = hello.conn;
    metaCount_ = 0;
    received_ = {};
  } else if (r.kind == "catalog") {
    // A different seq starts a new catalog, so the parts of the old one go; parts with the same
    // seq collect in order of arrival.
    if (r.seq != catalogSeq_) catalogParts_.clear();
    catalogSeq_ = r.seq;
    // Bounds the memory a catalog can take. A part past the limit is still forwarded once below,
    // but is not kept for republishing.
    if (catalogParts_.size() < 4096) {
      catalogParts_.emplace_back(reinterpret_cast<const char*>(r.bytes), r.size);
    }
  }
  PushMeta(r.bytes, r.size);
}

void Uplink::PushMeta(const uint8_t* payload, size_t size) {
  Message m;
  m.subject = MetaSubject(config_.robot);
  ++metaCount_;
  // The trailing m marks a meta id: the seventh meta message of connection 3 ends in 3.7m, where a
  // packet's would end in 3.7.
  m.id = MessageId(config_.robot, boot_, std::to_string(meta::kStreamId),
                   std::to_string(conn_) + "." + std::to_string(metaCount_) + "m");
  AddCommonHeaders(&m, meta::kStreamId, meta::kStreamId);
  m.payload.assign(reinterpret_cast<const char*>(payload), size);
  m.wire = meta::kStreamId;
  m.countsAsLoss = false;
  batch_.push_back(std::move(m));
  ++counts_.metaRecords;
}

// Each part passes through PushMeta and so gets a fresh id; with its first id JetStream could drop
// the repeat as a duplicate. This only fills batch_, and the caller must push it.
void Uplink::RepublishCatalog() {
  for (const std::string& part : catalogParts_) {
    PushMeta(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
}

bool Uplink::OnPacket(const host::SessionPacket& sp) {
  const host::Packet& p = sp.packet;
  // Without stream info the wire number serves as the id. If the name gives no usable token
  // either, a packet on wire 77 is published under the token 77.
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
  // Counts from 1 for each wire within a connection, so the fifth packet on a wire of connection 3
  // gets an id ending in 3.5.
  const uint64_t n = ++received_[p.stream];
  uint64_t seq = 0;
  // The producer's own sequence goes out as a header only when one can be read from the payload;
  // otherwise the header is left out.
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
  // Built from the run's start time and a count that lasts the whole run, so neither a reconnect
  // nor a restart of the uplink repeats an id. With a start of 5000 the second record ends in
  // 5000.2.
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
    // Selects by the total, not by the recent loss, so a wire that has ever lost something stays
    // listed, with "lost":0 when nothing was added since.
    if (total[wire] == 0) continue;
    // Looked up as the record is made, so a wire the session does not know at that moment gets its
    // wire number as id and a null name.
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

// The uplink's side of the daemon client: its events phrased as the
// uplink's status lines, the bytes into the session, a batch handed over
// after every turn, and the catalog republished on its clock.
class Uplink::Link : public host::DaemonClient::Listener {
 public:
  // Borrows the Uplink and the stop flag, and lives on Run's stack. As a nested class it may use
  // the Uplink's private members directly.
  Link(Uplink* up, volatile std::sig_atomic_t* stop, SteadyClock::time_point end)
      : up_(up), stop_(stop), end_(end) {}
  // Set by Received; it makes NextWait return -1 and tells Run which result to give.
  bool wireError = false;

  // Gives -1 once the stop flag is set, the end time is reached or the wire format has failed. The
  // catalog clock is checked here too, so a quiet connection can still republish.
  int NextWait() override {
    const auto now = SteadyClock::now();
    if (*stop_ != 0 || now >= end_ || wireError) return -1;
    if (connected_ && now >= nextCatalog_) {
      up_->RepublishCatalog();
      up_->counts_.dropped += up_->publisher_->PushAll(&up_->batch_);
      // Counted from now, not from the time it was due, so a late call causes no burst of catch-up
      // copies: with a 10 s interval, due at 10 and reached at 13, the next is at 23.
      nextCatalog_ = now + std::chrono::seconds(up_->config_.catalogEverySeconds);
    }
    return 50;
  }

  void Refused(host::DaemonClient::Refusal kind, const std::string& reason, bool) override {
    const std::string at = "the daemon at " + up_->config_.daemonHost + ":" +
                           std::to_string(up_->config_.daemonPort);
    switch (kind) {
      case host::DaemonClient::Refusal::kCannotResolve: Tell(reason + "; trying again"); break;
      case host::DaemonClient::Refusal::kCannotConnect:
        Tell("cannot connect to " + at + ": " + reason + "; trying again");
        break;
      case host::DaemonClient::Refusal::kTurnedAway:
        // The reason is spliced in as the predicate of the sentence, so it has to read on from
        // "the connection to ...".
        Tell("the connection to " + at + " " + reason + "; trying again");
        break;
    }
  }

  bool Connected() override {
    // Must run before this connection's first bytes are fed, or its messages would carry the
    // previous connection's ids and counts.
    up_->BeginConnection();
    connected_ = true;
    // The first repeat waits a full interval, since the catalog is forwarded anyway when it
    // arrives on the new connection.
    nextCatalog_ =
        SteadyClock::now() + std::chrono::seconds(up_->config_.catalogEverySeconds);
    Tell("connected to the daemon at " + up_->config_.daemonHost + ":" +
         std::to_string(up_->config_.daemonPort));
    return true;
  }

  bool Received(const uint8_t* data, size_t size, uint64_t) override {
    up_->session_.Feed(data, size);
    if (!up_->session_.failed()) return true;
    // Messages decoded before the error are still handed over; the failure concerns only the bytes
    // after them.
    up_->counts_.dropped += up_->publisher_->PushAll(&up_->batch_);
    up_->wireError_ = "wire format error on daemon connection " +
                      std::to_string(up_->counts_.connections) + ": " +
                      up_->session_.error().Message();
    wireError = true;
    return false;
  }

  bool Turn() override {
    up_->counts_.dropped += up_->publisher_->PushAll(&up_->batch_);
    return true;
  }

  void Lost(const std::string& why, bool) override {
    // Stops republishing while there is no connection. The kept parts stay in memory until
    // BeginConnection clears them.
    connected_ = false;
    Tell("the connection to the daemon " + why + "; reconnecting");
  }

  void Notice(const std::string& line) override { Tell(line); }

 private:
  void Tell(const std::string& line) {
    if (up_->config_.status) up_->config_.status(line);
  }

  Uplink* up_;
  volatile std::sig_atomic_t* stop_;
  SteadyClock::time_point end_;
  bool connected_ = false;
  SteadyClock::time_point nextCatalog_;
};

Uplink::Result Uplink::Run(volatile std::sig_atomic_t* stop) {
  const auto start = SteadyClock::now();
  // The duration is fractional seconds, so it is cast to the clock's integer ticks; 0.5 means half
  // a second. Zero or less gives a time point that is never reached.
  const auto end = config_.durationSeconds > 0
                       ? start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(config_.durationSeconds))
                       : SteadyClock::time_point::max();
  host::DaemonClient::Options o;
  o.host = config_.daemonHost;
  o.port = config_.daemonPort;
  o.connectTimeout = std::chrono::seconds(2);  // the daemon is local or near
  o.reconnect = true;
  o.readsPerTurn = kReadsPerTurn;
  // A negative setting is treated as 0.
  o.lingerMicros = std::max(0, config_.lingerMicros);
  o.requests = config_.requests;
  o.tls = config_.tls;
  o.token = config_.token;
  host::DaemonClient client(o);
  // The session must be attached to the client before Run starts the connection.
  client.Attach(&session_);
  Link link(this, stop, end);
  const host::DaemonClient::End ended = client.Run(&link);
  // Checked before the client's own end value, so a wire error is reported as such whatever reason
  // the client gives for ending.
  if (link.wireError) return Result::kWireError;
  if (ended == host::DaemonClient::End::kNoHub) {
    wireError_ = client.noHubMessage();
    return Result::kNoHub;
  }
  // Reached on an ordinary stop only; both error results return before it.
  publisher_->FlushLoss();
  return Result::kStopped;
}

}  // namespace quorl::nats
