/*
 * Turns a byte stream of blocks into packets, keeping partial headers and payloads in members so
 * that a Feed call may end at any byte. Feed picks each step from two counters: blockLeft_ at zero
 * means block header bytes are due, otherwise recordHeaderFill_ tells whether record header or
 * payload bytes come next. Record state is left alone while a block header is read, which is how a
 * record continues in the next block. Fail stores an error that ends the loop, and Emit clears the
 * record state before it runs the callback, so Feed can resume after a stop.
 */
#include "host/decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quorl::host {

std::string DecodeError::Message() const {
  // The longest text, with a 20-digit offset and two 10-digit values, stays under 100 characters.
  char text[128];
  const auto at = static_cast<unsigned long long>(offset);
  switch (code) {
    case DecodeErrorCode::kNone:
      return "no error";
    case DecodeErrorCode::kBlockTooShort:
      std::snprintf(text, sizeof text, "byte %llu: block length %" PRIu32 " is below %" PRIu32,
                    at, value, expected);
      break;
    case DecodeErrorCode::kBlockTooLong:
      std::snprintf(text, sizeof text, "byte %llu: block length %" PRIu32 " is above %" PRIu32,
                    at, value, expected);
      break;
    case DecodeErrorCode::kBadBlockConstant:
      std::snprintf(text, sizeof text, "byte %llu: block header byte is 0x%02" PRIx32
                    ", expected 0x%02" PRIx32, at, value, expected);
      break;
    case DecodeErrorCode::kBadRecordMarker:
      std::snprintf(text, sizeof text, "byte %llu: record marker is 0x%02" PRIx32
                    ", expected 0x%02" PRIx32, at, value, expected);
      break;
    case DecodeErrorCode::kRecordTooLarge:
      std::snprintf(text, sizeof text, "byte %llu: record length %" PRIu32
                    " is above the limit %" PRIu32, at, value, expected);
      break;
  }
  return text;
}

Decoder::Decoder(Callback callback, uint32_t maxRecordSize)
    : callback_(std::move(callback)), maxRecordSize_(maxRecordSize) {}

// The header arrays, packet_ and blockSender_ keep old values: each is written again before it is
// next read.
void Decoder::Reset() {
  offset_ = 0;
  error_ = DecodeError{};
  blockHeaderFill_ = 0;
  blockLeft_ = 0;
  blockOffset_ = 0;
  recordHeaderFill_ = 0;
  payloadFill_ = 0;
}

// recordHeaderFill_ stays at the full header size until Emit, so a record waiting for payload
// counts as unfinished without a look at payloadFill_.
bool Decoder::atBoundary() const {
  return blockHeaderFill_ == 0 && blockLeft_ == 0 && recordHeaderFill_ == 0;
}

void Decoder::Fail(DecodeErrorCode code, uint64_t offset, uint32_t value, uint32_t expected) {
  error_ = DecodeError{code, offset, value, expected};
}

// Each header byte is checked as soon as it arrives, so the error names the
// first wrong field even when the stream ends before the header does.
void Decoder::ConsumeBlockHeaderByte(uint8_t byte) {
  // Kept because the length can be judged only at its second byte, while the error must point at
  // the start of the block.
  if (blockHeaderFill_ == 0) blockOffset_ = offset_;
  const size_t index = blockHeaderFill_++;
  blockHeader_[index] = byte;
  ++offset_;
  if (index == wire::kBlockLengthOffset + 1) {
    const uint16_t length = wire::GetU16(blockHeader_ + wire::kBlockLengthOffset);
    if (length < wire::kMinBlockSize) {
      Fail(DecodeErrorCode::kBlockTooShort, blockOffset_, length, wire::kMinBlockSize);
    } else if (length > wire::kMaxBlockSize) {
      Fail(DecodeErrorCode::kBlockTooLong, blockOffset_, length, wire::kMaxBlockSize);
    }
  } else if (index >= wire::kBlockConstOffset && index < wire::kBlockConstOffset + 4) {
    const uint8_t want = wire::kBlockConst[index - wire::kBlockConstOffset];
    if (byte != want) Fail(DecodeErrorCode::kBadBlockConstant, offset_ - 1, byte, want);
  }
  if (blockHeaderFill_ == wire::kBlockHeaderSize) {
    blockHeaderFill_ = 0;
    blockSender_ = blockHeader_[wire::kBlockSenderOffset];
    // The range check has already run, so this cannot wrap: a length of 38 leaves 30 record bytes.
    blockLeft_ = wire::GetU16(blockHeader_ + wire::kBlockLengthOffset) - wire::kBlockHeaderSize;
  }
}

