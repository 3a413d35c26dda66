/*
 * Keeps a first-in, first-out queue of messages in one file. Records are encoded into a buffer and
 * written at the end of the file, and read back from a separate position that moves forward until
 * it meets the end, when the file is emptied and both positions return to zero. A record read back
 * passes three checks in turn: its framing, its body's structure, and whether it belongs to this
 * robot. Open must succeed before anything is appended or read.
 */
#include "apps/nats/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "apps/nats/naming.h"

namespace quorl::nats {

namespace {

constexpr char kMagic[4] = {'Q', 'S', 'P', '1'};
constexpr size_t kRecordHeader = 8;
// A body larger than this is not one the uplink wrote.
constexpr uint32_t kMaxBody = 4u << 20;

void PutU16(std::string* out, size_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutU32(std::string* out, size_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutShort(std::string* out, const std::string& s) {
  PutU16(out, s.size());
  out->append(s, 0, std::min<size_t>(s.size(), 0xffff));
}

// A bounds-checked cursor over borrowed bytes. A failed read of a number or of bytes leaves the
// cursor where it was, and at_ never passes n_.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (at_ + 1 > n_) return false;
    *v = p_[at_++];
    return true;
  }
  bool U16(size_t* v) {
    if (at_ + 2 > n_) return false;
    *v = p_[at_] | (p_[at_ + 1] << 8);
    at_ += 2;
    return true;
  }
  bool U32(size_t* v) {
    if (at_ + 4 > n_) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= size_t{p_[at_ + i]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool Bytes(size_t len, std::string* s) {
    // Compares with what is left instead of computing at_ + len, so a huge length cannot wrap
    // around; n_ - at_ cannot go below zero because at_ stays within n_.
    if (len > n_ - at_) return false;
    s->assign(reinterpret_cast<const char*>(p_ + at_), len);
    at_ += len;
    return true;
  }
  bool Short(std::string* s) {
    size_t len;
    return U16(&len) && Bytes(len, s);
  }
  bool done() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

// Appends to whatever *out already holds, so offsets are taken from start. The length is written
// as zero first and filled in at start + 4 once the body's size is known.
void EncodeSpoolRecord(const Message& m, std::string* out) {
  const size_t start = out->size();
  out->append(kMagic, sizeof kMagic);
  PutU32(out, 0);
  out->push_back(static_cast<char>(m.wire));
  out->push_back(m.countsAsLoss ? 1 : 0);
  PutShort(out, m.subject);
  PutShort(out, m.id);
  PutU16(out, m.headers.size());
  for (const auto& [name, value] : m.headers) {
    PutShort(out, name);
    PutShort(out, value);
  }
  PutU32(out, m.payload.size());
  out->append(m.payload);
  const size_t body = out->size() - start - kRecordHeader;
  for (int i = 0; i < 4; ++i) (*out)[start + 4 + i] = static_cast<char>((body >> (8 * i)) & 0xff);
}

// Computes the size without encoding, so it has to change together with EncodeSpoolRecord. With
// the 14-byte subject quorl.r1._loss, the 7-byte id r1:loss, no headers and no payload: 8 + 2 + 16
// + 9 + 2 + 4 = 41 bytes. Each header adds 4 for its two length fields.
size_t SpoolRecordSize(const Message& m) {
  size_t n = kRecordHeader + 2 + 2 + m.subject.size() + 2 + m.id.size() + 2 + 4 + m.payload.size();
  for (const auto& [name, value] : m.headers) n += 4 + name.size() + value.size();
  return n;
}

// size_ is the whole file, records already read included, so reading frees no room until the last
// record is read and the file is emptied.
bool Spool::Fits(const Message& m) const { return size_ + SpoolRecordSize(m) <= maxBytes_; }

// Accepts one spelling of each message only: a flag above 1, an empty subject or header name, or
// bytes left over at the end all fail. On false, *m may be partly filled and must not be used.
bool DecodeSpoolBody(const uint8_t* body, size_t size, Message* m) {
  Reader r(body, size);
  uint8_t counts = 0;
  size_t headers = 0, payload = 0;
  if (!r.U8(&m->wire) || !r.U8(&counts) || counts > 1 || !r.Short(&m->subject) ||
      m->subject.empty() || !r.Short(&m->id) || !r.U16(&headers)) {
    return false;
  }
  m->countsAsLoss = counts == 1;
  // The count comes from a 16-bit field, so a bad one can ask for at most 65535 entries before the
  // reads below fail.
  m->headers.resize(headers);
  for (auto& [name, value] : m->headers) {
    if (!r.Short(&name) || name.empty() || !r.Short(&value)) return false;
  }
  return r.U32(&payload) && r.Bytes(payload, &m->payload) && r.done();
}

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

bool Spool::Open(const std::string& path, uint64_t maxBytes, const std::string& robot,
                 std::string* error) {
  robot_ = robot;
  // There is no O_TRUNC, since records from an earlier run must survive the open. O_NOFOLLOW makes
  // the open fail when the last path component is a symbolic link.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    *error = "cannot open the spool " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "the spool " + path + " is not a regular file";
    close(fd_);
    fd_ = -1;
    return false;
  }
  maxBytes_ = maxBytes;
  // Reading starts at 0 and appending at the old end, so leftover records come out before new
  // ones. A leftover file larger than maxBytes is accepted; ordinary appends are then refused
  // until it has been emptied.
  size_ = static_cast<uint64_t>(st.st_size);
  readAt_ = 0;
  return true;
}

bool Spool::Append(const Message& m, bool beyondLimit) {
  buffer_.clear();
  EncodeSpoolRecord(m, &buffer_);
  // A full spool returns false without touching error_, unlike a failed write.
  if (!beyondLimit && size_ + buffer_.size() > maxBytes_) return false;
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n =
        pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("writing the spool failed: ") + std::strerror(n < 0 ? errno : EIO);
      // What was written of this record lies beyond size_ and is overwritten.
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Advanced only after the whole record is on file, so Next cannot see half of one.
  size_ += buffer_.size();
  return true;
}

bool Spool::Next(Message* m) {
  while (readAt_ < size_) {
    uint8_t head[kRecordHeader];
    uint32_t len = 0;
    bool framed = pread(fd_, head, sizeof head, static_cast<off_t>(readAt_)) ==
                      static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, kMagic, sizeof kMagic) == 0;
    if (framed) {
      for (int i = 0; i < 4; ++i) len |= uint32_t{head[4 + i]} << (8 * i);
      // The length is checked before body_ is resized, so a damaged field cannot cause a huge
      // allocation or a read past the recorded end.
      framed = len <= kMaxBody && readAt_ + kRecordHeader + len <= size_;
    }
    if (framed) {
      body_.resize(len);
      framed = pread(fd_, body_.data(), len, static_cast<off_t>(readAt_ + kRecordHeader)) ==
               static_cast<ssize_t>(len);
    }
    if (!framed) {
      error_ = "the spool holds a damaged record at byte " + std::to_string(readAt_) + "; the " +
               std::to_string(size_ - readAt_) + " bytes from there are dropped";
      // Without a valid length there is no way to find where the next record starts, so everything
      // from here on is given up.
      Truncate();
      return false;
    }
    const uint64_t at = readAt_;
    // Moves on before the body is judged, so a record that fails the checks is passed over and the
    // loop still makes progress.
    readAt_ += kRecordHeader + len;
    *m = Message{};
    std::string why = "a malformed body";
    const bool own = DecodeSpoolBody(body_.data(), len, m) && CheckOwnMessage(*m, robot_, &why);
    // The message is already copied into *m, so the file can be emptied before it is returned.
    if (readAt_ >= size_) Truncate();
    if (own) return true;
    // Framed but not ours: skipped, and the records after it still read.
    if (damaged_++ == 0) {
      error_ = "the spool holds a damaged record at byte " + std::to_string(at) + " (" + why +
               "); it is not sent, and any more are counted";
    }
  }
  return false;
}

std::string Spool::TakeError() { return std::exchange(error_, std::string()); }

void Spool::Truncate() {
  if (ftruncate(fd_, 0) != 0)
    error_ = std::string("emptying the spool failed: ") + std::strerror(errno);
  // Reset even when ftruncate fails: the spool then counts as empty and the next append starts at
  // offset 0.
  size_ = 0;
  readAt_ = 0;
}

}  // namespace quorl::nats
