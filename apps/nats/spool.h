// A disk spool: the uplink's backlog beyond its memory, one file of
// messages in the order they came, read back in that order.
//
// File layout (little-endian), a sequence of records:
//
//   +---------+---------+----------------------------------------------+
//   | "QSP1"  | len u32 | body: len bytes                              |
//   +---------+---------+----------------------------------------------+
//   body: wire u8 | countsAsLoss u8 | subject | id | headers u16 count,
//         then (name, value) each | payload (u32 length + bytes);
//         every other string is u16 length + bytes.
//
// A file left by an earlier run is read first (its messages are sent again;
// JetStream drops the ones it holds by their message ids). The file is
// untrusted, and a record read back is sent only when it is one this uplink
// could have written (CheckOwnMessage: its robot's subjects and headers,
// nothing the NATS protocol cannot carry): one whose framing (magic and
// length) holds but whose body is malformed or foreign is skipped and
// counted (damaged()), the first one told in error(); one whose framing is
// broken ends the reading, and the rest of the file is dropped.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/nats/message.h"

namespace quorl::nats {

// Appends m's record to *out / reads one record body into *m.
void EncodeSpoolRecord(const Message& m, std::string* out);
// The bytes EncodeSpoolRecord appends for m.
size_t SpoolRecordSize(const Message& m);
bool DecodeSpoolBody(const uint8_t* body, size_t size, Message* m);

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Opens (or creates) `path`, at most `maxBytes` bytes, the spool of the
  // uplink of `robot`. False with *error.
  bool Open(const std::string& path, uint64_t maxBytes, const std::string& robot,
            std::string* error);
  bool is_open() const { return fd_ >= 0; }

  // False when the spool is full or the write failed (error() says which).
  // `beyondLimit` lets a record in past the size limit (the backlog's loss
  // records, one per gap, which must stay behind what is spooled already).
  bool Append(const Message& m, bool beyondLimit = false);
  // Whether m's record would fit within the size limit now.
  bool Fits(const Message& m) const;
  // The oldest message not yet read; false when none is left (or the rest
  // of the file was unreadable: error()). Once every record is read the
  // file is emptied.
  bool Next(Message* m);
  bool empty() const { return readAt_ >= size_; }
  uint64_t bytes() const { return size_ - readAt_; }
  const std::string& error() const { return error_; }
  // error(), once: cleared as it is taken, so that each problem is told once.
  std::string TakeError();
  // Records skipped as damaged (framed, but not this uplink's).
  uint64_t damaged() const { return damaged_; }

 private:
  void Truncate();

  int fd_ = -1;
  uint64_t maxBytes_ = 0;
  std::string robot_;
  uint64_t damaged_ = 0;
  uint64_t size_ = 0;    // bytes in the file
  uint64_t readAt_ = 0;  // the next record to read
  std::string buffer_;
  std::vector<uint8_t> body_;
  std::string error_;
};

}  // namespace quorl::nats
