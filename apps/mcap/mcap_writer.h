// Writes an MCAP file (apps/mcap/mcap_format.h): messages in zstd-compressed
// chunks, each chunk self-contained and followed by its message indexes,
// then a summary (schemas, channels, statistics, chunk and metadata indexes)
// with summary offsets, so that readers seek without scanning.
//
// Usage:
//   McapWriter w;
//   if (auto s = w.Open("run.mcap", {}); !s.ok()) Fail(s.message);
//   uint16_t schema = w.AddSchema("imu", "jsonschema", schemaText);
//   uint16_t channel = w.AddChannel(schema, "imu", "json", {});
//   w.Write({channel, seq, logNs, publishNs, data, size});
//   w.AddMetadata("quorl", {{"catalog", "[...]"}});
//   if (auto s = w.Close(); !s.ok()) Fail(s.message);
//
// A chunk is closed when its records reach Options::chunkSize, on
// CloseChunk and on Close; closing writes it and its indexes to the file at
// once, so a process that dies leaves every closed chunk readable. A file
// that was never closed has no DataEnd, summary or footer.
//
// Errors: the first failing system call (or zstd) makes the writer failed;
// every later call returns that status and writes nothing.
//
// Thread safety: none; one thread drives a writer.
// Memory: the open chunk, its compressed copy and the message indexes are
// buffers reused from chunk to chunk; the chunk indexes grow by one entry per
// chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/mcap/mcap_format.h"
#include "quorl/status.h"

struct ZSTD_CCtx_s;

namespace quorl::host::mcap {

using StringMap = std::vector<std::pair<std::string, std::string>>;

struct Message {
  uint16_t channel = 0;
  uint32_t sequence = 0;
  uint64_t logTime = 0;      // nanoseconds
  uint64_t publishTime = 0;  // nanoseconds
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// CRC-32 as zlib computes it; pass the previous result to go on.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

class McapWriter {
 public:
  struct Options {
    size_t chunkSize = 1 << 20;  // uncompressed record bytes that close a chunk
    bool compress = true;        // zstd; false stores chunks uncompressed
    int zstdLevel = 1;
    std::string profile;         // the Header's profile ("" for none)
    std::string library;         // the Header's library ("" for none)
  };

  McapWriter();
  ~McapWriter();  // closes the descriptor; does not finish the file
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Creates (or truncates) `path` and writes the magic and Header.
  Status Open(const std::string& path, const Options& options);

  // Ids count from 1. A writer holds at most 65535 of each; beyond that
  // they return 0 (for a channel: no channel) and the writer is failed.
  uint16_t AddSchema(std::string_view name, std::string_view encoding, std::string_view data);
  // schema 0: a channel without a schema.
  uint16_t AddChannel(uint16_t schema, std::string_view topic, std::string_view messageEncoding,
                      const StringMap& metadata);

  // REQUIRES: message.channel came from AddChannel.
  Status Write(const Message& message);
  // Writes the open chunk (if it holds any message) now.
  Status CloseChunk();
  // A Metadata record, written between chunks (the open chunk is closed
  // first) and indexed in the summary.
  Status AddMetadata(std::string_view name, const StringMap& metadata);
  // Closes the open chunk and writes DataEnd, the summary and the footer.
  Status Close();

  bool failed() const { return !status_.ok(); }
  bool chunkOpen() const { return chunkMessages_ > 0; }
  uint64_t messageCount() const { return messageCount_; }
  uint64_t chunkCount() const { return chunks_.size(); }
  uint64_t fileBytes() const { return offset_ + out_.size(); }

 private:
  struct SchemaRec {
    std::string record;  // the whole Schema record, opcode first
  };
  struct ChannelRec {
    uint16_t schema = 0;
    std::string record;  // the whole Channel record
    uint64_t messages = 0;
    bool inChunk = false;
    std::vector<uint64_t> index;  // (log_time, offset) pairs of the open chunk
  };
  struct ChunkIndex {
    uint64_t start = 0, end = 0;  // log times
    uint64_t offset = 0, length = 0;
    std::vector<std::pair<uint16_t, uint64_t>> indexOffsets;
    uint64_t indexLength = 0;
    uint64_t compressedSize = 0, uncompressedSize = 0;
  };
  struct MetadataIndex {
    uint64_t offset = 0, length = 0;
    std::string name;
  };

  // Keeps the first failure: every later call returns it.
  Status Fail(Status failure);
  Status Emit(const void* data, size_t size);  // to the file, through out_
  Status FlushOut();
  static void BeginRecord(std::string* to, Opcode op);
  static void EndRecord(std::string* to, size_t start);

  Options options_;
  int fd_ = -1;
  Status status_;
  bool closed_ = false;
  uint64_t offset_ = 0;  // bytes handed to the file so far
  uint32_t dataCrc_ = 0;
  std::string out_;      // bytes not yet handed to the file

  std::vector<SchemaRec> schemas_;
  std::vector<ChannelRec> channels_;
  std::vector<bool> schemaInChunk_;

  std::string chunk_;  // the open chunk's uncompressed records
  std::string packed_;
  std::string scratch_;
  uint64_t chunkMessages_ = 0;
  uint64_t chunkStart_ = 0, chunkEnd_ = 0;
  ZSTD_CCtx_s* zstd_ = nullptr;

  std::vector<ChunkIndex> chunks_;
  std::vector<MetadataIndex> metadata_;
  uint64_t messageCount_ = 0;
  uint64_t firstTime_ = 0, lastTime_ = 0;
};

}  // namespace quorl::host::mcap
