/*
 * Writes and reads recording files: a header with a start time and a source text, then entries
 * that each mark a new connection or hold received bytes. The writer is used in the order Open,
 * BeginConnection, WriteData, Close, with further connections as needed. The reader mirrors it:
 * Open checks the header, then each call to Next returns one entry and refuses data ahead of the
 * first connection. Both sides keep a stdio file and report failure as false with a text that
 * begins with the path.
 */
#include "host/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/recording_format.h"
#include "net/wire_format.h"

namespace quorl::host {

namespace {

// Stores the low byte first whatever the machine's own order, so files can move between machines:
// 1000, or 0x3E8, becomes E8 03 and six zero bytes.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, p[7], and shifts it up as the lower ones are added, which undoes
// PutU64.
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// A file closed here has no way to report a failed final write; call Close first when the result
// matters.
RecordingWriter::~RecordingWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

// True means that stdio took the bytes, not that they reached the file. A full disk may show only
// at the flush in WriteData or in Close.
bool RecordingWriter::Put(const void* bytes, size_t size, std::string* error) {
  if (std::fwrite(bytes, 1, size, file_) == size) return true;
  *error = path_ + ": write failed: " + std::strerror(errno);
  return false;
}

bool RecordingWriter::PutEntryHeader(uint8_t kind, uint32_t length, std::string* error) {
  // Zeroed first, so header bytes outside the kind and length are written as 0 and not as stack
  // contents.
  uint8_t header[recording::kEntryHeaderSize] = {};
  header[recording::kEntryKindOffset] = kind;
  wire::PutU32(header + recording::kEntryLengthOffset, length);
  return Put(header, sizeof header, error);
}

bool RecordingWriter::Open(const std::string& path, const std::string& source,
                           uint64_t start_micros, std::string* error) {
  path_ = path;
  // "wb" empties a file that already exists at this path.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  // The reader rejects a longer source, so a long one is cut here. The header size below includes
  // the text: 24 fixed bytes and "h:1" give 27.
  const std::string text = source.substr(0, recording::kMaxSourceLength);
  uint8_t header[recording::kFileHeaderSize] = {};
  std::memcpy(header + recording::kMagicOffset, recording::kMagic, sizeof recording::kMagic);
  wire::PutU16(header + recording::kVersionOffset, recording::kRecordingVersion);
  wire::PutU16(header + recording::kHeaderSizeOffset,
               static_cast<uint16_t>(recording::kFileHeaderSize + text.size()));
  PutU64(header + recording::kStartTimeOffset, start_micros);
  wire::PutU16(header + recording::kSourceLengthOffset, static_cast<uint16_t>(text.size()));
  return Put(header, sizeof header, error) && Put(text.data(), text.size(), error);
}

bool RecordingWriter::BeginConnection(uint64_t micros, std::string* error) {
  uint8_t body[recording::kConnectionEntrySize];
  PutU64(body, micros);
  return PutEntryHeader(recording::kConnectionEntry, sizeof body, error) &&
         Put(body, sizeof body, error);
}

// Splits the bytes into entries of at most kMaxDataEntry, so one byte more than that makes two
// entries, the second of length 1. Entry borders therefore say nothing about packets or blocks. A
// size of 0 writes no entry, which matters because the reader rejects an empty one.
bool RecordingWriter::WriteData(const uint8_t* data, size_t size, std::string* error) {
  while (size > 0) {
    const size_t n = std::min(size, recording::kMaxDataEntry);
    if (!PutEntryHeader(recording::kDataEntry, static_cast<uint32_t>(n), error) ||
        !Put(data, n, error)) {
      return false;
    }
    data += n;
    size -= n;
  }
  // Hands the bytes to the system on each call, so a process that dies later keeps the data it had
  // recorded. A connection entry has no flush of its own and goes out with the data after it or at
  // Close.
  if (std::fflush(file_) == 0) return true;
  *error = path_ + ": write failed: " + std::strerror(errno);
  return false;
}

// Calling it again, or without an open file, succeeds and does nothing.
bool RecordingWriter::Close(std::string* error) {
  if (file_ == nullptr) return true;
  const bool ok = std::fclose(file_) == 0;
  // fclose ends the stream even when it fails, so the pointer is cleared in both cases and the
  // destructor cannot close it twice.
  file_ = nullptr;
  if (!ok) *error = path_ + ": close failed: " + std::strerror(errno);
  return ok;
}

RecordingReader::~RecordingReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RecordingReader::Fail(std::string* error, const std::string& what) {
  *error = path_ + ": " + what;
  return false;
}

// Returns false only for a read error. Reaching the end of the file returns true with *got below
// size, so each caller must compare the two and decide what a short read means.
bool RecordingReader::ReadFully(void* bytes, size_t size, size_t* got, std::string* error) {
  *got = std::fread(bytes, 1, size, file_);
  // Keeps the position in the file, which Next uses to name the entry in its errors.
  offset_ += *got;
  if (*got == size) return true;
  if (std::ferror(file_)) return Fail(error, std::string("read failed: ") + std::strerror(errno));
  return true;
}

bool RecordingReader::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return Fail(error, std::string("cannot open: ") + std::strerror(errno));
  uint8_t header[recording::kFileHeaderSize];
  size_t got = 0;
  if (!ReadFully(header, sizeof header, &got, error)) return false;
  if (got < sizeof header ||
      std::memcmp(header + recording::kMagicOffset, recording::kMagic,
                  sizeof recording::kMagic) != 0) {
    return Fail(error, "not a quorl-recv recording");
  }
  const uint16_t version = wire::GetU16(header + recording::kVersionOffset);
  if (version != recording::kRecordingVersion) {
    return Fail(error, "recording version " + std::to_string(version) + " is not supported");
  }
  const size_t header_size = wire::GetU16(header + recording::kHeaderSizeOffset);
  const size_t source_size = wire::GetU16(header + recording::kSourceLengthOffset);
  // The file states the source length twice, directly and within the header size. Both must agree,
  // and the limit is checked before the text is read.
  if (source_size > recording::kMaxSourceLength ||
      header_size != recording::kFileHeaderSize + source_size) {
    return Fail(error, "file header size " + std::to_string(header_size) +
                           " does not match its source length " + std::to_string(source_size));
  }
  start_micros_ = GetU64(header + recording::kStartTimeOffset);
  source_.resize(source_size);
  if (!ReadFully(source_.data(), source_size, &got, error)) return false;
  if (got < source_size) return Fail(error, "file ends inside its header");
  // Sized once for the largest entry allowed, so Next can read into it without growing it.
  data_.resize(recording::kMaxDataEntry);
  return true;
}

bool RecordingReader::Next(Entry* entry, std::string* error) {
  const uint64_t at = offset_;
  const std::string where = "entry at byte " + std::to_string(at) + ": ";
  uint8_t header[recording::kEntryHeaderSize];
  size_t got = 0;
  if (!ReadFully(header, sizeof header, &got, error)) return false;
  // No bytes where an entry would begin is the regular end of a recording. A few bytes, but less
  // than a header, mean that the file was cut.
  if (got == 0) {
    *entry = Entry{};
    return true;
  }
  if (got < sizeof header) return Fail(error, where + "file ends inside the entry");
  const uint8_t kind = header[recording::kEntryKindOffset];
  const uint32_t length = wire::GetU32(header + recording::kEntryLengthOffset);
  if (kind == recording::kConnectionEntry) {
    if (length != recording::kConnectionEntrySize) {
      return Fail(error, where + "connection entry of " + std::to_string(length) + " bytes");
    }
    uint8_t body[recording::kConnectionEntrySize];
    if (!ReadFully(body, sizeof body, &got, error)) return false;
    if (got < sizeof body) return Fail(error, where + "file ends inside the entry");
    in_connection_ = true;
    *entry = Entry{Entry::Kind::kConnection, GetU64(body), nullptr, 0};
    return true;
  }
  if (kind != recording::kDataEntry) {
    return Fail(error, where + "unknown kind " + std::to_string(kind));
  }
  // The length comes from the file, so it is checked before the read below; a larger one would run
  // past the end of data_.
  if (length == 0 || length > recording::kMaxDataEntry) {
    return Fail(error, where + "data entry of " + std::to_string(length) + " bytes");
  }
  if (!in_connection_) return Fail(error, where + "data before any connection entry");
  // The entry returned points into data_, which the next data entry overwrites, so the caller must
  // use or copy the bytes before calling Next again.
  if (!ReadFully(data_.data(), length, &got, error)) return false;
  if (got < length) return Fail(error, where + "file ends inside the entry");
  *entry = Entry{Entry::Kind::kData, 0, data_.data(), length};
  return true;
}

}  // namespace quorl::host
