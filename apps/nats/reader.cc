#include "apps/nats/reader.h"

#include <nats/nats.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "host/meta_json.h"
#include "apps/nats/client.h"
#include "apps/nats/message.h"
#include "apps/nats/naming.h"
#include "net/meta_format.h"

namespace quorl::nats {

namespace {

using Json = nlohmann::json;
// Messages handed over by the library and not yet handled; beyond this the
// delivery thread waits, and the consumer's flow control slows the server.
constexpr size_t kMaxQueued = 20000;

bool U64(const Json& j, const char* key, uint64_t* out) {
  return host::meta_json::GetU64(j, key, out);
}
bool I64(const Json& j, const char* key, int64_t* out) {
  return host::meta_json::GetI64(j, key, out);
}

const std::string* Find(const std::map<std::string, std::string>& h, const char* key) {
  const auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

// The stream sequence of the first message stored at or after `ns` (UTC
// nanoseconds), found by bisecting the stream with direct reads, or
// LastSeq + 1 when every message is older. Some servers place a consumer
// started by time past the end of a stream that holds later messages, so
// the reader finds the sequence itself and starts by sequence. Deleted
// sequences are stepped over; where a stretch of them hides the answer the
// search settles earlier, never later (the reader drops what is older than
// `ns`). False when the stream cannot be read.
bool FirstSequenceFrom(jsCtx* js, const std::string& stream, int64_t ns, uint64_t* out) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) != NATS_OK) return false;
  uint64_t lo = si->State.FirstSeq, hi = si->State.LastSeq + 1;
  jsStreamInfo_Destroy(si);
  if (lo == 0) lo = 1;
  constexpr int kMaxSteps = 32;  // deleted sequences stepped over per probe
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    int64_t at = 0;
    bool found = false;
    for (uint64_t seq = mid; seq < hi && seq < mid + kMaxSteps; ++seq) {
      natsMsg* m = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus st = js_GetMsg(&m, js, stream.c_str(), seq, nullptr, &code);
      if (st == NATS_OK) {
        at = natsMsg_GetTime(m);
        natsMsg_Destroy(m);
        found = true;
        break;
      }
      if (st != NATS_NOT_FOUND && code != JSNoMessageFoundErr) return false;
    }
    if (!found || at >= ns) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  *out = lo;
  return true;
}

}  // namespace

struct Reader::Link {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::vector<natsSubscription*> subs;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<natsMsg*> queue;
  bool stopping = false;

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* l = static_cast<Link*>(closure);
    std::unique_lock<std::mutex> lock(l->mu);
    l->cv.wait(lock, [l] { return l->stopping || l->queue.size() < kMaxQueued; });
    if (l->stopping) {
      natsMsg_Destroy(msg);
      return;
    }
    l->queue.push_back(msg);
    l->cv.notify_all();
  }
};

// A robot's meta stream is read by a session of its own (the session's
// meta reader, as for a live connection): its hello, catalog and loss
// records. Its packets come with their names, times and ids in headers and
// are described here.
struct Reader::Robot {
  std::string name;
  std::string boot;
  uint64_t conn = 0;
  std::unique_ptr<host::Session> session;
  // Counted across the robot's connections: the daemon's and the uplink's
  // losses, and the packets received.
  std::array<host::StreamCounts, 256> totals{};

  const host::StreamInfo* Stream(uint8_t wire) const { return session->Stream(wire); }
  void Forget() { session->Reset(); }
};

Reader::Reader(ReaderConfig config, Callbacks callbacks)
    : config_(std::move(config)), callbacks_(std::move(callbacks)) {}

Reader::~Reader() { Stop(); }

