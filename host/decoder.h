// Incremental decoder of the daemon's TCP byte stream (net/wire_format.h).
//
// Feed it the bytes of one connection in pieces of any size; it calls back
// once per packet record, however the records were cut between blocks and
// however the bytes were cut between Feed calls.
//
// Usage:
//   Decoder decoder([&](const Packet& p) { Show(p); return true; });
//   while (ReadSome(buf, &n)) {
//     decoder.Feed(buf, n);
//     if (decoder.failed()) { Report(decoder.error().Message()); break; }
//   }
//
// Thread safety: none; one decoder belongs to one thread at a time.
// Memory: the only buffer is the reassembly buffer for records whose payload
// does not arrive in one piece; it grows to the largest such payload seen,
// bounded by the record limit, and is kept across Reset. Once it has reached
// that working size, decoding allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/wire_format.h"
#include "quorl/status.h"

namespace quorl::host {

// One decoded packet. `payload` points at `size` bytes that stay valid only
// during the callback; it may be null when `size` is 0.
struct Packet {
  uint8_t sender = 0;     // SenderID of the block in which the record began
  uint8_t stream = 0;     // low byte of the producing stream's id
  uint32_t size = 0;
  uint32_t timestamp = 0;  // microseconds, wraps every 2^32
  const uint8_t* payload = nullptr;
};

enum class DecodeErrorCode : uint8_t {
  kNone,
  kBlockTooShort,     // block length below wire::kMinBlockSize
  kBlockTooLong,      // block length above wire::kMaxBlockSize
  kBadBlockConstant,  // one of the four constant header bytes differs
  kBadRecordMarker,   // a record does not begin with wire::kRecordMarker
  kRecordTooLarge,    // a record length above the decoder's limit
};

struct DecodeError {
  DecodeErrorCode code = DecodeErrorCode::kNone;
  // Offset, counted from the first byte fed since construction or Reset, of
  // the first byte of the offending field.
  uint64_t offset = 0;
  uint32_t value = 0;     // the offending value (length or byte)
  uint32_t expected = 0;  // the bound or the expected byte

  // For example "byte 1034: block length 2000 is above 1024".
  std::string Message() const;
};

class Decoder {
 public:
  // Called once per packet, in stream order. Return true to go on, false to
  // make Feed return right after this packet (decoding resumes with the next
  // Feed). The callback must not call Feed or Reset of this decoder.
  using Callback = std::function<bool(const Packet&)>;

  // A record whose length is above `maxRecordSize` is a format error, so
  // the reassembly buffer never grows beyond that.
  explicit Decoder(Callback callback, uint32_t maxRecordSize = wire::kMaxPacketSize);

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes up to `size` bytes and returns how many were consumed: all of
  // them, unless the callback asked to stop (then the count ends with the
  // last byte of that packet) or the bytes broke the wire format (then it
  // ends with the offending byte and the decoder has failed). Once failed,
  // Feed consumes nothing until Reset.
  size_t Feed(const uint8_t* data, size_t size);

  // Forgets the stream so far (a new connection begins at a block boundary
  // with a packet record). Keeps the reassembly buffer.
  void Reset();

  bool failed() const { return error_.code != DecodeErrorCode::kNone; }
  const DecodeError& error() const { return error_; }
  // The failure as the libraries report one: kCorruption with
  // error().Message(); ok while the stream is well formed.
  Status status() const;

  // Bytes consumed since construction or Reset.
  uint64_t offset() const { return offset_; }
  // True when no block or record has been begun but not finished: the
  // stream may end here without losing anything.
  bool atBoundary() const;
  // True when a record has been begun but not finished: a stream that ends
  // here loses that packet.
  bool inRecord() const { return recordHeaderFill_ != 0; }
  // Bytes held by the reassembly buffer.
  size_t reassemblyCapacity() const { return payload_.size(); }

 private:
  void ConsumeBlockHeaderByte(uint8_t byte);
  void ConsumeRecordHeaderByte(uint8_t byte);
  void Fail(DecodeErrorCode code, uint64_t offset, uint32_t value, uint32_t expected);
  bool Emit(const uint8_t* payload);

  Callback callback_;
  uint32_t maxRecordSize_;

  uint64_t offset_ = 0;
  DecodeError error_;

  // Block state: header bytes collected, then packet bytes left in the block.
  uint8_t blockHeader_[wire::kBlockHeaderSize] = {};
  size_t blockHeaderFill_ = 0;
  size_t blockLeft_ = 0;
  uint64_t blockOffset_ = 0;
  uint8_t blockSender_ = 0;

  // Record state: header bytes collected, then payload bytes collected.
  uint8_t recordHeader_[wire::kRecordHeaderSize] = {};
  size_t recordHeaderFill_ = 0;
  uint64_t recordLengthOffset_ = 0;
  Packet packet_;  // the record being decoded, filled from its header
  size_t payloadFill_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace quorl::host
