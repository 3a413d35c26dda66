/*
 * Turns messages into the bytes of an MCAP file on a plain descriptor. Messages gather as finished
 * records in one in-memory chunk, which is checksummed, optionally compressed and sent out with
 * its indexes; the offsets noted on the way become the summary that Close writes last. Bytes bound
 * for the file pass through Emit, which keeps the running CRC and gathers small pieces, so
 * fileBytes() is the position of the next byte whether or not the earlier ones have been written
 * yet. Open comes first, and a schema or channel must be added before something refers to it.
 */
#include "apps/mcap/mcap_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "apps/mcap/mcap_format.h"

namespace quorl::host::mcap {

namespace {

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Entry t[0][b] runs the eight bits of b through the polynomial, low bit first. For b = 128, seven
// shifts leave 1 and the eighth yields 0xEDB88320 itself.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][b] = c;
  }
  // Each table extends the one before by a zero byte. The lookup can land on any entry of t[0], so
  // that table must be complete first.
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

constexpr size_t kOutFlush = 1 << 20;       // bytes gathered before a write
constexpr size_t kDirectWrite = 256 << 10;  // larger pieces bypass the gathering buffer

void PutU16(std::string* s, uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  s->append(b, 2);
}
void PutU32(std::string* s, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s->append(b, 4);
}
void PutU64(std::string* s, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s->append(b, 8);
}
void SetU64(std::string* s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
void PutString(std::string* s, std::string_view text) {
  PutU32(s, static_cast<uint32_t>(text.size()));
  s->append(text);
}
// The byte length is known only after the pairs, so a zero holds its place and is filled in by
// position, which survives the string reallocating. It leaves out its own four bytes: {unit: m}
// gives 4 + 4 + 4 + 1 = 13, and an empty map gives 0.
void PutMap(std::string* s, const StringMap& map) {
  const size_t at = s->size();
  PutU32(s, 0);
  for (const auto& [key, value] : map) {
    PutString(s, key);
    PutString(s, value);
  }
  const uint32_t bytes = static_cast<uint32_t>(s->size() - at - 4);
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(bytes >> (8 * i));
}

}  // namespace

// The result is inverted on return, so inverting crc again restores the running state; an empty
// piece returns crc unchanged.
uint32_t Crc32(const uint8_t* p, size_t size, uint32_t crc) {
  uint32_t c = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24);
    // A byte's table is chosen by how many bytes of the group follow it: p[0] has seven after it
    // and uses kCrc[7], p[7] has none and uses kCrc[0].
    c = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^
        kCrc[4][lo >> 24] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  for (; size > 0; --size, ++p) c = kCrc[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

McapWriter::McapWriter() = default;

// Bytes still gathered in out_ and the open chunk are dropped here. zstd_ may be null, which
// ZSTD_freeCCtx accepts.
McapWriter::~McapWriter() {
  if (fd_ >= 0) ::close(fd_);
  ZSTD_freeCCtx(zstd_);
}

Status McapWriter::Fail(Status failure) {
  if (status_.ok()) status_ = std::move(failure);
  return status_;
}

void McapWriter::BeginRecord(std::string* to, Opcode op) {
  to->push_back(static_cast<char>(op));
  PutU64(to, 0);  // set by EndRecord
}

// start is the position of the record's opcode. The length counts neither the opcode nor itself: a
// DataEnd built at 0 ends at 13 bytes, so 13 - 0 - 9 = 4 is stored.
void McapWriter::EndRecord(std::string* to, size_t start) {
  SetU64(to, start + 1, to->size() - start - kRecordHeaderSize);
}

// A write may take only part of the bytes, so the loop goes on from done. offset_ grows by what
// out_ loses, which leaves fileBytes() unchanged by a flush.
Status McapWriter::FlushOut() {
  size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Status::FromErrno("writing the MCAP file failed"));
    done += static_cast<size_t>(n);
  }
  offset_ += out_.size();
  out_.clear();
  return status_;
}

Status McapWriter::Emit(const void* data, size_t size) {
  if (!status_.ok()) return status_;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!closed_) dataCrc_ = Crc32(bytes, size, dataCrc_);
  if (size < kDirectWrite) {
    out_.append(reinterpret_cast<const char*>(bytes), size);
    return out_.size() >= kOutFlush ? FlushOut() : status_;
  }
  // Gathered bytes come earlier in the file, so they must go out before this piece is written
  // directly.
  if (Status s = FlushOut(); !s.ok()) return s;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Status::FromErrno("writing the MCAP file failed"));
    done += static_cast<size_t>(n);
  }
  offset_ += size;
  return status_;
}