Failure Reader::Start(std::string* error) {
  link_ = new Link;
  Link* l = link_;
  natsStatus s = natsOptions_Create(&l->options);
  if (s == NATS_OK) s = SetServers(l->options, config_.url);
  if (s == NATS_OK) s = natsOptions_SetTimeout(l->options, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(l->options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(l->options, 500);
  if (s == NATS_OK && !config_.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(l->options, config_.credsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !config_.user.empty()) {
    s = natsOptions_SetUserInfo(l->options, config_.user.c_str(), config_.password.c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&l->connection, l->options);
  if (s != NATS_OK) {
    const std::string text = StatusText(s);
    const bool auth =
        s == NATS_CONNECTION_AUTH_FAILED || text.find("uthorization") != std::string::npos;
    *error = auth ? "the NATS server at " + config_.url + " refused the credentials: " + text
                  : "cannot connect to the NATS server at " + config_.url + ": " + text;
    return auth ? Failure::kCredentials : Failure::kUnreachable;
  }
  s = natsConnection_JetStream(&l->js, l->connection, nullptr);
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_GetStreamInfo(&si, l->js, config_.stream.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    *error = s == NATS_NOT_FOUND || code == JSStreamNotFoundErr
                 ? "the NATS server at " + config_.url + " has no JetStream stream " +
                       config_.stream + " (no uplink has published there yet)"
                 : "cannot read the JetStream stream " + config_.stream + ": " + StatusText(s);
    return Failure::kJetStream;
  }
  jsStreamInfo_Destroy(si);

  std::vector<std::string> filters;
  for (const std::string& robot : config_.robots) filters.push_back(RobotFilter(robot));
  if (filters.empty()) filters.push_back(FleetFilter());
  const int64_t startNs =
      config_.hasSince ? config_.sinceNs
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (config_.catalogLookbackSeconds > 0) {
    std::vector<std::string> metas;
    if (config_.robots.empty()) metas.push_back(MetaSubject("*"));
    for (const std::string& robot : config_.robots) metas.push_back(MetaSubject(robot));
    CatchUpCatalogs(metas, startNs);
  }
  uint64_t startSeq = 0;
  if (config_.hasSince && FirstSequenceFrom(l->js, config_.stream, config_.sinceNs, &startSeq)) {
    dropBeforeNs_ = config_.sinceNs;
  } else {
    startSeq = 0;  // the server's own lookup by time, where the stream would not say
  }
  for (const std::string& filter : filters) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = config_.stream.c_str();
    so.Ordered = true;
    if (startSeq > 0) {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = startSeq;
    } else {
      so.Config.DeliverPolicy = config_.hasSince ? js_DeliverByStartTime : js_DeliverNew;
      if (config_.hasSince) so.Config.OptStartTime = config_.sinceNs;
    }
    natsSubscription* sub = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_Subscribe(&sub, l->js, filter.c_str(), &Link::OnMsg, l, nullptr, &so, &code);
    if (s != NATS_OK) {
      *error = "cannot read " + filter + " from the JetStream stream " + config_.stream + ": " +
               StatusText(s);
      return Failure::kJetStream;
    }
    natsSubscription_SetPendingLimits(sub, -1, -1);
    l->subs.push_back(sub);
  }
  return Failure::kNone;
}

// Reads the _meta messages stored in the look-back window before startNs,
// in order, and lets OnMeta take their catalogs; bounded in messages and
// time, as a store may hold many. The counters stay those of the delivery
// proper.
void Reader::CatchUpCatalogs(const std::vector<std::string>& subjects, int64_t startNs) {
  const uint64_t messages = messages_, skipped = skipped_, bytes = bytes_;
  catchingUp_ = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  constexpr int kMaxMessages = 200'000;
  int taken = 0;
  for (const std::string& subject : subjects) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = config_.stream.c_str();
    so.Ordered = true;
    const int64_t fromNs =
        startNs - static_cast<int64_t>(config_.catalogLookbackSeconds) * 1'000'000'000;
    uint64_t fromSeq = 0;
    if (FirstSequenceFrom(link_->js, config_.stream, fromNs, &fromSeq)) {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = fromSeq;
    } else {
      so.Config.DeliverPolicy = js_DeliverByStartTime;
      so.Config.OptStartTime = fromNs;
    }
    natsSubscription* sub = nullptr;
    if (js_SubscribeSync(&sub, link_->js, subject.c_str(), nullptr, &so, nullptr) != NATS_OK) {
      continue;  // nothing to look back on; the next catalog will come
    }
    while (taken < kMaxMessages && std::chrono::steady_clock::now() < until) {
      natsMsg* m = nullptr;
      // Nothing within the wait: the window holds no more.
      if (natsSubscription_NextMsg(&m, sub, 500) != NATS_OK) break;
      ++taken;
      jsMsgMetaData* meta = nullptr;
      bool last = true;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        last = meta->Timestamp >= startNs || meta->NumPending == 0;
        if (meta->Timestamp < startNs) HandleOne(m);
        jsMsgMetaData_Destroy(meta);
      }
      natsMsg_Destroy(m);
      if (last) break;
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  catchingUp_ = false;
  messages_ = messages;
  skipped_ = skipped;
  bytes_ = bytes;
}

bool Reader::StoredRobots(std::vector<std::string>* robots, std::string* error) const {
  robots->clear();
  if (link_ == nullptr || link_->js == nullptr) {
    *error = "not connected";
    return false;
  }
  jsOptions o;
  jsOptions_Init(&o);
  const std::string filter = FleetFilter();
  o.Stream.Info.SubjectsFilter = filter.c_str();
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, link_->js, config_.stream.c_str(), &o, &code);
  if (s != NATS_OK) {
    *error =
        "cannot read the subjects of the JetStream stream " + config_.stream + ": " + StatusText(s);
    return false;
  }
  std::set<std::string, std::less<>> names;
  if (si->State.Subjects != nullptr && si->State.Subjects->List != nullptr) {
    for (int i = 0; i < si->State.Subjects->Count; ++i) {
      const jsStreamStateSubject& subject = si->State.Subjects->List[i];
      std::string_view robot, rest;
      std::string why;
      // The server's text, untrusted: only a well-formed robot name counts.
      if (subject.Subject != nullptr && subject.Msgs > 0 &&
          RobotOfSubject(subject.Subject, &robot, &rest) && CheckRobotName(robot, &why)) {
        names.emplace(robot);
      }
    }
  }
  jsStreamInfo_Destroy(si);
  robots->assign(names.begin(), names.end());
  return true;
}

void Reader::Stop() {
  Link* l = link_;
  if (l == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(l->mu);
    l->stopping = true;
    l->cv.notify_all();
  }
  for (natsSubscription* sub : l->subs) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (l->js != nullptr) jsCtx_Destroy(l->js);
  if (l->connection != nullptr) {
    natsConnection_Close(l->connection);
    natsConnection_Destroy(l->connection);
  }
  if (l->options != nullptr) natsOptions_Destroy(l->options);
  for (natsMsg* m : l->queue) natsMsg_Destroy(m);
  delete l;
  link_ = nullptr;
}

bool Reader::Poll(int timeoutMs) {
  Link* l = link_;
  if (l == nullptr) return false;
  std::deque<natsMsg*> batch;
  {
    std::unique_lock<std::mutex> lock(l->mu);
    l->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [l] { return !l->queue.empty(); });
    batch.swap(l->queue);
    l->cv.notify_all();
  }
  stopAfter_ = false;
  while (!batch.empty()) {
    natsMsg* m = batch.front();
    batch.pop_front();
    const bool go = HandleOne(m);
    natsMsg_Destroy(m);
    if (!go) {
      // The rest goes back to the front, for the next Poll.
      std::lock_guard<std::mutex> lock(l->mu);
      l->queue.insert(l->queue.begin(), batch.begin(), batch.end());
      break;
    }
  }
  return natsConnection_Status(l->connection) != NATS_CONN_STATUS_CLOSED;
}

bool Reader::HandleOne(void* opaque) {
  auto* m = static_cast<natsMsg*>(opaque);
  if (dropBeforeNs_ != 0 && !catchingUp_) {
    // A start found by sequence may lie a little early (or be moved back by
    // the server to its last message): what was stored before `since` is
    // not the reader's.
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
      const bool early = meta->Timestamp < dropBeforeNs_;
      jsMsgMetaData_Destroy(meta);
      if (early) return true;
    }
  }
  std::map<std::string, std::string> headers;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(m, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(m, keys[i], &value) == NATS_OK && value != nullptr) {
        headers.emplace(keys[i], value);
      }
    }
    free(keys);
  }
  const char* subject = natsMsg_GetSubject(m);
  Handle(subject != nullptr ? subject : "", headers,
         reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
         static_cast<size_t>(natsMsg_GetDataLength(m)));
  return !stopAfter_;
}

