#include "host/decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quorl::host {

std::string DecodeError::Message() const {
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

Decoder::Decoder(Callback callback, uint32_t max_record_size)
    : callback_(std::move(callback)), max_record_size_(max_record_size) {}

void Decoder::Reset() {
  offset_ = 0;
  error_ = DecodeError{};
  block_header_fill_ = 0;
  block_left_ = 0;
  block_offset_ = 0;
  record_header_fill_ = 0;
  payload_fill_ = 0;
}

bool Decoder::at_boundary() const {
  return block_header_fill_ == 0 && block_left_ == 0 && record_header_fill_ == 0;
}

void Decoder::Fail(DecodeErrorCode code, uint64_t offset, uint32_t value, uint32_t expected) {
  error_ = DecodeError{code, offset, value, expected};
}

// Each header byte is checked as soon as it arrives, so the error names the
// first wrong field even when the stream ends before the header does.
void Decoder::ConsumeBlockHeaderByte(uint8_t byte) {
  if (block_header_fill_ == 0) block_offset_ = offset_;
  const size_t index = block_header_fill_++;
  block_header_[index] = byte;
  ++offset_;
  if (index == wire::kBlockLengthOffset + 1) {
    const uint16_t length = wire::GetU16(block_header_ + wire::kBlockLengthOffset);
    if (length < wire::kMinBlockSize) {
      Fail(DecodeErrorCode::kBlockTooShort, block_offset_, length, wire::kMinBlockSize);
    } else if (length > wire::kMaxBlockSize) {
      Fail(DecodeErrorCode::kBlockTooLong, block_offset_, length, wire::kMaxBlockSize);
    }
  } else if (index >= wire::kBlockConstOffset && index < wire::kBlockConstOffset + 4) {
    const uint8_t want = wire::kBlockConst[index - wire::kBlockConstOffset];
    if (byte != want) Fail(DecodeErrorCode::kBadBlockConstant, offset_ - 1, byte, want);
  }
  if (block_header_fill_ == wire::kBlockHeaderSize) {
    block_header_fill_ = 0;
    block_sender_ = block_header_[wire::kBlockSenderOffset];
    block_left_ = wire::GetU16(block_header_ + wire::kBlockLengthOffset) - wire::kBlockHeaderSize;
  }
}

void Decoder::ConsumeRecordHeaderByte(uint8_t byte) {
  const size_t index = record_header_fill_++;
  record_header_[index] = byte;
  ++offset_;
  --block_left_;
  if (index == 0) {
    if (byte != wire::kRecordMarker) {
      Fail(DecodeErrorCode::kBadRecordMarker, offset_ - 1, byte, wire::kRecordMarker);
      return;
    }
    packet_.sender = block_sender_;
  } else if (index == wire::kRecordLengthOffset) {
    record_length_offset_ = offset_ - 1;
  } else if (index == wire::kRecordLengthOffset + 3) {
    const uint32_t length = wire::GetU32(record_header_ + wire::kRecordLengthOffset);
    if (length > max_record_size_) {
      Fail(DecodeErrorCode::kRecordTooLarge, record_length_offset_, length, max_record_size_);
    }
  }
  if (record_header_fill_ == wire::kRecordHeaderSize) {
    packet_.stream = record_header_[wire::kRecordStreamOffset];
    packet_.size = wire::GetU32(record_header_ + wire::kRecordLengthOffset);
    packet_.timestamp = wire::GetU32(record_header_ + wire::kRecordTimeOffset);
    payload_fill_ = 0;
  }
}

bool Decoder::Emit(const uint8_t* payload) {
  record_header_fill_ = 0;
  payload_fill_ = 0;
  packet_.payload = payload;
  return callback_(packet_);
}

size_t Decoder::Feed(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (used < size && !failed()) {
    if (block_left_ == 0) {
      ConsumeBlockHeaderByte(data[used++]);
      continue;
    }
    if (record_header_fill_ == 0 && block_left_ >= wire::kRecordHeaderSize &&
        size - used >= wire::kRecordHeaderSize) {
      // A whole header in this block and this piece, as most are: read at
      // once. One with a wrong field goes byte by byte, which names it.
      const uint8_t* h = data + used;
      const uint32_t length = wire::GetU32(h + wire::kRecordLengthOffset);
      if (h[0] == wire::kRecordMarker && length <= max_record_size_) {
        packet_.sender = block_sender_;
        packet_.stream = h[wire::kRecordStreamOffset];
        packet_.size = length;
        packet_.timestamp = wire::GetU32(h + wire::kRecordTimeOffset);
        record_length_offset_ = offset_ + wire::kRecordLengthOffset;
        record_header_fill_ = wire::kRecordHeaderSize;
        payload_fill_ = 0;
        used += wire::kRecordHeaderSize;
        offset_ += wire::kRecordHeaderSize;
        block_left_ -= wire::kRecordHeaderSize;
        if (length == 0 && !Emit(nullptr)) break;
        continue;
      }
    }
    if (record_header_fill_ < wire::kRecordHeaderSize) {
      ConsumeRecordHeaderByte(data[used++]);
      if (failed()) break;
      if (record_header_fill_ == wire::kRecordHeaderSize && packet_.size == 0 &&
          !Emit(nullptr)) {
        break;
      }
      continue;
    }
    // Payload: bytes of this block that are in this piece.
    const size_t want = packet_.size - payload_fill_;
    const size_t avail = std::min(size - used, block_left_);
    const uint8_t* from = data + used;
    const size_t take = std::min(want, avail);
    used += take;
    block_left_ -= take;
    offset_ += take;
    if (payload_fill_ == 0 && take == want) {
      // The whole payload is contiguous in the caller's bytes: no copy.
      if (!Emit(from)) break;
      continue;
    }
    if (payload_.size() < packet_.size) payload_.resize(packet_.size);
    std::memcpy(payload_.data() + payload_fill_, from, take);
    payload_fill_ += take;
    if (payload_fill_ == packet_.size && !Emit(payload_.data())) break;
  }
  return used;
}

}  // namespace quorl::host
