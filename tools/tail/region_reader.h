// Reads every stream of a packet stream region that another process writes,
// packet by packet, oldest first across the streams.
//
// The region is untrusted: the set header and every record are read through
// the stream code's bounded readers, with each stream's data area checked
// once against the mapping (PacketStream::SnapshotBounds). A stream whose
// record or data area does not fit is never read; a slot that does not fit
// reads as a lost packet. Streams the owner adds later are picked up. A
// stream renewed after its 2^31 - 1st packet goes on with the fresh ring's
// first (PacketStream::FollowRenewal); a record whose `newest` jumps back
// and forth only makes the reader start its stream over, within the limits
// of one Poll.
//
// Ownership: the reader borrows the mapping, which must outlive it.
// Thread safety: one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "streams/packet_stream.h"

namespace quorl::tail {

struct Packet {
  int32_t streamId = 0;  // the record's whole id word
  uint32_t timestamp = 0;
  int32_t size = 0;
  bool copied = false;            // false when the packet is larger than kMaxShownBytes
  const uint8_t* data = nullptr;  // `size` bytes when copied; valid during the call only
};

class RegionReader {
 public:
  // Packets larger than this are reported by size only.
  static constexpr size_t kMaxShownBytes = size_t{16} << 20;
  // One Poll hands out at most this many packets, so that a writer faster
  // than the reader cannot keep it in one call forever.
  static constexpr int kMaxPerPoll = 4096;

  // `payload` is the region's first byte after its 8-byte header.
  RegionReader(const uint8_t* payload, size_t payloadBytes);

  // Hands every packet not shown yet to `emit`, in timestamp order across
  // streams (a wrap of the 32-bit clock counts as later). Stops early when
  // `emit` returns false. Returns the number handed out.
  int Poll(const std::function<bool(const Packet&)>& emit);

  // Packets that were overwritten (or unreadable) before they could be shown.
  uint64_t Lost() const { return lost_; }
  // Streams seen so far that can be read.
  int Streams() const;

 private:
  struct Stream {
    const PacketStream* stream = nullptr;
    StreamBounds bounds;
    bool readable = false;
    // The next packet wanted. 64 bits, so that it can name the packet after
    // the last of a ring (2^31), which a renewal turns into packet 1.
    int64_t cursor = 0;
    bool started = false;  // the first catch-up from cursor 0 loses nothing
  };
  void FindStreams();
  // The next packet of `s` that can be described, or false.
  bool Next(Stream& s, PacketInfo* info);

  const uint8_t* payload_;
  size_t payloadBytes_;
  std::vector<Stream> streams_;
  std::vector<uint8_t> buffer_;
  uint64_t lost_ = 0;
};

}  // namespace quorl::tail
