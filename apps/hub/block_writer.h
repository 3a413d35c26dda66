// One client's bytes on their way out: records framed into blocks of the
// wire format (net/wire_format.h) in a buffer of fixed size.
//
// Records are appended whole (PutRecord, after Room said they fit) and cut
// into blocks of at most 1024 bytes; CloseBlock completes the open block,
// so that the bytes end at a block boundary. Consumed bytes go from the
// front; Room moves the rest to the front when the end is full.
//
// Invariant: data()[0, size()) is a whole number of blocks, each with its
// header, that parse from the first byte; the open block is not in it.
//
// Thread safety: none. Memory: the buffer, allocated at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorl::hub {

class BlockWriter {
 public:
  // Room for the largest record framed into blocks, a whole catalog part, or
  // a loss record of every wire id.
  static constexpr size_t kCapacity = 256 * 1024;

  BlockWriter() : buffer_(new uint8_t[kCapacity]) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The bytes a record of `size` takes once framed, at most.
  static size_t FramedSize(size_t size);

  // True when `bytes` more fit (moving what is unsent to the front if need be).
  bool Room(size_t bytes);
  // REQUIRES: Room(FramedSize(size)). A block begun here carries `sender`.
  void PutRecord(uint8_t stream, uint32_t stamp, const uint8_t* payload, size_t size,
                 uint8_t sender);
  void CloseBlock();

  // The bytes ready to go: whole blocks, the open one left out.
  const uint8_t* data() const { return buffer_.get() + sent_; }
  size_t size() const { return (blockOpen_ ? blockStart_ : size_) - sent_; }
  // Nothing framed waits, ready or in the open block.
  bool empty() const { return size_ == sent_; }
  // The first `n` bytes of data() went out (at most size()).
  void Consumed(size_t n);

 private:
  void PutBytes(const uint8_t* data, size_t size);

  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_ = 0, sent_ = 0;
  size_t blockStart_ = 0;
  bool blockOpen_ = false;
  uint8_t blockSender_ = 0;
};

}  // namespace quorl::hub