Status McapWriter::Open(const std::string& path, const Options& options) {
  options_ = options;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(Status::FromErrno("cannot create " + path));
  if (options_.compress) {
    zstd_ = ZSTD_createCCtx();
    if (zstd_ == nullptr) return Fail(Status::IoError("zstd", "cannot make a compression context"));
  }
  scratch_.clear();
  scratch_.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  const size_t at = scratch_.size();
  BeginRecord(&scratch_, kHeader);
  PutString(&scratch_, options_.profile);
  PutString(&scratch_, options_.library);
  EndRecord(&scratch_, at);
  return Emit(scratch_.data(), scratch_.size());
}

uint16_t McapWriter::AddSchema(std::string_view name, std::string_view encoding,
                               std::string_view data) {
  if (schemas_.size() >= std::numeric_limits<uint16_t>::max()) {
    (void)Fail(Status::InvalidArgument("more than 65535 schemas"));
    return 0;
  }
  // Ids are index + 1, which keeps 0 free to mean no schema. The record is only built here; Write
  // copies it into chunks that need it, and Close into the summary.
  const uint16_t id = static_cast<uint16_t>(schemas_.size() + 1);
  SchemaRec& s = schemas_.emplace_back();
  BeginRecord(&s.record, kSchema);
  PutU16(&s.record, id);
  PutString(&s.record, name);
  PutString(&s.record, encoding);
  PutString(&s.record, data);
  EndRecord(&s.record, 0);
  schemaInChunk_.push_back(false);
  return id;
}

uint16_t McapWriter::AddChannel(uint16_t schema, std::string_view topic,
                                std::string_view messageEncoding, const StringMap& metadata) {
  if (channels_.size() >= std::numeric_limits<uint16_t>::max()) {
    (void)Fail(Status::InvalidArgument("more than 65535 channels"));
    return 0;
  }
  if (schema > schemas_.size()) {
    (void)Fail(Status::NotFound("a channel names schema " + std::to_string(schema) +
                               ", which was never added"));
    return 0;
  }
  const uint16_t id = static_cast<uint16_t>(channels_.size() + 1);
  ChannelRec& c = channels_.emplace_back();
  c.schema = schema;
  BeginRecord(&c.record, kChannel);
  PutU16(&c.record, id);
  PutU16(&c.record, schema);
  PutString(&c.record, topic);
  PutString(&c.record, messageEncoding);
  PutMap(&c.record, metadata);
  EndRecord(&c.record, 0);
  return id;
}

Status McapWriter::Write(const Message& m) {
  if (!status_.ok()) return status_;
  if (closed_) return Fail(Status::FailedPrecondition("a message after Close"));
  if (m.channel == 0 || m.channel > channels_.size()) {
    return Fail(Status::NotFound("a message for channel " + std::to_string(m.channel) +
                                    ", which was never added"));
  }
  ChannelRec& c = channels_[m.channel - 1];
  if (!c.inChunk) {
    // The chunk carries what it needs to be read on its own.
    if (c.schema != 0 && !schemaInChunk_[c.schema - 1]) {
      chunk_.append(schemas_[c.schema - 1].record);
      schemaInChunk_[c.schema - 1] = true;
    }
    chunk_.append(c.record);
    c.inChunk = true;
  }
  // The offset is taken after any schema and channel records are in and before the opcode, so it
  // points at the message record's first byte.
  c.index.push_back(m.logTime);
  c.index.push_back(chunk_.size());
  chunk_.push_back(static_cast<char>(kMessage));
  PutU64(&chunk_, kMessageFixedSize + m.size);
  PutU16(&chunk_, m.channel);
  PutU32(&chunk_, m.sequence);
  PutU64(&chunk_, m.logTime);
  PutU64(&chunk_, m.publishTime);
  if (m.size > 0) chunk_.append(reinterpret_cast<const char*>(m.data), m.size);

  // The count marks the first message, since 0 is a valid time and the bounds still hold the
  // previous chunk's values. Times may arrive in any order.
  if (chunkMessages_ == 0 || m.logTime < chunkStart_) chunkStart_ = m.logTime;
  if (chunkMessages_ == 0 || m.logTime > chunkEnd_) chunkEnd_ = m.logTime;
  if (messageCount_ == 0 || m.logTime < firstTime_) firstTime_ = m.logTime;
  if (messageCount_ == 0 || m.logTime > lastTime_) lastTime_ = m.logTime;
  ++chunkMessages_;
  ++messageCount_;
  ++c.messages;
  // The size is tested after the append, so a chunk may pass chunkSize by its last records, and a
  // message larger than the limit still goes in whole.
  return chunk_.size() >= options_.chunkSize ? CloseChunk() : status_;
}

