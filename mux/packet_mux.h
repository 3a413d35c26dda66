// Packet multiplexers: turn the streams of many sets into one sequence of
// packets, copied straight from shared memory into the caller's buffer.
//
// PacketMuxRoundRobin gives every source a turn in circular order; a source
// that fell behind its ring jumps to its newest packet. PacketMuxFIFO always
// takes the packet with the smallest timestamp (unsigned 32-bit comparison;
// among equal stamps the source added first) at the front of any source; a
// source that fell behind resumes at its oldest held packet. In both, a
// packet that cannot be copied (longer than maxLen, or dropped during the
// copy) is skipped for good.
//
// Round robin remembers each stream's `newest` from its last lookup and
// reads the stream's counters, which its writer keeps changing, once per
// packet, after the copy (PacketStream::ReadNext); so it may learn only then
// that the source fell behind, and takes the newest packet in the same
// turn. With two sources or more it looks up the next packets of up to
// kBatch sources in turn at once: it copies each into a place of its own,
// then re-checks all their counter lines together, so that the transfers of
// those lines from the writers' cores overlap instead of following one
// another; the packets then leave one per call in the same order, each
// re-checked exactly as a lone lookup is, and a packet longer than a place
// is read at its turn straight into the caller's buffer. With one source,
// while one packet is framed, it has the lines of the next packet fetched.
//
// Each stream of a set becomes one source with its own cursor (a set added
// twice is drained twice). A set must stay mapped until RemoveStreamSet has
// taken its sources out; the order of the other sources is kept.
//
// Untrusted sets. AddStreamSet(set, mappedBytes) checks the set header and
// every stream's data area once against the mapping and reads only inside
// what it checked, whatever the owner writes later; inconsistent streams are
// skipped. Pass SMMSharedMemRegion::GetBase() and GetSize() of the region.
// AddStreamSet(set) trusts the set (this process's own memory).
//
// Thread safety: none; one thread (the object's entries) uses a multiplexer.
// The streams it reads may be written concurrently by other threads and
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mux/stream_source.h"
#include "streams/packet_stream.h"

namespace quorl {

class PacketMux {
 public:
  virtual ~PacketMux() = default;

  // Adds every stream that the set at `set` (a region's payload, where its
  // PacketStreamSet header lies) holds now. Streams created later are never
  // read.
  void AddStreamSet(const void* set) { AddStreamSet(set, kTrustedSet); }
  virtual void AddStreamSet(const void* set, size_t mappedBytes) = 0;
  // Takes out every source added with `set`; its memory may go afterwards.
  // Returns how many sources went.
  virtual int RemoveStreamSet(const void* set) = 0;
  // True when no source of `set` has a packet left to take.
  virtual bool Drained(const void* set) const = 0;

  // Accounting: every source counts from now (a source added later counts
  // from when it was added); round robin also moves every cursor to the
  // newest packet held (the catch-up rule at that moment), so what a stream
  // held before is not counted. Counts of source i, 0 to NumSources() - 1;
  // the source the last packet came from.
  virtual void StartCounting() = 0;
  virtual size_t NumSources() const = 0;
  virtual StreamCounts Counts(size_t i) const = 0;
  virtual size_t LastSource() const = 0;

  // Copies one packet chosen by the policy into `info` and info.data (room
  // for maxLen bytes). False when no source has a packet that could be
  // copied; `info` is then meaningless.
  virtual bool GetNextPacket(PacketInfo& info, int32_t maxLen) = 0;

  // GetNextPacket without the last copy where the multiplexer holds a
  // re-checked copy of the packet already: info.data then points at that
  // copy, which stays as it is until the multiplexer next looks packets up
  // (GetNextPacket or TakeNextPacket). Otherwise the packet is copied to
  // `buffer` (room for maxLen bytes), and info.data is `buffer`.
  virtual bool TakeNextPacket(PacketInfo& info, int32_t maxLen, uint8_t* buffer) {
    info.data = buffer;
    return GetNextPacket(info, maxLen);
  }
};

class PacketMuxRoundRobin : public PacketMux {
 public:
  // Batches from `minBatchSources` sources on (tests give 1 to batch a lone
  // source, or more sources than they add to read one at a time).
  explicit PacketMuxRoundRobin(uint32_t minBatchSources = kMinBatchSources);
  PacketMuxRoundRobin(const PacketMuxRoundRobin&) = delete;
  PacketMuxRoundRobin& operator=(const PacketMuxRoundRobin&) = delete;

