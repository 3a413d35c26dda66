/*
 * Tells a connected host about the daemon and its streams, as records in a private one-stream
 * block that is written and read back here. Each record is encoded into the shared buffer record_,
 * so Put must store it before the next is encoded; Next then hands the stored records out in
 * order. BeginConnection has to come first: until then Service and Next do nothing. Counts come
 * from the multiplexer, types and descriptions from the exchange.
 */
#include "core/meta_stream.h"

#include <random>

#include "platform/kernel.h"
#include "core/region_exchange.h"
#include "streams/format.h"
#include "streams/stream_set.h"
#include "streams/text_output.h"

namespace quorl {

namespace {
constexpr const char* kDaemonName = "quorl 0.1.0";
constexpr size_t kSetBytes = layout::kSetSize + MetaStream::kDataBytes;
// Room for the largest record: a catalog part and its slack.
constexpr size_t kRecordRoom = meta::kMaxCatalogPart + 4096;
}  // namespace

MetaStream::MetaStream() {
  if (AllocateMemoryBlock(kSetBytes, &block_) != 0 || block_ == nullptr) {
    block_ = nullptr;
    return;
  }
  uint8_t* base = static_cast<uint8_t*>(block_);
  PacketStreamSet* set = PacketStreamSet::At(base);
  set->Init(base + layout::kSetSize, base + kSetBytes);
  PacketStream* stream = set->GetStream(set->NewStream(kDataBytes, layout::kMaxSlots));
  if (stream == nullptr || !writer_.Attach(stream, base, kSetBytes)) return;
  stream->SetId(meta::kStreamId);
  stream->SetKindFlag(0);
  std::vector<StreamSource> sources;
  // The block holds just the stream made above; with any other count source_ stays unset and
  // record_ empty.
  if (AppendStreamSources(base, kSetBytes, &sources) != 1) return;
  source_ = sources[0];
  record_.resize(kRecordRoom);
  std::random_device random;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Every hello of
  // this object repeats the value, while conn goes up.
  boot_ = (uint64_t{random()} << 32) | random();
}

MetaStream::~MetaStream() = default;  // the block is the kernel's, freed with the process

// Either pointer may be null: without mux no catalog, loss or gone record is written, without
// exchange catalog entries carry only wire and id.
void MetaStream::Attach(PacketMux* mux, const RegionExchange* exchange) {
  mux_ = mux;
  exchange_ = exchange;
}

void MetaStream::Put(size_t size) {
  // An encoder's 0 means no record, so nothing is stored.
  if (size == 0 || !Ok()) return;
  (void)writer_.Write(record_.data(), static_cast<int32_t>(size), NowMicros());
}

void MetaStream::BeginConnection() {
  if (!Ok() || !enabled_) return;
  // What an earlier connection did not take belongs to nobody now.
  source_.nextSeq = int64_t{writer_.Newest()} + 1;
  live_ = true;
  ++connections_;
  if (mux_ != nullptr) mux_->StartCounting();
  // With nothing remembered, the first WriteLoss reports every source, even one whose counts are
  // still zero.
  reported_.clear();
  WriteHello();
  WriteCatalog();
  WriteClock();
  lastPeriod_ = NowMicros();
}

// Must run while the multiplexer still lists the set, whose final counts are read here. Forgetting
// them makes a later set at the same address count as new.
void MetaStream::SetLeaving(const void* set) {
  catalogDue_ = true;
  if (!live_ || mux_ == nullptr) return;
  for (size_t i = 0; i < mux_->NumSources(); ++i) {
    const StreamCounts c = mux_->Counts(i);
    if (c.set != set) continue;
    Put(meta::EncodeGone(ToMeta(c), record_.data(), record_.size()));
    reported_.erase({c.set, c.wireId});
  }
}

bool MetaStream::Service(uint32_t nowMicros) {
  if (!live_) return false;
  // Replaced descriptions wait until the gap since the last catalog has passed, so a burst of them
  // shares one catalog.
  const bool catalog =
      catalogDue_ || (redescribedDue_ && nowMicros - lastCatalog_ >= kRedescribedGapMicros);
  if (catalog) WriteCatalog();
  if (nowMicros - lastPeriod_ < kPeriodMicros) return catalog;
  lastPeriod_ = nowMicros;
  WriteClock();
  WriteLoss();
  return true;
}

bool MetaStream::Next(PacketInfo& info, int32_t maxLen) {
  // Asked before every packet: nothing new is one comparison with the
  // writer's own count.
  if (!live_ || source_.nextSeq > writer_.Newest()) return false;
  int32_t cursor;
  if (!source_.Cursor(&cursor) || !source_.stream->SeekOldest(cursor)) return false;
  const bool got = source_.stream->Read(cursor, info, maxLen, source_.bounds);
  // Taken from the cursor, so any move made by the seek carries over. A record that Read refuses
  // is passed too, and cannot block those behind it.
  source_.nextSeq = int64_t{cursor} + 1;
  return got;
}

void MetaStream::WriteHello() {
  meta::Hello hello;
  hello.daemon = kDaemonName;
  hello.boot = boot_;
  hello.conn = connections_;
  Put(meta::EncodeHello(hello, record_.data(), record_.size()));
}

void MetaStream::WriteClock() {
  uint64_t mono = 0;
  int64_t wall = 0;
  ReadClocks(&mono, &wall);
  Put(meta::EncodeClock(mono, wall, record_.data(), record_.size()));
}

void MetaStream::WriteCatalog() {
  catalogDue_ = false;
  redescribedDue_ = false;
  lastCatalog_ = NowMicros();
  if (mux_ == nullptr) return;
  entries_.clear();
  for (size_t i = 0; i < mux_->NumSources(); ++i) {
    const StreamCounts c = mux_->Counts(i);
    meta::CatalogEntry e;
    e.wire = c.wireId;
    e.id = c.id;
    RegionRegistry::Known known;
    if (exchange_ != nullptr && exchange_->Lookup(c.set, &known)) {
      e.type = known.type;
      if (known.owner != nullptr) {
        e.pid = known.owner->pid;
        e.program = known.owner->program;
      }
      if (const StreamDescription* d = known.DescriptionOf(c.id)) {
        e.name = d->name;
        e.encoding = EncodingName(d->encoding);
        e.layout = d->layout;
        e.units = d->units;
      }
    }
    entries_.push_back(e);
  }
  ++catalogSeq_;
  const uint32_t parts = meta::CountCatalogParts(entries_.data(), entries_.size());
  size_t begin = 0;
  for (uint32_t part = 0; part < parts; ++part) {
    // If five entries split after the third, the parts cover 0 to 2 and 3 to 4, under one
    // catalogSeq_. Without entries the range is empty.
    const size_t end = entries_.empty() ? 0 : meta::CatalogPartEnd(entries_.data(), entries_.size(), begin);
    Put(meta::EncodeCatalog(catalogSeq_, part, parts, entries_.data() + begin, end - begin,
                            record_.data(), record_.size()));
    begin = end;
  }
}

void MetaStream::WriteLoss() {
  if (mux_ == nullptr) return;
  changed_.clear();
  for (size_t i = 0; i < mux_->NumSources(); ++i) {
    const StreamCounts c = mux_->Counts(i);
    auto [it, fresh] = reported_.try_emplace({c.set, c.wireId}, c);
    // Totals are sent, not differences: 10 written, 8 sent, 2 lost is reported once, then again
    // only when one of the three changes.
    if (!fresh && it->second.written == c.written && it->second.sent == c.sent &&
        it->second.lost == c.lost) {
      continue;
    }
    it->second = c;
    changed_.push_back(ToMeta(c));
    if (changed_.size() == kLossPerRecord) {
      Put(meta::EncodeLoss(changed_.data(), changed_.size(), record_.data(), record_.size()));
      changed_.clear();
    }
  }
  if (!changed_.empty()) {
    Put(meta::EncodeLoss(changed_.data(), changed_.size(), record_.data(), record_.size()));
  }
}

meta::StreamCounts MetaStream::ToMeta(const StreamCounts& c) const {
  meta::StreamCounts m;
  m.wire = c.wireId;
  m.id = c.id;
  m.written = c.written;
  m.sent = c.sent;
  m.lost = c.lost;
  return m;
}

}  // namespace quorl
