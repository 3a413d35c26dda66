// The daemon's meta stream (net/meta_format.h): what every host is told, in
// band, about the streams it gets, the daemon's clock and the losses.
//
// The records lie in a packet stream of the daemon's own (id 191) in private
// memory, written here and drained by the pump before any producer packet,
// so each connection begins with hello, the catalog and a clock record, and
// every later record goes out in order. While a host is connected Service
// writes a clock record and the loss counts that changed once a second, the
// catalog again when a stream came or went (at once) or was described again
// (a few times a second at most), and a gone record with the final
// counts of each stream that leaves.
//
// Counts come from the multiplexer (PacketMux::Counts), which starts them
// afresh for every connection; names, types and producers from the region
// exchange and its registry.
//
// Ownership: the ring is allocated once, at construction, and reused; the
// catalog and loss tables grow to the number of streams and are reused.
// Thread safety: the object's one thread.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "mux/packet_mux.h"
#include "mux/stream_source.h"
#include "net/meta_format.h"
#include "streams/packet_stream.h"
#include "streams/stream_writer.h"

namespace quorl {

class RegionExchange;

class MetaStream {
 public:
  static constexpr int32_t kDataBytes = 512 * 1024;
  static constexpr uint32_t kPeriodMicros = 1000000;
  static constexpr size_t kLossPerRecord = 500;  // streams in one loss record
  static constexpr uint32_t kRedescribedGapMicros = 250000;

  MetaStream();
  ~MetaStream();
  MetaStream(const MetaStream&) = delete;
  MetaStream& operator=(const MetaStream&) = delete;

  // False when the ring could not be allocated: no record is ever written.
  bool Ok() const { return source_.stream != nullptr; }
  // Off: no connection gets records (for tests of the pump that follow
  // bytes of their own through the blocks).
  void SetEnabled(bool on) { enabled_ = on; }
  // Where the streams and their counts come from. Both must outlive this.
  void Attach(PacketMux* mux, const RegionExchange* exchange);

  // A host connected: the multiplexer's counts start afresh, older records
  // are skipped, and hello, the catalog and a clock record are written.
  void BeginConnection();
  // A connection ended: nothing more is written until the next.
  void EndConnection() { live_ = false; }
  // A stream set came (the catalog is written again soon) or is about to
  // leave the multiplexer (each of its streams' final counts go out now).
  void SetJoined() { catalogDue_ = true; }
  // A stream was described again: the catalog is written again too, but at
  // most once per kRedescribedGapMicros, with the latest descriptions, so
  // that a producer re-describing without end cannot flood the hosts.
  void SetRedescribed() { redescribedDue_ = true; }
  void SetLeaving(const void* set);

  // Writes what is due at `nowMicros` (the packets' clock): the catalog when
  // it changed, and once a period a clock record and the changed counts.
  // Returns whether it wrote anything (which may have taken a while).
  bool Service(uint32_t nowMicros);

  // Copies the next record into `info` and info.data, as the multiplexer
  // does with a packet; false when there is none.
  bool Next(PacketInfo& info, int32_t maxLen);

  uint64_t Connections() const { return connections_; }

 private:
  void Put(size_t size);  // record_[0, size) as one packet
  void WriteHello();
  void WriteCatalog();
  void WriteClock();
  void WriteLoss();
  meta::StreamCounts ToMeta(const StreamCounts& c) const;

  PacketMux* mux_ = nullptr;
  const RegionExchange* exchange_ = nullptr;
  void* block_ = nullptr;
  StreamWriter writer_;
  StreamSource source_;  // the reading side, cursor included
  bool live_ = false;
  bool enabled_ = true;
  bool catalogDue_ = false;
  bool redescribedDue_ = false;
  uint32_t lastCatalog_ = 0;  // when the catalog was last written
  uint32_t lastPeriod_ = 0;
  uint64_t boot_ = 0;
  uint64_t connections_ = 0;
  uint64_t catalogSeq_ = 0;
  std::vector<uint8_t> record_;  // one record being encoded
  std::vector<meta::CatalogEntry> entries_;
  std::vector<meta::StreamCounts> changed_;
  // What the last loss record said, per (set, wire id).
  std::map<std::pair<const void*, uint8_t>, StreamCounts> reported_;
};

}  // namespace quorl