Status McapWriter::CloseChunk() {
  // An empty chunk writes nothing, which lets AddMetadata and Close call this unconditionally.
  if (!status_.ok() || chunkMessages_ == 0) return status_;
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(chunk_.data()), chunk_.size());
  // records only views chunk_ or packed_, so neither may change until it has been emitted below.
  std::string_view records = chunk_;
  std::string_view compression;
  if (options_.compress) {
    packed_.resize(ZSTD_compressBound(chunk_.size()));
    const size_t n = ZSTD_compressCCtx(zstd_, packed_.data(), packed_.size(), chunk_.data(),
                                       chunk_.size(), options_.zstdLevel);
    if (ZSTD_isError(n)) return Fail(Status::IoError("zstd", ZSTD_getErrorName(n)));
    records = std::string_view(packed_.data(), n);
    compression = "zstd";
  }

  ChunkIndex& index = chunks_.emplace_back();
  index.start = chunkStart_;
  index.end = chunkEnd_;
  index.offset = fileBytes();
  index.compressedSize = records.size();
  index.uncompressedSize = chunk_.size();
  scratch_.clear();
  BeginRecord(&scratch_, kChunk);
  PutU64(&scratch_, chunkStart_);
  PutU64(&scratch_, chunkEnd_);
  PutU64(&scratch_, chunk_.size());
  PutU32(&scratch_, crc);
  PutString(&scratch_, compression);
  PutU64(&scratch_, records.size());
  // The records are emitted separately, so EndRecord would miss them and the length is set by
  // hand. With zstd the part in scratch_ is 53 bytes; for 1000 bytes of records the field is 53 -
  // 9 + 1000 = 1044 and index.length is 1053.
  SetU64(&scratch_, 1, scratch_.size() - kRecordHeaderSize + records.size());
  index.length = scratch_.size() + records.size();
  if (Status s = Emit(scratch_.data(), scratch_.size()); !s.ok()) return s;
  if (Status s = Emit(records.data(), records.size()); !s.ok()) return s;

  // One message index per channel of the chunk, in channel order.
  scratch_.clear();
  // The indexes gather in scratch_ and go out in one piece, so the file position of each is this
  // base plus what is already gathered.
  const uint64_t indexesAt = fileBytes();
  for (size_t i = 0; i < channels_.size(); ++i) {
    ChannelRec& c = channels_[i];
    if (!c.inChunk) continue;
    index.indexOffsets.emplace_back(static_cast<uint16_t>(i + 1), indexesAt + scratch_.size());
    const size_t at = scratch_.size();
    BeginRecord(&scratch_, kMessageIndex);
    PutU16(&scratch_, static_cast<uint16_t>(i + 1));
    PutU32(&scratch_, static_cast<uint32_t>(c.index.size() * 8));
    for (uint64_t v : c.index) PutU64(&scratch_, v);
    EndRecord(&scratch_, at);
    c.inChunk = false;
    c.index.clear();
  }
  index.indexLength = scratch_.size();
  if (Status s = Emit(scratch_.data(), scratch_.size()); !s.ok()) return s;

  chunk_.clear();
  chunkMessages_ = 0;
  schemaInChunk_.assign(schemaInChunk_.size(), false);
  return FlushOut();
}

Status McapWriter::AddMetadata(std::string_view name, const StringMap& metadata) {
  // Closing the chunk puts earlier messages before the metadata. It must come before scratch_ and
  // fileBytes() are used, as it changes both.
  if (Status s = CloseChunk(); !s.ok()) return s;
  if (closed_) return Fail(Status::FailedPrecondition("metadata after Close"));
  scratch_.clear();
  BeginRecord(&scratch_, kMetadata);
  PutString(&scratch_, name);
  PutMap(&scratch_, metadata);
  EndRecord(&scratch_, 0);
  metadata_.push_back({fileBytes(), scratch_.size(), std::string(name)});
  if (Status s = Emit(scratch_.data(), scratch_.size()); !s.ok()) return s;
  return FlushOut();
}

