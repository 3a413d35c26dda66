// The hub's flight recorder: one MCAP file of a window of the backlog.
//
// A recorder is fed the byte stream a client of the hub would get (the hub
// frames it for the recorder as for a socket) and reads it with the session
// layer into quorl-recv's MCAP sink (tools/recv/mcap_sink.h): one channel
// per stream, the catalog and the loss totals of the window in the file's
// "quorl" metadata. The file is written as PATH.part and renamed to PATH
// once it is complete and indexed, so a file under its final name is always
// whole.
//
// Thread safety: the hub's thread; the sink's writer thread is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorl::hub {

class Recorder {
 public:
  // Opens PATH.part; null with *error on failure.
  static std::unique_ptr<Recorder> Open(const std::string& path, std::string* error);
  virtual ~Recorder() = default;

  // Bytes of the client byte stream. False once the stream broke (it
  // cannot: the hub frames it; kept as a check).
  virtual bool Feed(const uint8_t* data, size_t size) = 0;
  // True while the file's writer has more waiting than it should be given:
  // feed it later.
  virtual bool Busy() const = 0;
  // Finishes the file and renames it; false with *error when it failed (the
  // part file is then removed).
  virtual bool Finish(std::string* error) = 0;
  virtual const std::string& path() const = 0;
};

// Removes the oldest *.mcap files of `dir` until they hold at most
// `capBytes` in all; never `keep` (the file just written).
void EnforceCap(const std::string& dir, uint64_t capBytes, const std::string& keep);

}  // namespace quorl::hub
