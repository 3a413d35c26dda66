// Framing: packets into blocks of at most 1024 bytes (net/wire_format.h).
//
// Each packet becomes a 10-byte record header and its payload, queued as at
// most two chunks (pointer, length) that point into `packetHeader` and into
// the caller's packet buffer. SendBuffers copies queued bytes into the current
// block; a full block goes to the sink at once, a partial one when the pump
// flushes.
//
// REQUIRES: the caller frames a new packet only after SendBuffers (or
// ProcessPacket) returned 0, i.e. the queue is empty, so neither the header
// scratch area nor the packet buffer is overwritten while a chunk points into
// it.
//
// A block that the sink cannot take yet (a send outstanding) is kept, not
// dropped: the framer reports that the caller must wait, and the next
// SendBuffers or Flush offers it again. Dropping it would cut the host's byte
// sequence in the middle of a record.
//
// Thread safety: single-threaded (the object's entries).
#pragma once

#include <cstdint>

#include "net/wire_format.h"
#include "streams/stream_writer.h"
#include "streams/text_output.h"

namespace quorl {

struct PacketInfo;

class BlockSink {
 public:
  enum class Offer {
    kSent,     // the sink took the block
    kBusy,     // a host is connected but cannot take a block yet; offer it again later
    kDropped,  // no host: the block is discarded
  };
  virtual ~BlockSink() = default;
  virtual Offer OfferBlock(const uint8_t* block, uint32_t length) = 0;
};

class BlockFramer {
 public:
  static constexpr int kMaxChunks = 4;
  static constexpr uint32_t kNetBufferSize = wire::kMaxBlockSize;

  // Allocates the block buffer; on failure prints
  // "Unable to allocate net buffer of size 1024" and frames nothing.
  // `statusLog` (may be null: standard output) points at the writer of the
  // status stream its "QR:" lines go to, read at each line, so that the
  // framer follows the stream as it comes and goes; it must outlive the
  // framer.
  explicit BlockFramer(BlockSink* sink, StreamWriter* const* statusLog = nullptr);
  BlockFramer(const BlockFramer&) = delete;
  BlockFramer& operator=(const BlockFramer&) = delete;

  void SetSenderId(uint8_t id) { senderId_ = id; }
  uint8_t SenderId() const { return senderId_; }
  bool HasBuffer() const { return netBuffer_ != nullptr; }

  void QueueChunk(const uint8_t* data, uint32_t length);
  void QueuePacketHeader(const PacketInfo& info);
  // Frames one packet; returns what SendBuffers returns.
  int ProcessPacket(const PacketInfo& info);
  // 1 when a full block was handed on (or kept for a busy sink): the caller
  // must wait for the send to complete. 0 when the queue is empty.
  int SendBuffers();
  // Completes the current block and offers it; true when it held packet bytes.
  bool SendBlock();
  // 1 when a block was completed (sent, kept, or dropped for lack of a host),
  // 0 when there was nothing to send.
  int Flush();
  // Forgets the partial block and every queued chunk, so that the next block
  // begins with a packet record (a new host must be able to parse from its
  // first byte).
  void Discard();

  uint32_t BlockLength() const { return blockLength_; }
  int ChunkCount() const { return chunkCount_; }
  // True when a completed block waits for a busy sink.
  bool BlockKept() const { return blockKept_; }

 private:
  // The writer of the status stream, or null for standard output.
  StreamWriter* Log() const { return statusLog_ != nullptr ? *statusLog_ : nullptr; }

  BlockSink* sink_;
  StreamWriter* const* statusLog_;
  uint32_t blockLength_ = wire::kBlockHeaderSize;
  uint8_t* netBuffer_ = nullptr;
  uint8_t packetHeader_[wire::kRecordHeaderSize] = {};
  int chunkCount_ = 0;
  const uint8_t* chunkData_[kMaxChunks] = {};
  uint32_t chunkSize_[kMaxChunks] = {};
  uint8_t senderId_ = 1;
  bool blockKept_ = false;
  // The last two "QR:copied" lines for each count of chunks left
  // outstanding, and the byte counts they were made for: the same counts
  // come back packet after packet (a header, then a payload of its stream's
  // usual size), and a line is written again as it is. Two, because the
  // packet cut at each block's end adds one count per side of the cut, which
  // would otherwise push the usual one out every block.
  static constexpr int kCopiedWays = 2;
  StatusLine copiedLine_[kMaxChunks + 1][kCopiedWays];
  uint32_t copiedBytes_[kMaxChunks + 1][kCopiedWays] = {};
  bool copiedMade_[kMaxChunks + 1][kCopiedWays] = {};
  int copiedOlder_[kMaxChunks + 1] = {};  // the way a new line replaces
  // The last "QR:sending" line and the block length it names (0: none yet):
  // at full load nearly every block is 1024 bytes long.
  StatusLine sendingLine_;
  uint32_t sendingLength_ = 0;
};

}  // namespace quorl
