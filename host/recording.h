// Writing and reading recordings (layout in host/recording_format.h).
//
// Operations return a Status whose message is one line naming the file and
// what went wrong: kIoError where a call failed (with its strerror),
// kInvalidArgument for a file that is no recording of a version this reader
// knows, kCorruption for bytes that break the layout. A recording file is
// untrusted input: the reader checks every length before it uses it
// and never reads past an entry.
//
// Thread safety: none; each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quorl/status.h"

namespace quorl::host {

class RecordingWriter {
 public:
  RecordingWriter() = default;
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Creates or truncates `path` and writes the file header. `source` longer
  // than recording::kMaxSourceLength is cut.
  Status Open(const std::string& path, const std::string& source, uint64_t startMicros);
  // Starts a connection: what follows is decoded from a fresh decoder.
  Status BeginConnection(uint64_t micros);
  // Appends bytes of the current connection, in as many entries as needed,
  // and flushes them to the file so that a killed run leaves whole entries.
  // REQUIRES: BeginConnection was called.
  Status WriteData(const uint8_t* data, size_t size);
  // Flushes and closes; the destructor closes without reporting.
  Status Close();

  bool isOpen() const { return file_ != nullptr; }

 private:
  Status Put(const void* bytes, size_t size);
  Status PutEntryHeader(uint8_t kind, uint32_t length);

  std::FILE* file_ = nullptr;
  std::string path_;
};

class RecordingReader {
 public:
  struct Entry {
    enum class Kind { kConnection, kData, kEnd } kind = Kind::kEnd;
    uint64_t micros = 0;          // kConnection: when it was made
    const uint8_t* data = nullptr;  // kData: valid until the next call
    size_t size = 0;
  };

  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  // Opens `path` and checks its file header.
  Status Open(const std::string& path);
  // Reads the next entry; kEnd at the end of the file.
  Status Next(Entry* entry);

  const std::string& source() const { return source_; }
  uint64_t startMicros() const { return startMicros_; }

 private:
  // kCorruption: "<path>: <what>".
  Status Corrupt(const std::string& what) const;
  // Reads exactly `size` bytes; *got tells how many arrived before the end.
  Status ReadFully(void* bytes, size_t size, size_t* got);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string source_;
  uint64_t startMicros_ = 0;
  uint64_t offset_ = 0;
  bool inConnection_ = false;
  std::vector<uint8_t> data_;
};

}  // namespace quorl::host