Reader::Robot& Reader::RobotNamed(std::string_view name) {
  auto it = robots_.find(name);
  if (it == robots_.end()) {
    auto r = std::make_unique<Robot>();
    r->name = std::string(name);
    Robot* robot = r.get();
    host::Session::Callbacks on;
    on.loss = [this, robot](const host::LossEvent& e) {
      host::LossEvent ev = e;
      host::StreamCounts& t = robot->totals[ev.wire];
      t.lost += ev.lostSince;
      ev.totals = &t;
      if (callbacks_.loss) callbacks_.loss(robot->name, ev, false);
    };
    r->session = std::make_unique<host::Session>(std::move(on));
    it = robots_.emplace(r->name, std::move(r)).first;
  }
  return *it->second;
}

void Reader::Handle(std::string_view subject, const std::map<std::string, std::string>& headers,
                    const uint8_t* data, size_t size) {
  ++messages_;
  bytes_ += size;
  std::string_view robot, token;
  std::string why;
  // Anyone who may publish into the subjects can send any subject: only a
  // robot name an uplink could have used is kept, and only so many robots
  // (each holds a catalog), so that made-up names cannot grow the reader.
  if (!RobotOfSubject(subject, &robot, &token) || !CheckRobotName(robot, &why) ||
      (robots_.size() >= kMaxRobots && robots_.find(robot) == robots_.end())) {
    ++skipped_;
    return;
  }
  Robot& r = RobotNamed(robot);
  const std::string* boot = Find(headers, kBootHeader);
  const std::string* connText = Find(headers, kConnHeader);
  uint64_t conn = 0;
  if (boot == nullptr || connText == nullptr || !ParseU64(*connText, &conn)) {
    ++skipped_;
    return;
  }
  if (token == kMetaToken) {
    OnMeta(r, *boot, conn, data, size);
  } else if (token == kLossToken) {
    OnUplinkLoss(r, data, size);
  } else if (!OnPacket(r, token, headers, data, size)) {
    ++skipped_;
  }
}

