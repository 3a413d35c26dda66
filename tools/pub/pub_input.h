// quorl-pub's input framings: standard input cut into packets.
//
// Lines: each line is one packet. Its line end ("\n", or "\r\n") is left
// out unless keepNewline, in which case the packet holds the line's bytes
// exactly as read. A last line without a line end is a packet too. A line
// whose packet would be longer than `maxPacket` is skipped and reported.
//
// Records (--binary): each packet is a 4-byte little-endian length followed
// by that many bytes. A length above `maxPacket` or a record cut short by
// the end of input is an error: the framing is lost, so reading stops.
//
// Both keep at most one packet's bytes in memory, whatever the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorl::pub {

// Called with each packet; `tooLong` packets carry no bytes (data null),
// only their length.
using PacketSink = std::function<void(const uint8_t* data, size_t size, bool tooLong)>;

class LineSplitter {
 public:
  LineSplitter(size_t maxPacket, bool keepNewline) : max_(maxPacket), keep_(keepNewline) {}
  void Feed(const uint8_t* data, size_t size, const PacketSink& sink);
  // End of input: the last line, if it had no line end.
  void Finish(const PacketSink& sink);

 private:
  void Append(const uint8_t* data, size_t size);
  void End(const PacketSink& sink, bool ended);
  size_t max_;
  bool keep_;
  std::string line_;
  size_t overflow_ = 0;  // bytes of a line already found too long, not kept
};

class RecordReader {
 public:
  explicit RecordReader(size_t maxPacket) : max_(maxPacket) {}
  // False, with Error(), once the framing is broken; nothing more is read.
  bool Feed(const uint8_t* data, size_t size, const PacketSink& sink);
  // False when the input ended inside a record.
  bool Finish();
  const std::string& Error() const { return error_; }

 private:
  size_t max_;
  uint8_t header_[4] = {};
  size_t headerHave_ = 0;
  size_t want_ = 0;
  std::string record_;
  std::string error_;
};

}  // namespace quorl::pub
