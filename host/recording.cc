/*
 * Writes and reads recordings of received bytes: a checked file header with a start time and a
 * source text, followed by entries that each carry a kind and a length. The writer expects Open,
 * then BeginConnection before the WriteData calls that belong to it, then Close. The reader's Open
 * validates the header, and Next then hands out one entry per call in file order until the file
 * ends. It tracks its byte offset for error messages and whether a connection entry has been seen,
 * since data may not come before one. Both sides pass failures back as a Status.
 */
#include "host/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/recording_format.h"
#include "net/wire_format.h"

namespace quorl::host {

namespace {

// The low byte goes first whatever the machine's own order: 1000 (0x3E8) is stored as E8 03 and
// six zero bytes.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts from the highest byte, so each shift makes room for the next lower one.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

RecordingWriter::~RecordingWriter() {
  // Only a fallback for a writer that was not closed: the result of fclose is lost here, so a
  // caller who needs to know that the last bytes were written has to call Close.
  if (file_ != nullptr) std::fclose(file_);
}

Status RecordingWriter::Put(const void* bytes, size_t size) {
  if (std::fwrite(bytes, 1, size, file_) == size) return Status::Ok();
  return Status::FromErrno(path_ + ": write failed");
}

Status RecordingWriter::PutEntryHeader(uint8_t kind, uint32_t length) {
  // Zeroed first, so header bytes that neither field covers are written as 0 and not as stack
  // contents.
  uint8_t header[recording::kEntryHeaderSize] = {};
  header[recording::kEntryKindOffset] = kind;
  wire::PutU32(header + recording::kEntryLengthOffset, length);
  return Put(header, sizeof header);
}

Status RecordingWriter::Open(const std::string& path, const std::string& source,
                             uint64_t startMicros) {
  path_ = path;
  // Mode "wb" empties an existing file at this path.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return Status::FromErrno(path + ": cannot create");
  // A longer source is cut, not refused. The cut keeps the length within what
  // RecordingReader::Open accepts.
  const std::string text = source.substr(0, recording::kMaxSourceLength);
  uint8_t header[recording::kFileHeaderSize] = {};
  std::memcpy(header + recording::kMagicOffset, recording::kMagic, sizeof recording::kMagic);
  wire::PutU16(header + recording::kVersionOffset, recording::kRecordingVersion);
  // The stored size covers the fixed header and the source text, so a 5-byte source gives
  // kFileHeaderSize + 5. The reader insists on this exact sum.
  wire::PutU16(header + recording::kHeaderSizeOffset,
               static_cast<uint16_t>(recording::kFileHeaderSize + text.size()));
  PutU64(header + recording::kStartTimeOffset, startMicros);
  wire::PutU16(header + recording::kSourceLengthOffset, static_cast<uint16_t>(text.size()));
  if (Status s = Put(header, sizeof header); !s.ok()) return s;
  return Put(text.data(), text.size());
}

// Nothing is flushed here, so the entry may sit in the stdio buffer until the next WriteData or
// Close.
Status RecordingWriter::BeginConnection(uint64_t micros) {
  uint8_t body[recording::kConnectionEntrySize];
  PutU64(body, micros);
  if (Status s = PutEntryHeader(recording::kConnectionEntry, sizeof body); !s.ok()) return s;
  return Put(body, sizeof body);
}

Status RecordingWriter::WriteData(const uint8_t* data, size_t size) {
  // Data longer than kMaxDataEntry is split: twice that size plus one byte makes three entries,
  // the last of one byte. With size 0 no entry is written, which matters because the reader
  // rejects empty data entries.
  while (size > 0) {
    const size_t n = std::min(size, recording::kMaxDataEntry);
    if (Status s = PutEntryHeader(recording::kDataEntry, static_cast<uint32_t>(n)); !s.ok()) {
      return s;
    }
    if (Status s = Put(data, n); !s.ok()) return s;
    data += n;
    size -= n;
  }
  // Flushing once per call hands the entries to the system, so they are not lost from the stdio
  // buffer if the process dies later.
  if (std::fflush(file_) == 0) return Status::Ok();
  return Status::FromErrno(path_ + ": write failed");
}

Status RecordingWriter::Close() {
  // A second Close, or one without an open file, succeeds and does nothing.
  if (file_ == nullptr) return Status::Ok();
  const bool ok = std::fclose(file_) == 0;
  // errno is saved at once because building the message below could change it.
  const int error = errno;
  // fclose ends the stream even when it fails; without this the destructor would close it a second
  // time.
  file_ = nullptr;
  return ok ? Status::Ok() : Status::FromErrno(path_ + ": close failed", error);
}

RecordingReader::~RecordingReader() {
  if (file_ != nullptr) std::fclose(file_);
}

Status RecordingReader::Corrupt(const std::string& what) const {
  return Status::Corruption(path_, what);
}

// Reaching the end of the file is not an error here: the Status is Ok and `*got` is less than
// `size`, so callers have to compare the two. Only a real read error fails.
Status RecordingReader::ReadFully(void* bytes, size_t size, size_t* got) {
  *got = std::fread(bytes, 1, size, file_);
  offset_ += *got;
  if (*got == size || !std::ferror(file_)) return Status::Ok();
  return Status::FromErrno(path_ + ": read failed");
}

Status RecordingReader::Open(const std::string& path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return Status::FromErrno(path + ": cannot open");
  uint8_t header[recording::kFileHeaderSize];
  size_t got = 0;
  if (Status s = ReadFully(header, sizeof header, &got); !s.ok()) return s;
  // The length is tested first, so the magic is never compared against bytes that were not read.
  if (got < sizeof header ||
      std::memcmp(header + recording::kMagicOffset, recording::kMagic,
                  sizeof recording::kMagic) != 0) {
    return Status::InvalidArgument(path_, "not a quorl-recv recording");
  }
  const uint16_t version = wire::GetU16(header + recording::kVersionOffset);
  if (version != recording::kRecordingVersion) {
    return Status::InvalidArgument(
        path_, "recording version " + std::to_string(version) + " is not supported");
  }
  const size_t headerSize = wire::GetU16(header + recording::kHeaderSizeOffset);
  const size_t sourceSize = wire::GetU16(header + recording::kSourceLengthOffset);
  // The source length is bounded before it sizes the buffer, and the two stored sizes have to
  // agree, or the first entry would be looked for at the wrong place.
  if (sourceSize > recording::kMaxSourceLength ||
      headerSize != recording::kFileHeaderSize + sourceSize) {
    return Corrupt("file header size " + std::to_string(headerSize) +
                   " does not match its source length " + std::to_string(sourceSize));
  }
  startMicros_ = GetU64(header + recording::kStartTimeOffset);
  source_.resize(sourceSize);
  if (Status s = ReadFully(source_.data(), sourceSize, &got); !s.ok()) return s;
  if (got < sourceSize) return Corrupt("file ends inside its header");
  // Sized once for the largest entry allowed, so Next can reuse the buffer without growing it.
  data_.resize(recording::kMaxDataEntry);
  return Status::Ok();
}

Status RecordingReader::Next(Entry* entry) {
  // Taken before anything is read, so messages name the byte where the entry starts and not where
  // reading stopped.
  const uint64_t at = offset_;
  const std::string where = "entry at byte " + std::to_string(at) + ": ";
  uint8_t header[recording::kEntryHeaderSize];
  size_t got = 0;
  if (Status s = ReadFully(header, sizeof header, &got); !s.ok()) return s;
  // No bytes at all means the file ended exactly between two entries, which is its normal end.
  // Ending part way through an entry header is reported as corruption below.
  if (got == 0) {
    *entry = Entry{};
    return Status::Ok();
  }
  if (got < sizeof header) return Corrupt(where + "file ends inside the entry");
  const uint8_t kind = header[recording::kEntryKindOffset];
  const uint32_t length = wire::GetU32(header + recording::kEntryLengthOffset);
  if (kind == recording::kConnectionEntry) {
    if (length != recording::kConnectionEntrySize) {
      return Corrupt(where + "connection entry of " + std::to_string(length) + " bytes");
    }
    uint8_t body[recording::kConnectionEntrySize];
    if (Status s = ReadFully(body, sizeof body, &got); !s.ok()) return s;
    if (got < sizeof body) return Corrupt(where + "file ends inside the entry");
    // Stays set for the rest of the file, so the check on data entries concerns only what precedes
    // the first connection.
    inConnection_ = true;
    *entry = Entry{Entry::Kind::kConnection, GetU64(body), nullptr, 0};
    return Status::Ok();
  }
  if (kind != recording::kDataEntry) return Corrupt(where + "unknown kind " + std::to_string(kind));
  // This has to come before the read: `data_` holds kMaxDataEntry bytes, and a larger length from
  // the file would run past its end.
  if (length == 0 || length > recording::kMaxDataEntry) {
    return Corrupt(where + "data entry of " + std::to_string(length) + " bytes");
  }
  if (!inConnection_) return Corrupt(where + "data before any connection entry");
  // The entry returned points into `data_`, so its bytes are good only until the next data entry
  // is read or the reader is destroyed.
  if (Status s = ReadFully(data_.data(), length, &got); !s.ok()) return s;
  if (got < length) return Corrupt(where + "file ends inside the entry");
  *entry = Entry{Entry::Kind::kData, 0, data_.data(), length};
  return Status::Ok();
}

}  // namespace quorl::host
