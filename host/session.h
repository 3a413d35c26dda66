// The session layer: a Decoder that also reads the daemon's meta stream
// (net/meta_format.h), so that every packet arrives named, described, on the
// robot's 64-bit clock and on UTC, with its fields decoded, and every
// stream's losses are counted.
//
// Usage:
//   Session::Callbacks on;
//   on.packet = [&](const SessionPacket& p) { Show(p.name, p.robotUs, p.fields); return true; };
//   on.loss = [&](const LossEvent& e) { Report(e.wire, e.lostSince); };
//   Session session(std::move(on));
//   while (ReadSome(buf, &n)) {
//     session.Feed(buf, n);
//     if (session.failed()) { Report(session.error().Message()); break; }
//   }
//   // New connection: session.Reset();
//
// Meta records. A packet of stream 191 that begins with "QRM1" is a meta
// record: it is read, never delivered. Any other packet of 191 is delivered
// like every other one and counted (Counters::notMetaOn191). A record that is
// not one JSON object of a known shape is ignored and counted
// (Counters::malformedMeta); unknown kinds and fields are ignored.
//
// Time. robotUs is the packet's 32-bit stamp unwrapped to the daemon's
// 64-bit microsecond clock: the value nearest the latest clock record's
// mono_us that has the stamp's low 32 bits, so stamps keep rising across
// 2^32. utcNs is robotUs placed on that record's UTC (valid when hasUtc).
// Before the first clock record of a connection, and without a meta stream,
// stamps are unwrapped relative to the first packet (whose robotUs is its own
// stamp), each nearest the previous packet's.
//
// The host's clock. Through quorl-hub, a client that sends {"ping": T},
// T its host clock in microseconds (host::WallMicros), gets a pong record
// with the robot clock at that moment. Bytes fed with their receive time
// (Feed's hostUs) make each pong a round-trip sample of clock_offset.h;
// once there is one, every packet also has hostUs, its robotUs on the host's
// clock. A pong whose round trip is negative or longer than kMaxRoundTripUs
// (not this session's ping, or no receive time given) is not used. The
// session sends nothing itself: the caller writes the pings.
//
// Without a meta stream. When a connection has delivered
// Options::noMetaPackets packets, or packets spanning Options::noMetaSpanUs,
// and no meta record, Callbacks::noMeta is called once for that connection;
// packets go on arriving, without names.
//
// Counts. received counts delivered packets; written, sent and lost come from
// loss records, summed over every stream that held the wire id. They run over
// the session's whole life, across connections (Reset keeps them;
// ResetCounts clears them). A loss record's counts are cumulative since its
// connection began; lostSince is the rise since that stream's previous
// record.
//
// Pointers handed to callbacks (SessionPacket::info, payloads, names) are
// valid during the callback only. Callbacks must not call Feed or Reset.
//
// Thread safety: none; one session belongs to one thread at a time.
// Memory: besides the decoder's buffer, the catalog and a few buffers reused
// for every record, nothing is allocated per packet; Fields::AppendJson
// appends to a string the caller keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock_offset.h"
#include "host/decoder.h"
#include "streams/stream_description.h"

namespace quorl::host {

// A stream as the latest complete catalog describes it.
struct StreamInfo {
  uint8_t wire = 0;
  int64_t id = 0;
  int64_t type = 0;
  int64_t pid = 0;
  std::string program;
  std::string name;
  std::string encodingName;  // as the daemon sent it
  Encoding encoding = Encoding::kNone;  // kNone for an unknown or absent encoding
  std::string layoutText;
  std::string units;
  Layout layout;             // parsed, for a struct stream
  std::string layoutError;   // why a struct stream's layout is unusable; empty when fine
  bool HasLayout() const { return encoding == Encoding::kStruct && layoutError.empty(); }
};

// A packet's fields, decoded from its payload by its stream's encoding.
class Fields {
 public:
  enum class Kind : uint8_t { kNone, kStruct, kJson };

  Fields() = default;
  Fields(Kind kind, const Layout* layout, const uint8_t* payload, size_t size)
      : kind_(kind), layout_(layout), payload_(payload), size_(size) {}

  // kStruct for a struct stream with a usable layout, kJson for a json
  // stream, otherwise kNone.
  Kind kind() const { return kind_; }
  // For kStruct: the layout, and whether the payload holds it (a shorter one
  // does not; bytes beyond it are ignored).
  const Layout* layout() const { return layout_; }
  bool complete() const { return kind_ == Kind::kStruct && layout_ && size_ >= layout_->size; }
  const uint8_t* payload() const { return payload_; }

