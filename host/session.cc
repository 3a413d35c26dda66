/*
 * Turns a connection's bytes into described packets and loss events. The decoder hands each packet
 * to OnPacket, which sends meta records through OnMetaRecord to MetaReader, and other packets
 * through Unwrap, the optional gate, Describe and Deliver. MetaReader updates the state that
 * Describe reads: the catalog, the robot clock and the host clock estimate. A packet is therefore
 * described by whatever meta records came before it. Reset must separate connections, because
 * clocks, loss baselines and half-gathered catalogs belong to one connection.
 */
#include "host/session.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/daemon_client.h"
#include "host/json_text.h"
#include "host/meta_json.h"
#include "net/meta_format.h"

namespace quorl::host {
namespace {

using Json = nlohmann::json;
using meta_json::GetI64;
using meta_json::GetString;
using meta_json::GetU64;
using meta_json::ReadEntry;

void AppendNumber(std::string* out, const FieldValue& v) {
  // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room. No terminator is written; r.ptr marks the end.
  char text[24];
  std::to_chars_result r{text, {}};
  switch (v.type) {
    case FieldType::kU8:
    case FieldType::kU16:
    case FieldType::kU32:
    case FieldType::kU64:
    case FieldType::kChar:
      r = std::to_chars(text, text + sizeof text, v.u);
      break;
    case FieldType::kI8:
    case FieldType::kI16:
    case FieldType::kI32:
    case FieldType::kI64:
      r = std::to_chars(text, text + sizeof text, v.i);
      break;
    case FieldType::kF32:
    case FieldType::kF64:
      AppendJsonFloat(v.f, v.type == FieldType::kF32, out);
      return;
  }
  out->append(text, r.ptr);
}

}  // namespace

bool Fields::AppendJson(std::string* out) const {
  if (kind_ == Kind::kJson) return AppendCompactJsonObject(payload_, size_, out);
  // complete() is also false for kNone, so past this line layout_ is not null and the payload
  // covers the layout. Returning before the first push_back keeps `out` untouched on failure.
  if (!complete()) return false;
  out->push_back('{');
  bool first = true;
  for (const LayoutField& f : layout_->fields) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(f.name, out);
    out->push_back(':');
    if (f.type == FieldType::kChar) {
      AppendJsonString(ReadChars(f, payload_), out);
      continue;
    }
    // The array flag decides the brackets, not the count: an array of one element is still written
    // as [5].
    if (f.array) out->push_back('[');
    for (uint32_t i = 0; i < f.count; ++i) {
      if (i > 0) out->push_back(',');
      AppendNumber(out, ReadElement(f, payload_, i));
    }
    if (f.array) out->push_back(']');
  }
  out->push_back('}');
  return true;
}

// Reads meta records into a session; kept out of the header so that the
// header does not need the JSON library.
struct MetaReader {
  static void Read(Session& s, const Json& record);
  static void Catalog(Session& s, const Json& record);
  static void Loss(Session& s, const Json& entry, bool gone);
  static void Pong(Session& s, const Json& record);
};

Session::Session(Callbacks callbacks, Options options)
    : callbacks_(std::move(callbacks)),
      options_(options),
      decoder_([this](const Packet& p) { return OnPacket(p); }, options.maxRecordSize) {
  // 0 is a valid catalog index, so an unused wire id has to be -1.
  byWire_.fill(-1);
}

size_t Session::Feed(const uint8_t* data, size_t size) {
  // Without a receive time no round trip can be measured, so Pong ignores pongs fed this way.
  feedHostUs_ = 0;
  return decoder_.Feed(data, size);
}

size_t Session::Feed(const uint8_t* data, size_t size, int64_t hostUs) {
  feedHostUs_ = hostUs;
  const size_t used = decoder_.Feed(data, size);
  // Cleared so that a later ReadMeta cannot pair a pong with the receive time of old bytes.
  feedHostUs_ = 0;
  return used;
}

// Leaves counts_, counters_ and the gate as they are. The gathered parts stay in pending_, but
// with pendingActive_ false the next catalog part clears them before use.
void Session::Reset() {
  decoder_.Reset();
  catalog_.clear();
  byWire_.fill(-1);
  pendingActive_ = false;
  pendingHave_ = 0;
  metaSeen_ = false;
  hasClock_ = false;
  hasLast_ = false;
  ordinaryPackets_ = 0;
  noMetaTold_ = false;
  hello_ = Hello{};
  lossBase_.fill(LossBase{});
  offset_ = ClockOffset{};
  estimate_ = ClockOffset::Estimate{};
}