  using PacketMux::AddStreamSet;
  void AddStreamSet(const void* set, size_t mappedBytes) override;
  int RemoveStreamSet(const void* set) override;
  bool Drained(const void* set) const override;
  // Visits each source at most once, beginning at Current().
  bool GetNextPacket(PacketInfo& info, int32_t maxLen) override;
  // A batch's packet comes from its place.
  bool TakeNextPacket(PacketInfo& info, int32_t maxLen, uint8_t* buffer) override;

  size_t NumSources() const override { return sources_.size(); }
  // The source visited first by the next call.
  uint32_t Current() const { return taken_ < staged_ ? turn_ : current_; }
  void StartCounting() override;
  StreamCounts Counts(size_t i) const override;
  size_t LastSource() const override { return last_; }

  // Sources looked up together, from how many sources on, and the bytes a
  // packet may have to be copied through a place of the batch. A lone
  // source has no other line to overlap with: its lines are fetched one
  // packet ahead instead, without the place's copy.
  static constexpr uint32_t kBatch = 16;
  static constexpr uint32_t kMinBatchSources = 2;
  static constexpr int32_t kPlaceSize = 1024;

 private:
  // One packet of a batch. Its source's cursor already lies past it (ready)
  // or at it (to be read at its turn).
  struct Entry {
    enum class State : uint8_t {
      kPending,  // copied into its place, awaiting the re-check
      kReady,    // copied and re-checked: handed out at its turn
      kDirect,   // read at its turn as a lone lookup (longer than a place, or renewed)
      kRetry,    // dropped during the copy: the packet the catch-up rule named is read at its turn
      kNone,     // nothing to hand out
    };
    uint32_t source = 0;
    int32_t cursor = 0;
    // The source's cursor as it was before this lookup (after following a
    // renewal, whose shift is booked at once): until the entry is handed
    // out, the counts see the source as not yet visited, and taking the
    // batch back puts the cursor here.
    int64_t before = 0;
    State state = State::kNone;
    PacketStream::PendingNext pending;
    PacketInfo info;  // data: the entry's place
  };

  // The old loop: one source at a time, with the next one's lines fetched.
  bool GetOne(PacketInfo& info, int32_t maxLen);
  // Looks up the packets of the next sources in turn, visiting at most
  // `visits` of them; returns how many it visited.
  uint32_t Stage(int32_t maxLen, uint32_t visits);
  // Both lookups: with `inPlace`, info.data is pointed at a ready entry's
  // place instead of receiving a copy of it.
  bool Next(PacketInfo& info, int32_t maxLen, bool inPlace);
  // The entry's packet into `info`; false when it has none after all.
  bool HandOut(Entry& e, PacketInfo& info, int32_t maxLen, bool inPlace);
  // A visit of source `index` as the old loop makes it: the lookup, and once
  // more after a renewal. Whether a packet was copied to `info`.
  bool Visit(uint32_t index, PacketInfo& info, int32_t maxLen);
  // Puts the cursors of the sources whose entries were not handed out yet
  // back where they were, and the turn at the first of them, as if they had
  // never been looked up; the caller is about to change the sources or their
  // counts.
  void Unstage();
  // Prefetch hints for the sources `next` and the one after it.
  void Prefetch(uint32_t next) const;

  std::vector<StreamSource> sources_;
  uint32_t minBatchSources_;
  uint32_t current_ = 0;
  size_t last_ = 0;
  // The batch: entries [taken_, staged_) still to hand out.
  uint32_t staged_ = 0;
  uint32_t taken_ = 0;
  uint32_t turn_ = 0;  // while the batch lasts: the source after the last one handed out
  Entry batch_[kBatch];
  alignas(64) uint8_t places_[kBatch][kPlaceSize];
};

class PacketMuxFIFO : public PacketMux {
 public:
  PacketMuxFIFO();
  PacketMuxFIFO(const PacketMuxFIFO&) = delete;
  PacketMuxFIFO& operator=(const PacketMuxFIFO&) = delete;

  using PacketMux::AddStreamSet;
  void AddStreamSet(const void* set, size_t mappedBytes) override;
  int RemoveStreamSet(const void* set) override;
  bool Drained(const void* set) const override { return StreamSourcesDrained(set, sources_); }
  // Describes the front packet of every source and copies the oldest. A
  // call gives up (false) after as many failed copies as its sources can
  // hold packets, so that no stream can keep it busy; the next call goes on.
  bool GetNextPacket(PacketInfo& info, int32_t maxLen) override;

  size_t NumSources() const override { return sources_.size(); }
  void StartCounting() override;
  StreamCounts Counts(size_t i) const override { return CountsOf(sources_[i]); }
  size_t LastSource() const override { return last_; }

 private:
  std::vector<StreamSource> sources_;
  size_t last_ = 0;
};

}  // namespace quorl
