#include "apps/hub/zstd_writer.h"

#include <zstd.h>

#include "apps/hub/block_writer.h"

namespace quorl::hub {

ZstdWriter::ZstdWriter() = default;

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(ctx_); }

bool ZstdWriter::Start(std::string* error) {
  if (ctx_ != nullptr) return true;
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) {
    *error = "zstd: no memory for a compression context";
    return false;
  }
  const size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kLevel);
  if (ZSTD_isError(rc)) {
    *error = std::string("zstd: ") + ZSTD_getErrorName(rc);
    ZSTD_freeCCtx(ctx);
    return false;
  }
  // The flush of a whole BlockWriter's bytes fits, with room for the frame
  // header and the flush's block headers.
  capacity_ = ZSTD_compressBound(BlockWriter::kCapacity) + 1024;
  buffer_.reset(new uint8_t[capacity_]);
  ctx_ = ctx;
  return true;
}

size_t ZstdWriter::Compress(const uint8_t* data, size_t size, std::string* error) {
  // What waits was all sent: the buffer starts again from its front.
  size_ = sent_ = 0;
  ZSTD_inBuffer in{data, size, 0};
  ZSTD_outBuffer out{buffer_.get(), capacity_, 0};
  for (;;) {
    const size_t left = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_flush);
    if (ZSTD_isError(left)) {
      *error = std::string("zstd: ") + ZSTD_getErrorName(left);
      return 0;
    }
    // Done once the input is taken and flushed; a full buffer (which its
    // size rules out) would finish on the next call.
    if ((left == 0 && in.pos == in.size) || out.pos == out.size) break;
  }
  size_ = out.pos;
  in_ += in.pos;
  out_ += out.pos;
  return in.pos;
}

void ZstdWriter::Consumed(size_t n) { sent_ += n < pending() ? n : pending(); }

}  // namespace quorl::hub