void Session::ResetCounts() {
  counts_.fill(StreamCounts{});
  counters_ = Counters{};
}

// The pointer leads into catalog_, so it dangles once InstallCatalog or Reset replaces the
// catalog.
const StreamInfo* Session::Stream(uint8_t wire) const {
  const int16_t index = byWire_[wire];
  return index < 0 ? nullptr : &catalog_[static_cast<size_t>(index)];
}

const StreamInfo* Session::FindStream(std::string_view name) const {
  // Without this check an empty name would match the first catalog entry that has no name.
  if (name.empty()) return nullptr;
  for (const StreamInfo& info : catalog_) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Extends a 32-bit stamp to 64 bits by taking the value nearest a reference: the clock record if
// there is one, else the previous packet. The first packet of a connection without a clock is its
// own reference. Each call also moves lastRobotUs_, so it should run once per packet, in arrival
// order.
uint64_t Session::Unwrap(uint32_t stamp) {
  uint64_t reference;
  if (hasClock_) {
    reference = clockMonoUs_;
  } else if (hasLast_) {
    reference = lastRobotUs_;
  } else {
    hasLast_ = true;
    firstRobotUs_ = lastRobotUs_ = stamp;
    return stamp;
  }
  // The wrapped 32-bit difference read as signed picks the nearer direction, up to 2^31
  // microseconds (about 35 minutes) either way. With reference 4294967290 and stamp 4 the delta is
  // 10, giving 4294967300, just past 2^32.
  const int64_t delta = static_cast<int32_t>(stamp - static_cast<uint32_t>(reference));
  // Unsigned addition wraps for a negative delta. With reference 5 and stamp 4294967294 the delta
  // is -7 and the sum wraps to 2^64 - 2; the correction below brings it round to 4294967294.
  uint64_t value = reference + static_cast<uint64_t>(delta);
  // Below zero there is no nearer value: take the one 2^32 higher.
  if (delta < 0 && reference < static_cast<uint64_t>(-delta)) value += uint64_t{1} << 32;
  // Reached when a clock record came before the first packet; Deliver measures the no-meta span
  // from here.
  if (!hasLast_) firstRobotUs_ = value;
  hasLast_ = true;
  lastRobotUs_ = value;
  return value;
}

// Routes one decoded packet. Meta records bypass the gate and the received counts; a packet of the
// meta stream without the magic goes on like an ordinary one. A false result makes Feed return
// after this packet.
bool Session::OnPacket(const Packet& p) {
  if (p.stream == meta::kStreamId) {
    if (meta::IsRecord(p.payload, p.size)) {
      MetaRecord seen{{}, 0, p.payload, p.size};
      OnMetaRecord(p.payload + meta::kMagicSize, p.size - meta::kMagicSize, &seen);
      if (callbacks_.metaRecord) callbacks_.metaRecord(seen);
      return true;
    }
    ++counters_.notMetaOn191;
  }
  // Unwrapped before the gate judges it, so dropped and held packets still move the reference for
  // later stamps.
  const SessionPacket out = Describe(p, Unwrap(p.timestamp));
  if (gate_ == nullptr) return Deliver(out);
  switch (gate_->Judge(out)) {
    case PacketGate::Verdict::kDrop: return true;
    case PacketGate::Verdict::kHold: gate_->Hold(out); return true;
    case PacketGate::Verdict::kDeliver: break;
  }
  // Packets held back by a resume that are due before this one go first.
  bool go = true;
  // Due is asked again after each Drop until it returns null. Drop runs only after delivery
  // because `held` borrows the payload from the gate's entry.
  for (const PacketGate::Held* h; (h = gate_->Due(out)) != nullptr; gate_->Drop()) {
    Packet held;
    held.sender = h->sender;
    held.stream = h->wire;
    held.size = static_cast<uint32_t>(h->payload.size());
    held.timestamp = h->stamp;
    held.payload = h->payload.data();
    // Described now and not when it was held, so it gets the current catalog and clock. Deliver
    // stands left of && so that a false from an earlier callback does not skip packets already
    // due.
    go = Deliver(Describe(held, h->robotUs)) && go;
  }
  return Deliver(out) && go;
}

SessionPacket Session::Describe(const Packet& p, uint64_t robotUs) const {
  SessionPacket out;
  out.packet = p;
  out.robotUs = robotUs;
  if (hasClock_) {
    out.hasUtc = true;
    // The difference is taken unsigned and then read as signed, so a packet stamped before the
    // clock record works too: 2 microseconds earlier gives utcNs 2000 ns below the record's.
    out.utcNs = clockUtcNs_ + static_cast<int64_t>(out.robotUs - clockMonoUs_) * 1000;
  }
  if (estimate_.valid) {
    // The offset at the packet's host time, which is near robot - offset.
    const double robot = static_cast<double>(out.robotUs);
    // Host microseconds from the latest pong to this packet, negative for an earlier one. With
    // offsetUs 500, driftPpm 20 and `near` 1000000, the offset becomes 520, and hostUs is robotUs
    // - 520.
    const double near = robot - estimate_.offsetUs - static_cast<double>(estimateAt_);
    const double offset = estimate_.offsetUs + estimate_.driftPpm * 1e-6 * near;
    out.hasHost = true;
    out.hostUs = static_cast<int64_t>(std::llround(robot - offset));
  }
  out.info = Stream(p.stream);
  if (out.info != nullptr) {
    out.name = out.info->name;
    // A struct stream with an unusable layout matches neither branch and keeps fields of kind
    // kNone.
    if (out.info->HasLayout()) {
      out.fields = Fields(Fields::Kind::kStruct, &out.info->layout, p.payload, p.size);
    } else if (out.info->encoding == Encoding::kJson) {
      out.fields = Fields(Fields::Kind::kJson, nullptr, p.payload, p.size);
    }
  }
  return out;
}

bool Session::Deliver(const SessionPacket& out) {
  if (gate_ != nullptr) gate_->Delivered(out);
  ++counts_[out.packet.stream].received;
  if (!metaSeen_ && !noMetaTold_) {
    ++ordinaryPackets_;
    // Either limit is enough. The comparison before the subtraction matters because a packet
    // stamped earlier than the first would otherwise underflow to a huge span. With the default
    // span and a first packet at 5000000, one at 8000000 triggers the notice.
    if (ordinaryPackets_ >= options_.noMetaPackets ||
        (out.robotUs > firstRobotUs_ && out.robotUs - firstRobotUs_ >= options_.noMetaSpanUs)) {
      noMetaTold_ = true;
      if (callbacks_.noMeta) callbacks_.noMeta();
    }
  }
  return callbacks_.packet ? callbacks_.packet(out) : true;
}

bool Session::ReadMeta(const uint8_t* record, size_t size, bool catalogsOnly) {
  if (!meta::IsRecord(record, size)) return false;
  const uint64_t malformed = counters_.malformedMeta;
  MetaRecord seen{{}, 0, record, size};
  // Cleared first so that text which fails to parse leaves the kind empty instead of showing the
  // previous record's. One bad catalog entry also makes the result false, although the other
  // entries are kept.
  metaKind_.clear();
  catalogsOnly_ = catalogsOnly;
  OnMetaRecord(record + meta::kMagicSize, size - meta::kMagicSize, &seen);
  // OnMetaRecord catches what is thrown while reading, so this reset is reached even for a record
  // that fails.
  catalogsOnly_ = false;
  return counters_.malformedMeta == malformed && !metaKind_.empty();
}

void Session::OnMetaRecord(const uint8_t* text, size_t size, MetaRecord* seen) {
  recordText_ = text;
  recordSize_ = size;
  try {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next check.
    const Json record = Json::parse(text, text + size, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) {
      ++counters_.malformedMeta;
      return;
    }
    // The kind, kept for the callback (and ReadMeta) in a buffer of the
    // session's: the record's own string dies with it.
    metaKind_.clear();
    GetString(record, "kind", &metaKind_);
    if (catalogsOnly_ && metaKind_ != "catalog") return;
    MetaReader::Read(*this, record);
    // A view into metaKind_, good until the next record overwrites that buffer.
    seen->kind = metaKind_;
    if (metaKind_ == "catalog") GetU64(record, "seq", &seen->seq);
  } catch (...) {
    // A value of an unexpected type or no memory: the record is dropped.
    ++counters_.malformedMeta;
  }
}

// Applies one record by its kind. Known kinds reach the counting at the end, except catalogs,
// which count themselves once validated. Unknown kinds return before metaSeen_ is set, so a
// connection carrying only those can still get the noMeta callback.
void MetaReader::Read(Session& s, const Json& record) {
  std::string kind;
  GetString(record, "kind", &kind);
  if (kind == "clock") {
    uint64_t mono = 0;
    int64_t utc = 0;
    // Both values are read into locals first, so a record lacking one leaves the previous clock
    // whole.
    if (!GetU64(record, "mono_us", &mono) || !GetI64(record, "utc_ns", &utc)) {
      ++s.counters_.malformedMeta;
      return;
    }
    s.hasClock_ = true;
    s.clockMonoUs_ = mono;
    s.clockUtcNs_ = utc;
  } else if (kind == "catalog") {
    Catalog(s, record);
    return;
  } else if (kind == "loss") {
    const auto streams = record.find("streams");
    if (streams == record.end() || !streams->is_array()) {
      ++s.counters_.malformedMeta;
      return;
    }
    // A malformed entry is counted and skipped; the rest of the list still applies.
    for (const Json& entry : *streams) Loss(s, entry, false);
  } else if (kind == "gone") {
    Loss(s, record, true);
  } else if (kind == "hello") {
    // Filled from scratch so that a field absent from this record does not keep a value from an
    // earlier hello.
    Hello hello;
    GetU64(record, "version", &hello.version);
    GetString(record, "daemon", &hello.daemon);
    GetString(record, "boot", &hello.boot);
    GetU64(record, "conn", &hello.conn);
    GetString(record, "hub", &hello.hub);
    s.hello_ = std::move(hello);
  } else if (kind == "pong") {
    Pong(s, record);
  } else {
    ++s.counters_.unknownMeta;
    if (s.callbacks_.other) {
      s.callbacks_.other(kind, std::string_view(reinterpret_cast<const char*>(s.recordText_),
                                                s.recordSize_));
    }
    return;
  }
  ++s.counters_.metaRecords;
  s.metaSeen_ = true;
}

void MetaReader::Loss(Session& s, const Json& entry, bool gone) {
  uint64_t wire = 0, written = 0, sent = 0, lost = 0;
  int64_t id = 0;
  // The bound on `wire` must hold before the cast to uint8_t: 256 would otherwise be booked on
  // stream 0.
  if (!entry.is_object() || !GetU64(entry, "wire", &wire) || wire > 255 ||
      !GetU64(entry, "written", &written) || !GetU64(entry, "sent", &sent) ||
      !GetU64(entry, "lost", &lost)) {
    ++s.counters_.malformedMeta;
    return;
  }
  if (!GetI64(entry, "id", &id)) id = static_cast<int64_t>(wire);
  // Only a hub writes these: what it dropped for this client (too slow for
  // them, or their queue full) is lost to this host as much as what the
  // daemon lost; what a rate cap skipped ("decimated", only when not 0) is
  // counted apart.
  uint64_t dropped = 0, decimated = 0;
  GetU64(entry, "dropped", &dropped);
  GetU64(entry, "decimated", &decimated);
  s.CountLoss(static_cast<uint8_t>(wire), id, written, sent, lost + dropped, decimated, gone);
}

// Gathers one part of a catalog and installs the whole when the last missing part arrives. Until
// then the session keeps using the previous catalog. Parts may come in any order, and `part` is
// checked against `parts` before it indexes the table.
void MetaReader::Catalog(Session& s, const Json& record) {
  uint64_t seq = 0, part = 0, parts = 0;
  const auto streams = record.find("streams");
  // A catalog of 255 streams never needs more than a few parts; the bound
  // keeps a hostile count from sizing the part table.
  constexpr uint64_t kMaxParts = 256;
  if (!GetU64(record, "seq", &seq) || !GetU64(record, "part", &part) ||
      !GetU64(record, "parts", &parts) || parts == 0 || parts > kMaxParts || part >= parts ||
      streams == record.end() || !streams->is_array()) {
    ++s.counters_.malformedMeta;
    return;
  }
  if (!s.pendingActive_ || s.pendingSeq_ != seq || s.pendingParts_ != parts) {
    // A new catalog begins; an unfinished one is dropped.
    s.pendingActive_ = true;
    s.pendingSeq_ = seq;
    s.pendingParts_ = static_cast<uint32_t>(parts);
    s.pendingHave_ = 0;
    s.pending_.resize(parts);
    for (auto& p : s.pending_) p.clear();
    s.pendingGot_.assign(parts, false);
  }
  std::vector<StreamInfo>& entries = s.pending_[part];
  // A repeated part replaces its earlier entries, and pendingGot_ keeps it from counting twice:
  // with two parts, the sequence 0, 0, 1 installs only at the third record.
  entries.clear();
  for (const Json& j : *streams) {
    StreamInfo info;
    if (ReadEntry(j, &info)) {
      entries.push_back(std::move(info));
    } else {
      ++s.counters_.malformedMeta;
    }
  }
  if (!s.pendingGot_[part]) {
    s.pendingGot_[part] = true;
    ++s.pendingHave_;
  }
  ++s.counters_.metaRecords;
  s.metaSeen_ = true;
  if (s.pendingHave_ == s.pendingParts_) s.InstallCatalog();
}

// A pong: the ping's number is the host time it left (this session's pings,
// host::WallMicros), mono_us the robot clock when the hub answered.
void MetaReader::Pong(Session& s, const Json& record) {
  uint64_t robot = 0;
  const auto ping = record.find("ping");
  if (s.feedHostUs_ == 0 || !GetU64(record, "mono_us", &robot) || ping == record.end() ||
      !ping->is_number() || robot > static_cast<uint64_t>(INT64_MAX)) {
    return;
  }
  const double sent = ping->get<double>();
  const double trip = static_cast<double>(s.feedHostUs_) - sent;
  // Written as a negated range so that NaN would fail too. It also keeps `sent` close to
  // feedHostUs_ before it is cast to an integer. Sent at 1000000 and received at 1004000 is a trip
  // of 4000.
  if (!(trip >= 0 && trip <= static_cast<double>(Session::kMaxRoundTripUs))) return;
  if (!s.offset_.Add(static_cast<int64_t>(sent), static_cast<int64_t>(robot), s.feedHostUs_)) {
    return;
  }
  ++s.counters_.pongs;
  // The estimate and its time are stored together, since Describe applies the drift from
  // estimateAt_ onward.
  s.estimate_ = s.offset_.At(s.feedHostUs_);
  s.estimateAt_ = s.feedHostUs_;
}

void Session::InstallCatalog() {
  catalog_.clear();
  byWire_.fill(-1);
  for (uint32_t part = 0; part < pendingParts_; ++part) {
    for (StreamInfo& info : pending_[part]) {
      // The check also limits the catalog to 256 entries, one per wire id, so an index fits in
      // int16_t.
      if (byWire_[info.wire] >= 0) {
        ++counters_.malformedMeta;  // one wire id twice: the first holds it
        continue;
      }
      byWire_[info.wire] = static_cast<int16_t>(catalog_.size());
      catalog_.push_back(std::move(info));
    }
    pending_[part].clear();
  }
  pendingActive_ = false;
  ++counters_.catalogs;
  // Called last, when catalog_ and byWire_ agree again, so the callback can look streams up.
  if (callbacks_.catalogChanged) callbacks_.catalogChanged();
}

void Session::CountLoss(uint8_t wire, int64_t id, uint64_t written, uint64_t sent, uint64_t lost,
                        uint64_t decimated, bool gone) {
  LossBase& base = lossBase_[wire];
  // A different id means the wire id now belongs to another stream, whose counts start from zero.
  if (!base.known || base.id != id) base = LossBase{true, id, 0, 0, 0, 0};
  // Counts only rise within a stream's life; a fall is taken as a new start.
  auto rise = [](uint64_t now, uint64_t before) { return now >= before ? now - before : now; };
  StreamCounts& totals = counts_[wire];
  LossEvent event;
  event.wire = wire;
  event.id = id;
  // With a baseline of 5, a record saying 8 adds 3; a following record saying 2 is a new start and
  // adds 2.
  event.lostSince = rise(lost, base.lost);
  event.written = written;
  event.sent = sent;
  event.lost = lost;
  event.decimated = decimated;
  event.decimatedSince = rise(decimated, base.decimated);
  event.gone = gone;
  totals.written += rise(written, base.written);
  totals.sent += rise(sent, base.sent);
  totals.lost += event.lostSince;
  totals.decimated += event.decimatedSince;
  base.written = written;
  base.sent = sent;
  base.lost = lost;
  base.decimated = decimated;
  // Forgotten only after the final rises are added, so the next stream on this wire id is counted
  // from zero.
  if (gone) base = LossBase{};
  event.info = Stream(wire);
  // Points at the running totals, which already include this record when the callback sees them.
  event.totals = &totals;
  if (callbacks_.loss) callbacks_.loss(event);
}

}  // namespace quorl::host