void Reader::OnMeta(Robot& r, std::string_view boot, uint64_t conn, const uint8_t* data,
                    size_t size) {
  if (!meta::IsRecord(data, size)) {
    ++skipped_;
    return;
  }
  if (r.boot != boot || r.conn != conn) {
    // Another daemon start or connection: its catalog and counts are its own.
    r.boot = std::string(boot);
    r.conn = conn;
    r.Forget();
  }
  if (!r.session->ReadMeta(data, size, catchingUp_)) ++skipped_;
}

void Reader::OnUplinkLoss(Robot& r, const uint8_t* data, size_t size) {
  const Json j = Json::parse(data, data + size, nullptr, false);
  const auto streams = j.is_object() ? j.find("streams") : j.end();
  if (!j.is_object() || streams == j.end() || !streams->is_array()) {
    ++skipped_;
    return;
  }
  for (const Json& e : *streams) {
    uint64_t wire = 0, lost = 0;
    if (!e.is_object() || !U64(e, "wire", &wire) || wire > 255 || !U64(e, "lost", &lost)) {
      ++skipped_;
      continue;
    }
    if (lost == 0) continue;
    host::LossEvent ev;
    ev.wire = static_cast<uint8_t>(wire);
    ev.id = static_cast<int64_t>(wire);
    I64(e, "id", &ev.id);
    ev.lostSince = lost;
    ev.lost = lost;
    ev.info = r.Stream(ev.wire);
    host::StreamCounts& t = r.totals[wire];
    t.lost += lost;
    ev.totals = &t;
    if (callbacks_.loss) callbacks_.loss(r.name, ev, true);
  }
}

bool Reader::OnPacket(Robot& r, std::string_view token, const std::map<std::string, std::string>& h,
                      const uint8_t* data, size_t size) {
  const std::string *wireText = Find(h, kWireHeader), *sender = Find(h, kSenderHeader),
                    *stamp = Find(h, kStampHeader), *robotUs = Find(h, kRobotUsHeader),
                    *streamText = Find(h, kStreamHeader);
  uint64_t wire = 0, senderId = 0, stampValue = 0, us = 0;
  int64_t streamId = 0;
  if (wireText == nullptr || sender == nullptr || stamp == nullptr || robotUs == nullptr ||
      streamText == nullptr || !ParseU64(*wireText, &wire) || wire > 255 ||
      !ParseU64(*sender, &senderId) || senderId > 255 || !ParseU64(*stamp, &stampValue) ||
      stampValue > UINT32_MAX || !ParseU64(*robotUs, &us) || !ParseI64(*streamText, &streamId) ||
      size > UINT32_MAX) {
    return false;
  }
  host::SessionPacket sp;
  sp.packet.sender = static_cast<uint8_t>(senderId);
  sp.packet.stream = static_cast<uint8_t>(wire);
  sp.packet.size = static_cast<uint32_t>(size);
  sp.packet.timestamp = static_cast<uint32_t>(stampValue);
  sp.packet.payload = data;
  sp.robotUs = us;
  if (const std::string* utc = Find(h, kUtcHeader); utc != nullptr && ParseUtc(*utc, &sp.utcNs)) {
    sp.hasUtc = true;
  }
  const std::string* boot = Find(h, kBootHeader);
  const std::string* conn = Find(h, kConnHeader);
  uint64_t connValue = 0;
  const bool sameConnection = boot != nullptr && *boot == r.boot && conn != nullptr &&
                              ParseU64(*conn, &connValue) && connValue == r.conn;
  const host::StreamInfo* info = sameConnection ? r.Stream(sp.packet.stream) : nullptr;
  if (info != nullptr && info->id != streamId) info = nullptr;
  sp.info = info;
  if (info != nullptr && !info->name.empty()) {
    sp.name = info->name;
    if (info->HasLayout()) {
      sp.fields = host::Fields(host::Fields::Kind::kStruct, &info->layout, data, size);
    } else if (info->encoding == Encoding::kJson) {
      sp.fields = host::Fields(host::Fields::Kind::kJson, nullptr, data, size);
    }
  } else if (token != std::to_string(streamId)) {
    sp.name = token;
  }
  ++r.totals[sp.packet.stream].received;
  if (callbacks_.packet && !callbacks_.packet(r.name, sp)) stopAfter_ = true;
  return true;
}

}  // namespace quorl::nats