Status McapWriter::Close() {
  if (closed_) return status_;
  // The last chunk has to be emitted before dataCrc_ is read, or the CRC would miss it.
  if (Status s = CloseChunk(); !s.ok()) return s;
  scratch_.clear();
  BeginRecord(&scratch_, kDataEnd);
  PutU32(&scratch_, dataCrc_);  // every byte before this record
  EndRecord(&scratch_, 0);
  closed_ = true;  // the data section ends here
  if (Status s = Emit(scratch_.data(), scratch_.size()); !s.ok()) return s;

  const uint64_t summaryStart = fileBytes();
  std::string summary;
  struct Group {
    Opcode op;
    uint64_t start, length;
  };
  std::vector<Group> groups;
  // An empty group gets no SummaryOffset, for instance when no metadata was added. Statistics is
  // written even without messages, so at least one entry follows.
  auto group = [&](Opcode op, size_t from) {
    if (summary.size() > from) groups.push_back({op, summaryStart + from, summary.size() - from});
  };
  size_t from = summary.size();
  for (const SchemaRec& s : schemas_) summary.append(s.record);
  group(kSchema, from);
  from = summary.size();
  for (const ChannelRec& c : channels_) summary.append(c.record);
  group(kChannel, from);

  from = summary.size();
  BeginRecord(&summary, kStatistics);
  PutU64(&summary, messageCount_);
  PutU16(&summary, static_cast<uint16_t>(schemas_.size()));
  PutU32(&summary, static_cast<uint32_t>(channels_.size()));
  PutU32(&summary, 0);  // attachments
  PutU32(&summary, static_cast<uint32_t>(metadata_.size()));
  PutU32(&summary, static_cast<uint32_t>(chunks_.size()));
  PutU64(&summary, firstTime_);
  PutU64(&summary, lastTime_);
  // The map's byte length: u16 + u64 is 10 bytes per channel, so 30 for three. Channels without
  // messages are listed with 0.
  PutU32(&summary, static_cast<uint32_t>(channels_.size() * 10));
  for (size_t i = 0; i < channels_.size(); ++i) {
    PutU16(&summary, static_cast<uint16_t>(i + 1));
    PutU64(&summary, channels_[i].messages);
  }
  EndRecord(&summary, from);
  group(kStatistics, from);

  from = summary.size();
  for (const ChunkIndex& c : chunks_) {
    const size_t at = summary.size();
    BeginRecord(&summary, kChunkIndex);
    PutU64(&summary, c.start);
    PutU64(&summary, c.end);
    PutU64(&summary, c.offset);
    PutU64(&summary, c.length);
    PutU32(&summary, static_cast<uint32_t>(c.indexOffsets.size() * 10));
    for (const auto& [channel, offset] : c.indexOffsets) {
      PutU16(&summary, channel);
      PutU64(&summary, offset);
    }
    PutU64(&summary, c.indexLength);
    PutString(&summary, options_.compress ? "zstd" : "");
    PutU64(&summary, c.compressedSize);
    PutU64(&summary, c.uncompressedSize);
    EndRecord(&summary, at);
  }
  group(kChunkIndex, from);

  from = summary.size();
  for (const MetadataIndex& m : metadata_) {
    const size_t at = summary.size();
    BeginRecord(&summary, kMetadataIndex);
    PutU64(&summary, m.offset);
    PutU64(&summary, m.length);
    PutString(&summary, m.name);
    EndRecord(&summary, at);
  }
  group(kMetadataIndex, from);

  const uint64_t offsetsStart = summaryStart + summary.size();
  for (const Group& g : groups) {
    const size_t at = summary.size();
    BeginRecord(&summary, kSummaryOffset);
    summary.push_back(static_cast<char>(g.op));
    PutU64(&summary, g.start);
    PutU64(&summary, g.length);
    EndRecord(&summary, at);
  }
  const size_t footerAt = summary.size();
  BeginRecord(&summary, kFooter);
  PutU64(&summary, summaryStart);
  PutU64(&summary, offsetsStart);
  EndRecord(&summary, footerAt);
  // EndRecord just stored 16, as the CRC field is not there yet. The CRC covers this length, so
  // the final 20 has to be in place before it is computed.
  SetU64(&summary, footerAt + 1, kFooterSize);
  PutU32(&summary, Crc32(reinterpret_cast<const uint8_t*>(summary.data()), summary.size()));
  summary.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  if (Status s = Emit(summary.data(), summary.size()); !s.ok()) return s;
  if (Status s = FlushOut(); !s.ok()) return s;
  // fd_ is cleared first so the destructor cannot close the same descriptor number again, even
  // when close reports an error.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Status::FromErrno("closing the MCAP file failed"));
  return status_;
}

}  // namespace quorl::host::mcap