  // Appends the fields as one compact JSON object: a struct's fields by
  // name in layout order (arrays as arrays, char fields as strings, floats
  // always with a fraction or an exponent, non-finite floats as null), a
  // json payload as it is without its whitespace (host/json_text.h). Returns
  // false and appends nothing when there are no fields: kNone, a short
  // struct payload, a json payload whose exact bytes are not one valid
  // UTF-8 JSON object.
  bool AppendJson(std::string* out) const;

 private:
  Kind kind_ = Kind::kNone;
  const Layout* layout_ = nullptr;
  const uint8_t* payload_ = nullptr;
  size_t size_ = 0;
};

struct SessionPacket {
  Packet packet;                      // as the decoder gave it
  const StreamInfo* info = nullptr;   // null when the catalog has no entry
  std::string_view name;              // empty without one
  uint64_t robotUs = 0;
  int64_t utcNs = 0;
  bool hasUtc = false;
  int64_t hostUs = 0;  // robotUs on the host's clock (wall microseconds), when hasHost
  bool hasHost = false;
  Fields fields;
};

struct StreamCounts {
  uint64_t received = 0;
  uint64_t written = 0;
  uint64_t sent = 0;
  uint64_t lost = 0;
  // Skipped by quorl-hub for this client's rate cap: not a loss, and never
  // sent (a loss record's "decimated"; 0 from a daemon).
  uint64_t decimated = 0;
};

// One stream's entry of a loss record, or a stream that went.
struct LossEvent {
  uint8_t wire = 0;
  int64_t id = 0;
  uint64_t lostSince = 0;   // rise of lost since this stream's previous record
  uint64_t written = 0;     // the record's counts
  uint64_t sent = 0;
  uint64_t lost = 0;  // through quorl-hub, with what the hub dropped for this client
  uint64_t decimated = 0;         // the record's "decimated", 0 when absent
  uint64_t decimatedSince = 0;    // its rise since the stream's previous record
  bool gone = false;
  const StreamInfo* info = nullptr;  // the stream's catalog entry, when it has one
  const StreamCounts* totals = nullptr;
};

struct Hello {
  uint64_t version = 0;
  std::string daemon;
  std::string boot;
  uint64_t conn = 0;
  std::string hub;  // quorl-hub's name and version; empty from the daemon itself
};

struct Counters {
  uint64_t metaRecords = 0;     // records read and used
  uint64_t malformedMeta = 0;   // records ignored as malformed (or entries of them)
  uint64_t unknownMeta = 0;     // records of an unknown kind
  uint64_t notMetaOn191 = 0;    // packets of stream 191 without the magic, delivered
  uint64_t catalogs = 0;        // complete catalogs installed
  uint64_t pongs = 0;           // pong records used as clock samples
};

class PacketGate;

// A meta record as it came, magic included, for a program that forwards
// the records themselves (the uplink): its kind ("" when it is no JSON
// object) and, for a catalog part, its seq.
struct MetaRecord {
  std::string_view kind;
  uint64_t seq = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

class Session {
 public:
  struct Callbacks {
    // Return false to make Feed return right after this packet.
    std::function<bool(const SessionPacket&)> packet;
    std::function<void(const LossEvent&)> loss;
    std::function<void()> catalogChanged;
    std::function<void()> noMeta;
    // A record of a kind the session does not read (a hub's "trigger" or
    // "error" answer, say), its JSON text after the magic; counted as
    // Counters::unknownMeta.
    std::function<void(std::string_view kind, std::string_view record)> other;
    // Every meta record, after the session read it (hello(), catalog()
    // and the counts already show it).
    std::function<void(const MetaRecord&)> metaRecord;
  };
  struct Options {
    uint32_t maxRecordSize = wire::kMaxPacketSize;
    uint64_t noMetaPackets = 1000;
    uint64_t noMetaSpanUs = 3'000'000;
  };

