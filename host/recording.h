// Writing and reading recordings (layout in host/recording_format.h).
//
// Operations return false and set *error to one line naming the file and what
// went wrong. A recording file is untrusted input: the reader checks every
// length before it uses it and never reads past an entry.
//
// Thread safety: none; each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorl::host {

class RecordingWriter {
 public:
  RecordingWriter() = default;
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Creates or truncates `path` and writes the file header. `source` longer
  // than recording::kMaxSourceLength is cut.
  bool Open(const std::string& path, const std::string& source, uint64_t start_micros,
            std::string* error);
  // Starts a connection: what follows is decoded from a fresh decoder.
  bool BeginConnection(uint64_t micros, std::string* error);
  // Appends bytes of the current connection, in as many entries as needed,
  // and flushes them to the file so that a killed run leaves whole entries.
  // REQUIRES: BeginConnection was called.
  bool WriteData(const uint8_t* data, size_t size, std::string* error);
  // Flushes and closes; the destructor closes without reporting.
  bool Close(std::string* error);

  bool is_open() const { return file_ != nullptr; }

 private:
  bool Put(const void* bytes, size_t size, std::string* error);
  bool PutEntryHeader(uint8_t kind, uint32_t length, std::string* error);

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
  bool Open(const std::string& path, std::string* error);
  // Reads the next entry; kEnd at the end of the file.
  bool Next(Entry* entry, std::string* error);

  const std::string& source() const { return source_; }
  uint64_t start_micros() const { return start_micros_; }

 private:
  bool Fail(std::string* error, const std::string& what);
  // Reads exactly `size` bytes; *got tells how many arrived before the end.
  bool ReadFully(void* bytes, size_t size, size_t* got, std::string* error);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string source_;
  uint64_t start_micros_ = 0;
  uint64_t offset_ = 0;
  bool in_connection_ = false;
  std::vector<uint8_t> data_;
};

}  // namespace quorl::host
