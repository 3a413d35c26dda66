/*
 * Passes a hub's byte stream on to a callback, switching from plain bytes to zstd decompression at
 * the block that holds the compress record. Feed scans only when compression was asked for, and
 * Inflate takes over for the rest of the session. An error sticks until Reset.
 */
#include "host/compressed_stream.h"

#include <zstd.h>

#include <cstring>
#include <string_view>

#include "net/meta_format.h"

namespace quorl::host {

namespace {

// Only the start of the record is matched, so whatever fields follow the kind do not matter.
constexpr std::string_view kCompressRecord = R"(QRM1{"kind":"compress")";

}  // namespace

CompressedStream::CompressedStream()
    : scan_([this](const Packet& p) {
        // The hub's answer: the plain bytes end with this record's block.
        if (p.stream == meta::kStreamId && p.size >= kCompressRecord.size() &&
            std::memcmp(p.payload, kCompressRecord.data(), kCompressRecord.size()) == 0) {
          found_ = true;
          return false;
        }
        return true;
      }) {}

CompressedStream::~CompressedStream() { ZSTD_freeDCtx(ctx_); }

void CompressedStream::Reset(bool asked) {
  asked_ = asked;
  compressed_ = found_ = false;
  error_.clear();
  in_ = out_ = 0;
  scan_.Reset();
  // Resets the session alone: the context keeps its window limit, which Inflate sets only on
  // creation.
  if (ctx_ != nullptr) ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
}

bool CompressedStream::Feed(const uint8_t* data, size_t size, const Deliver& deliver) {
  if (!error_.empty()) return false;
  if (compressed_) return Inflate(data, size, deliver);
  if (!asked_ || scan_.failed()) return deliver(data, size);  // the session tells a broken stream
  // Gives how many bytes belong to the plain part. With 100 bytes fed and 60 plain, 60 are
  // delivered as they are and 40 are inflated.
  const size_t plain = scan_.Feed(data, size);
  if (!found_) return deliver(data, size);
  if (!scan_.atBoundary()) {
    error_ = "the hub's compress record does not end its block";
    return false;
  }
  if (plain > 0 && !deliver(data, plain)) return false;
  compressed_ = true;
  return Inflate(data + plain, size - plain, deliver);
}

bool CompressedStream::Inflate(const uint8_t* data, size_t size, const Deliver& deliver) {
  if (ctx_ == nullptr) {
    ctx_ = ZSTD_createDCtx();
    out_buffer_.reset(new uint8_t[kOutSize]);
    if (ctx_ == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
      error_ = "zstd: no memory for a decompression context";
      return false;
    }
  }
  in_ += size;
  ZSTD_inBuffer in{data, size, 0};
  for (;;) {
    // Each pass reuses the one buffer, so deliver must be done with the bytes when it returns.
    ZSTD_outBuffer out{out_buffer_.get(), kOutSize, 0};
    const size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(rc)) {
      error_ = std::string("zstd: ") + ZSTD_getErrorName(rc);
      return false;
    }
    out_ += out.pos;
    if (out.pos > 0 && !deliver(out_buffer_.get(), out.pos)) return false;
    // A full buffer may leave output inside the context: go on until it
    // is drained and the input taken.
    if (in.pos == in.size && out.pos < out.size) return true;
  }
}

}  // namespace quorl::host