  explicit Session(Callbacks callbacks) : Session(std::move(callbacks), Options{}) {}
  Session(Callbacks callbacks, Options options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static constexpr int64_t kMaxRoundTripUs = 10'000'000;

  // As Decoder::Feed.
  size_t Feed(const uint8_t* data, size_t size);
  // The same, for bytes received at host time `hostUs` (wall microseconds).
  size_t Feed(const uint8_t* data, size_t size, int64_t hostUs);
  // A new connection: forgets the decoder's state, the catalog, the clock
  // and the loss records' baselines; keeps the counts.
  void Reset();
  void ResetCounts();
  // Packets the gate does not pass are neither counted nor delivered (a
  // daemon client's chosen streams, and what a resume already had). Null:
  // every packet. The gate outlives the session's use of it.
  void SetGate(PacketGate* gate) { gate_ = gate; }
  // A meta record (magic included) that came some other way than the byte
  // stream (the uplink's JetStream messages): read as Feed would read it,
  // the callbacks called. With catalogsOnly, records of other kinds are
  // left unread. False when it is no record, or one the meta reader found
  // malformed or without a kind.
  bool ReadMeta(const uint8_t* record, size_t size, bool catalogsOnly = false);

  bool failed() const { return decoder_.failed(); }
  const DecodeError& error() const { return decoder_.error(); }
  const Decoder& decoder() const { return decoder_; }

  const std::vector<StreamInfo>& catalog() const { return catalog_; }
  // The catalog's entry for a wire id or a name, or null.
  const StreamInfo* Stream(uint8_t wire) const;
  const StreamInfo* FindStream(std::string_view name) const;
  const StreamCounts& Counts(uint8_t wire) const { return counts_[wire]; }
  const Counters& counters() const { return counters_; }

  bool metaSeen() const { return metaSeen_; }
  bool hasClock() const { return hasClock_; }
  // Callbacks::noMeta has been called for this connection.
  bool noMetaNoticed() const { return noMetaTold_; }
  const Hello& hello() const { return hello_; }
  // Whether the peer is quorl-hub (its hello says so).
  bool viaHub() const { return !hello_.hub.empty(); }
  // The robot clock against the host's, from this connection's pongs.
  const ClockOffset& clockOffset() const { return offset_; }

 private:
  struct LossBase {
    bool known = false;
    int64_t id = 0;
    uint64_t written = 0, sent = 0, lost = 0, decimated = 0;
  };

  bool OnPacket(const Packet& packet);
  SessionPacket Describe(const Packet& packet, uint64_t robotUs) const;
  bool Deliver(const SessionPacket& packet);
  void OnMetaRecord(const uint8_t* text, size_t size, MetaRecord* seen);
  void CountLoss(uint8_t wire, int64_t id, uint64_t written, uint64_t sent, uint64_t lost,
                 uint64_t decimated, bool gone);
  void InstallCatalog();
  uint64_t Unwrap(uint32_t stamp);
  friend struct MetaReader;

  Callbacks callbacks_;
  Options options_;
  PacketGate* gate_ = nullptr;
  Decoder decoder_;

  std::vector<StreamInfo> catalog_;
  std::array<int16_t, 256> byWire_;  // index into catalog_, -1 for none

  // The catalog being gathered: its seq, part count and the parts so far.
  bool pendingActive_ = false;
  uint64_t pendingSeq_ = 0;
  uint32_t pendingParts_ = 0;
  uint32_t pendingHave_ = 0;
  std::vector<std::vector<StreamInfo>> pending_;
  std::vector<bool> pendingGot_;

  bool metaSeen_ = false;
  bool hasClock_ = false;
  uint64_t clockMonoUs_ = 0;
  int64_t clockUtcNs_ = 0;
  bool hasLast_ = false;
  uint64_t lastRobotUs_ = 0;
  uint64_t firstRobotUs_ = 0;
  uint64_t ordinaryPackets_ = 0;  // this connection's, while no meta record came
  bool noMetaTold_ = false;
  Hello hello_;
  std::string metaKind_;  // the kind of the record being read
  bool catalogsOnly_ = false;

  // The host clock: the receive time of the bytes being fed (0: unknown),
  // and the estimate as of the latest pong, for placing packets.
  int64_t feedHostUs_ = 0;
  ClockOffset offset_;
  ClockOffset::Estimate estimate_;
  int64_t estimateAt_ = 0;
  // The meta record being read, for Callbacks::other.
  const uint8_t* recordText_ = nullptr;
  size_t recordSize_ = 0;

  std::array<StreamCounts, 256> counts_{};
  std::array<LossBase, 256> lossBase_{};
  Counters counters_;
};

}  // namespace quorl::host
