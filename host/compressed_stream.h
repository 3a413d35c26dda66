// The byte stream of a connection that asked quorl-hub for {"compress":
// "zstd"} (apps/hub/request.h), made plain again.
//
// The stream is plain up to and including the block whose last record is
// the hub's meta record QRM1{"kind":"compress",...}; every byte after that
// block is one zstd stream (frames one after another) of the wire format,
// going on from a block boundary. Until that record comes, the plain bytes
// are walked with a decoder of their own to find where it ends; then the
// rest is decompressed. Whatever is delivered is the plain wire format, as
// a daemon sends it.
//
// The compressed bytes are untrusted: the output is cut into pieces of a
// fixed buffer (a frame that decompresses to gigabytes arrives a buffer at
// a time, never whole), the window a frame may ask for is bounded
// (kMaxWindowLog), and a corrupt frame fails the stream with zstd's reason.
//
// Thread safety: none. Memory: the decoder's, and once compressed bytes
// came a zstd context and the output buffer; nothing per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/decoder.h"

struct ZSTD_DCtx_s;

namespace quorl::host {

class CompressedStream {
 public:
  // Up to 8 MiB of window: the hub's level uses 2 MiB at most.
  static constexpr int kMaxWindowLog = 23;
  static constexpr size_t kOutSize = 128 * 1024;

  // Delivers plain bytes; false stops (Feed returns at once).
  using Deliver = std::function<bool(const uint8_t* data, size_t size)>;

  CompressedStream();
  ~CompressedStream();
  CompressedStream(const CompressedStream&) = delete;
  CompressedStream& operator=(const CompressedStream&) = delete;

  // A new connection: `asked` when it asked for compression (else every
  // byte passes as it is).
  void Reset(bool asked);

  // Received bytes. False when Deliver stopped or the stream broke; then
  // error() is empty or says why ("zstd: ...").
  bool Feed(const uint8_t* data, size_t size, const Deliver& deliver);

  bool compressed() const { return compressed_; }
  const std::string& error() const { return error_; }
  // Over the connection: the compressed bytes taken, the plain bytes made.
  uint64_t bytesIn() const { return in_; }
  uint64_t bytesOut() const { return out_; }

 private:
  bool Inflate(const uint8_t* data, size_t size, const Deliver& deliver);

  bool asked_ = false, compressed_ = false, found_ = false;
  Decoder scan_;
  ZSTD_DCtx_s* ctx_ = nullptr;
  std::unique_ptr<uint8_t[]> out_buffer_;
  std::string error_;
  uint64_t in_ = 0, out_ = 0;
};

}  // namespace quorl::host
