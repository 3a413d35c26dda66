// One client's byte stream compressed: a zstd streaming context and a
// buffer of the compressed bytes waiting for the socket.
//
// Compress takes framed blocks only while nothing compressed waits, and
// flushes (ZSTD_e_flush) before it returns, so the client can decompress
// every byte it was given: no block ever waits in the compressor for the
// next batch. The output buffer holds ZSTD_compressBound of a whole
// BlockWriter, so one call takes all it is given.
//
// Thread safety: none. Memory: the context and the buffer, allocated by
// Start once per client; nothing per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ZSTD_CCtx_s;

namespace quorl::hub {

class ZstdWriter {
 public:
  static constexpr int kLevel = 3;

  ZstdWriter();
  ~ZstdWriter();
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;

  // Allocates the context and the buffer; false with *error when zstd
  // cannot.
  bool Start(std::string* error);
  bool started() const { return ctx_ != nullptr; }

  // REQUIRES: started() and pending() == 0. Compresses and flushes `size`
  // bytes; returns how many it took (all of them but on a zstd error, then
  // 0 with *error).
  size_t Compress(const uint8_t* data, size_t size, std::string* error);

  // The compressed bytes waiting to go.
  const uint8_t* data() const { return buffer_.get() + sent_; }
  size_t pending() const { return size_ - sent_; }
  void Consumed(size_t n);

  // Over the writer's life, for the benchmark: bytes in and out.
  uint64_t bytesIn() const { return in_; }
  uint64_t bytesOut() const { return out_; }

 private:
  ZSTD_CCtx_s* ctx_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0, size_ = 0, sent_ = 0;
  uint64_t in_ = 0, out_ = 0;
};

}  // namespace quorl::hub
