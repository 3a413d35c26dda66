/*
 * Cuts a byte stream that arrives in arbitrary pieces into packets and hands each one to a sink.
 * LineSplitter keeps a line's bytes in line_ until its "\n", or just a byte count in overflow_
 * once the line is too long; RecordReader gathers a header, then a body. Both carry state from one
 * Feed to the next, so Finish has to follow the last Feed to settle what is left.
 */
#include "tools/pub/pub_input.h"

#include <cstring>

namespace quorl::pub {

void LineSplitter::Append(const uint8_t* data, size_t size) {
  // Room for the packet and a "\r\n" that is not part of it.
  if (overflow_ == 0 && line_.size() + size <= max_ + 2) {
    line_.append(reinterpret_cast<const char*>(data), size);
  } else {
    overflow_ += line_.size() + size;
    line_.clear();
  }
}

void LineSplitter::End(const PacketSink& sink, bool ended) {
  size_t n = overflow_ > 0 ? overflow_ : line_.size();
  if (ended && !keep_) {
    --n;  // "\n"
    // Once the bytes are dropped the "\r" cannot be looked for, so the length reported for such a
    // line still counts it.
    if (overflow_ == 0 && n > 0 && line_[n - 1] == '\r') --n;
  }
  if (overflow_ > 0 || n > max_) {
    sink(nullptr, n, true);
  } else {
    sink(reinterpret_cast<const uint8_t*>(line_.data()), n, false);
  }
  line_.clear();
  overflow_ = 0;
}

void LineSplitter::Feed(const uint8_t* data, size_t size, const PacketSink& sink) {
  while (size > 0) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - data) + 1 : size;
    Append(data, take);
    if (nl != nullptr) End(sink, true);
    data += take;
    size -= take;
  }
}

void LineSplitter::Finish(const PacketSink& sink) {
  if (overflow_ > 0 || !line_.empty()) End(sink, false);
}

bool RecordReader::Feed(const uint8_t* data, size_t size, const PacketSink& sink) {
  if (!error_.empty()) return false;
  while (size > 0) {
    if (headerHave_ < 4) {
      header_[headerHave_++] = *data++;
      --size;
      if (headerHave_ < 4) continue;
      want_ = header_[0] | (header_[1] << 8) | (header_[2] << 16) | (size_t{header_[3]} << 24);
      if (want_ > max_) {
        error_ = "record length " + std::to_string(want_) + " is above the stream's " +
                 std::to_string(max_) + " bytes (is the input length-prefixed?)";
        return false;
      }
      record_.clear();
    }
    // A zero length gets here with nothing to take and reaches the sink at once as an empty
    // packet, even when the header ended the piece.
    const size_t take = want_ - record_.size() < size ? want_ - record_.size() : size;
    record_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    size -= take;
    if (record_.size() == want_) {
      sink(reinterpret_cast<const uint8_t*>(record_.data()), record_.size(), false);
      headerHave_ = 0;
    }
  }
  return true;
}

bool RecordReader::Finish() {
  if (!error_.empty()) return false;
  // Nonzero inside a header and inside a body alike, since Feed resets it only after delivery.
  if (headerHave_ == 0) return true;
  error_ = "the input ended inside a record";
  return false;
}

}  // namespace quorl::pub