void Decoder::ConsumeRecordHeaderByte(uint8_t byte) {
  const size_t index = recordHeaderFill_++;
  recordHeader_[index] = byte;
  ++offset_;
  --blockLeft_;
  if (index == 0) {
    if (byte != wire::kRecordMarker) {
      Fail(DecodeErrorCode::kBadRecordMarker, offset_ - 1, byte, wire::kRecordMarker);
      return;
    }
    // Taken with the marker byte, since the rest of the header may arrive in a later block with
    // another sender.
    packet_.sender = blockSender_;
  } else if (index == wire::kRecordLengthOffset) {
    // Noted at the field's first byte: a block header may fall inside the four length bytes and
    // advance offset_ too, so counting back from the last one could miss.
    recordLengthOffset_ = offset_ - 1;
  } else if (index == wire::kRecordLengthOffset + 3) {
    const uint32_t length = wire::GetU32(recordHeader_ + wire::kRecordLengthOffset);
    if (length > maxRecordSize_) {
      Fail(DecodeErrorCode::kRecordTooLarge, recordLengthOffset_, length, maxRecordSize_);
    }
  }
  if (recordHeaderFill_ == wire::kRecordHeaderSize) {
    packet_.stream = recordHeader_[wire::kRecordStreamOffset];
    packet_.size = wire::GetU32(recordHeader_ + wire::kRecordLengthOffset);
    packet_.timestamp = wire::GetU32(recordHeader_ + wire::kRecordTimeOffset);
    payloadFill_ = 0;
  }
}

bool Decoder::Emit(const uint8_t* payload) {
  recordHeaderFill_ = 0;
  payloadFill_ = 0;
  packet_.payload = payload;
  return callback_(packet_);
}

Status Decoder::status() const {
  return failed() ? Status::Corruption(error_.Message()) : Status::Ok();
}

size_t Decoder::Feed(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (used < size && !failed()) {
    if (blockLeft_ == 0) {
      ConsumeBlockHeaderByte(data[used++]);
      continue;
    }
    if (recordHeaderFill_ == 0 && blockLeft_ >= wire::kRecordHeaderSize &&
        size - used >= wire::kRecordHeaderSize) {
      // A whole header in this block and this piece, as most are: read at
      // once. One with a wrong field goes byte by byte, which names it.
      const uint8_t* h = data + used;
      const uint32_t length = wire::GetU32(h + wire::kRecordLengthOffset);
      if (h[0] == wire::kRecordMarker && length <= maxRecordSize_) {
        packet_.sender = blockSender_;
        packet_.stream = h[wire::kRecordStreamOffset];
        packet_.size = length;
        packet_.timestamp = wire::GetU32(h + wire::kRecordTimeOffset);
        recordLengthOffset_ = offset_ + wire::kRecordLengthOffset;
        // Marking the header as full sends the next round of the loop to the payload branch.
        recordHeaderFill_ = wire::kRecordHeaderSize;
        payloadFill_ = 0;
        used += wire::kRecordHeaderSize;
        offset_ += wire::kRecordHeaderSize;
        blockLeft_ -= wire::kRecordHeaderSize;
        // An empty record is emitted here because the payload branch runs only when there is
        // another input byte, and that byte belongs to whatever follows.
        if (length == 0 && !Emit(nullptr)) break;
        continue;
      }
    }
    if (recordHeaderFill_ < wire::kRecordHeaderSize) {
      ConsumeRecordHeaderByte(data[used++]);
      if (failed()) break;
      if (recordHeaderFill_ == wire::kRecordHeaderSize && packet_.size == 0 &&
          !Emit(nullptr)) {
        break;
      }
      continue;
    }
    // Payload: bytes of this block that are in this piece.
    const size_t want = packet_.size - payloadFill_;
    const size_t avail = std::min(size - used, blockLeft_);
    const uint8_t* from = data + used;
    const size_t take = std::min(want, avail);
    used += take;
    blockLeft_ -= take;
    offset_ += take;
    // The payloadFill_ test keeps a payload's tail from passing for the whole: with 12 of 20 bytes
    // copied earlier, the last 8 match want but must join the buffer.
    if (payloadFill_ == 0 && take == want) {
      // The whole payload is contiguous in the caller's bytes: no copy.
      if (!Emit(from)) break;
      continue;
    }
    // Sized for the whole payload at its first fragment and never shrunk; packet_.size, not the
    // vector's size, tells the callback how much is valid.
    if (payload_.size() < packet_.size) payload_.resize(packet_.size);
    std::memcpy(payload_.data() + payloadFill_, from, take);
    payloadFill_ += take;
    if (payloadFill_ == packet_.size && !Emit(payload_.data())) break;
  }
  return used;
}

}  // namespace quorl::host
