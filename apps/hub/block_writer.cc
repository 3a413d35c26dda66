/*
 * Packs records back to back into length-prefixed blocks, splitting them where a block fills up.
 * Space for a block's header is skipped when the block opens and filled in by CloseBlock, so an
 * open block is unreadable until then. PutRecord and PutBytes check no bounds and rely on a
 * preceding successful Room.
 */
#include "apps/hub/block_writer.h"

#include <algorithm>
#include <cstring>

#include "net/wire_format.h"

namespace quorl::hub {

size_t BlockWriter::FramedSize(size_t size) {
  const size_t bytes = size + wire::kRecordHeaderSize;
  // An upper bound, not the exact size: 2000 payload bytes make 2010 with the record header, and
  // 2010 / 1016 + 2 counts three block headers, giving 2034.
  return bytes + (bytes / wire::kMaxBlockPayload + 2) * wire::kBlockHeaderSize;
}

bool BlockWriter::Room(size_t bytes) {
  if (size_ + bytes <= kCapacity) return true;
  if (sent_ == 0) return false;
  // Only unsent bytes move; an open block moves with them.
  std::memmove(buffer_.get(), buffer_.get() + sent_, size_ - sent_);
  // Cannot underflow, since Consumed never takes sent_ past the open block's start. Pointers from
  // data() are stale after this move.
  if (blockOpen_) blockStart_ -= sent_;
  size_ -= sent_;
  sent_ = 0;
  return size_ + bytes <= kCapacity;
}

void BlockWriter::Consumed(size_t n) {
  sent_ += std::min(n, size());
  if (sent_ == size_ && !blockOpen_) size_ = sent_ = 0;
}

void BlockWriter::CloseBlock() {
  if (!blockOpen_) return;
  blockOpen_ = false;
  const size_t length = size_ - blockStart_;
  if (length == wire::kBlockHeaderSize) {
    size_ = blockStart_;  // nothing in it
    return;
  }
  uint8_t* h = buffer_.get() + blockStart_;
  wire::PutU16(h + wire::kBlockLengthOffset, static_cast<uint16_t>(length));
  h[wire::kBlockSenderOffset] = blockSender_;
  std::memcpy(h + wire::kBlockConstOffset, wire::kBlockConst, sizeof wire::kBlockConst);
  h[wire::kBlockReservedOffset] = wire::kBlockReserved;
}

void BlockWriter::PutBytes(const uint8_t* data, size_t size) {
  while (size > 0) {
    // A block filled exactly stays open, and out of size(), until more bytes come or CloseBlock is
    // called.
    if (blockOpen_ && size_ - blockStart_ == wire::kMaxBlockSize) CloseBlock();
    if (!blockOpen_) {
      blockOpen_ = true;
      blockStart_ = size_;
      size_ += wire::kBlockHeaderSize;
    }
    const size_t n = std::min(size, wire::kMaxBlockSize - (size_ - blockStart_));
    std::memcpy(buffer_.get() + size_, data, n);
    size_ += n;
    data += n;
    size -= n;
  }
}

void BlockWriter::PutRecord(uint8_t stream, uint32_t stamp, const uint8_t* payload, size_t size,
                            uint8_t sender) {
  if (!blockOpen_) blockSender_ = sender;
  const size_t framed = wire::kRecordHeaderSize + size;
  const size_t used = blockOpen_ ? size_ - blockStart_ : wire::kBlockHeaderSize;
  // With no block open, 1006 payload bytes just fit (8 + 10 + 1006 = 1024), while 1007 take the
  // path below.
  if (used + framed <= wire::kMaxBlockSize) {
    // The record fits in the open block (or a new one) whole, as most do:
    // the same bytes as the general path below, written in place.
    if (!blockOpen_) {
      blockOpen_ = true;
      blockStart_ = size_;
      size_ += wire::kBlockHeaderSize;
    }
    uint8_t* p = buffer_.get() + size_;
    p[0] = wire::kRecordMarker;
    p[wire::kRecordStreamOffset] = stream;
    wire::PutU32(p + wire::kRecordLengthOffset, static_cast<uint32_t>(size));
    wire::PutU32(p + wire::kRecordTimeOffset, stamp);
    if (size != 0) std::memcpy(p + wire::kRecordHeaderSize, payload, size);
    size_ += framed;
    return;
  }
  uint8_t header[wire::kRecordHeaderSize];
  header[0] = wire::kRecordMarker;
  header[wire::kRecordStreamOffset] = stream;
  wire::PutU32(header + wire::kRecordLengthOffset, static_cast<uint32_t>(size));
  wire::PutU32(header + wire::kRecordTimeOffset, stamp);
  // The record header itself may be split: with 1020 bytes used, 4 of its 10 go here and 6 into
  // the next block.
  PutBytes(header, sizeof header);
  PutBytes(payload, size);
}

}  // namespace quorl::hub
