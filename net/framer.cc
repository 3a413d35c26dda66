#include "net/framer.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "streams/packet_stream.h"
#include "streams/text_output.h"

namespace quorl {

BlockFramer::BlockFramer(BlockSink* sink, StreamWriter* const* statusLog)
    : sink_(sink), statusLog_(statusLog) {
  void* block = nullptr;
  if (AllocateMemoryBlock(kNetBufferSize, &block) != 0 || block == nullptr) {
    netBuffer_ = nullptr;
    std::printf("Unable to allocate net buffer of size %u\n", kNetBufferSize);
    std::fflush(stdout);
    return;
  }
  netBuffer_ = static_cast<uint8_t*>(block);
}

void BlockFramer::QueueChunk(const uint8_t* data, uint32_t length) {
  if (chunkCount_ == kMaxChunks) chunkCount_ = kMaxChunks - 1;  // replaces the last entry
  chunkData_[chunkCount_] = data;
  chunkSize_[chunkCount_] = length;
  ++chunkCount_;
}

void BlockFramer::QueuePacketHeader(const PacketInfo& info) {
  packetHeader_[0] = wire::kRecordMarker;
  packetHeader_[wire::kRecordStreamOffset] = info.streamId;
  wire::PutU32(packetHeader_ + wire::kRecordLengthOffset, static_cast<uint32_t>(info.size));
  wire::PutU32(packetHeader_ + wire::kRecordTimeOffset, info.timestamp);
  QueueChunk(packetHeader_, wire::kRecordHeaderSize);
}

int BlockFramer::ProcessPacket(const PacketInfo& info) {
  QueuePacketHeader(info);
  if (info.kind == 1 || info.kind == 2) QueueChunk(info.data, static_cast<uint32_t>(info.size));
  return SendBuffers();
}

int BlockFramer::SendBuffers() {
  // One clock reading for the lines of this call (or the caller's): copying
  // at most one block takes far less than a microsecond. Handing the block
  // to the connection may take longer, so the line after it is stamped anew.
  StampHold stamp;
  StreamPrintLiteral(Log(), "QR:send buffers\n");
  for (;;) {
    if (blockLength_ == wire::kMaxBlockSize) {
      StreamPrintLiteral(Log(), "QR:full buffer, sending data\n");
      SendBlock();
      stamp.Refresh();
      StreamPrintLiteral(Log(), "QR:sb waiting for net ready\n");
      return 1;
    }
    if (chunkCount_ == 0) {
      StreamPrintLiteral(Log(), "QR:sb, no more data, returning\n");
      return 0;
    }
    if (netBuffer_ == nullptr) {
      // Nothing can be framed without a block buffer; the pump never takes a
      // packet in that case, so only a caller's stray chunk lands here.
      chunkCount_ = 0;
      return 0;
    }
    uint32_t n = wire::kMaxBlockSize - blockLength_;
    if (chunkSize_[0] < n) n = chunkSize_[0];
    // An empty payload chunk may point nowhere (an empty packet's buffer).
    if (n > 0) std::memcpy(netBuffer_ + blockLength_, chunkData_[0], n);
    blockLength_ += n;
    chunkData_[0] += n;
    chunkSize_[0] -= n;
    if (chunkSize_[0] == 0) {
      for (int k = 1; k < kMaxChunks; ++k) {
        chunkData_[k - 1] = chunkData_[k];
        chunkSize_[k - 1] = chunkSize_[k];
      }
      chunkData_[kMaxChunks - 1] = nullptr;
      chunkSize_[kMaxChunks - 1] = 0;
      --chunkCount_;
    }
    // "QR:copied %lu bytes data, %d bufs outstanding\n", without scanning
    // the format for every chunk, and made anew only when its numbers differ
    // from those of the last line for the same count of chunks.
    const int left = chunkCount_;
    int way = 0;
    while (way < kCopiedWays && !(copiedMade_[left][way] && copiedBytes_[left][way] == n)) ++way;
    if (way == kCopiedWays) {
      way = copiedOlder_[left];
      copiedOlder_[left] = (way + 1) % kCopiedWays;
      StatusLine& line = copiedLine_[left][way];
      line.Reset();
      line.Add("QR:copied ").Unsigned(n).Add(" bytes data, ").Signed(left).Add(" bufs outstanding\n");
      copiedBytes_[left][way] = n;
      copiedMade_[left][way] = true;
    }
    copiedLine_[left][way].Write(Log());
  }
}

bool BlockFramer::SendBlock() {
  if (blockLength_ < wire::kMinBlockSize || netBuffer_ == nullptr) return false;
  uint8_t* h = netBuffer_;
  wire::PutU16(h + wire::kBlockLengthOffset, static_cast<uint16_t>(blockLength_));
  h[wire::kBlockSenderOffset] = senderId_;
  std::memcpy(h + wire::kBlockConstOffset, wire::kBlockConst, sizeof wire::kBlockConst);
  h[wire::kBlockReservedOffset] = wire::kBlockReserved;
  if (sendingLength_ != blockLength_) {
    sendingLine_.Reset();
    sendingLine_.Add("QR:sending ").Signed(blockLength_).Add(" bytes data\n");
    sendingLength_ = blockLength_;
  }
  sendingLine_.Write(Log());
  if (sink_ != nullptr && sink_->OfferBlock(netBuffer_, blockLength_) == BlockSink::Offer::kBusy) {
    blockKept_ = true;  // offered again by the next SendBuffers or Flush
    return true;
  }
  blockKept_ = false;
  blockLength_ = wire::kBlockHeaderSize;
  return true;
}

int BlockFramer::Flush() {
  StampHold stamp;  // shared with SendBuffers, which offers no block when it returns 0
  if (SendBuffers() == 1) return 1;
  StreamPrintLiteral(Log(), "QR:flushing\n");
  return SendBlock() ? 1 : 0;
}

void BlockFramer::Discard() {
  blockLength_ = wire::kBlockHeaderSize;
  blockKept_ = false;
  chunkCount_ = 0;
  for (int k = 0; k < kMaxChunks; ++k) {
    chunkData_[k] = nullptr;
    chunkSize_[k] = 0;
  }
}

}  // namespace quorl
