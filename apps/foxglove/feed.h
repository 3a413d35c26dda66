// What a packet source gives the bridge: the channels it has, each
// channel's messages, its losses and whether it is connected. The daemon's
// TCP session (daemon_source.h) is one such source; a reader of a message
// bus could be another, feeding the same interface. A Feed is the server's
// side, channels of JSON messages; what a host session gives is the packet
// sink of host/packet_sink.h, which the daemon source turns into a Feed.
//
// Contract: one source drives one Feed, from one thread at a time. A
// channel is named by a key the source chooses (the daemon source uses the
// stream's wire id); a key's messages only count once SetChannels has named
// it. Messages given before Flush may be held back until Flush; a source
// calls Flush after each read from its peer, so that messages leave in
// batches but never wait for the next read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::foxglove {

struct ChannelSpec {
  uint32_t key = 0;
  std::string topic;
  std::string schemaName;
  std::string schema;  // a JSON Schema document
  // The stream's producer as the daemon's catalog names it: its process id
  // (0 when not known) and program ("" when not known). A stream written by
  // another process is another channel.
  int64_t pid = 0;
  std::string program = {};

  bool operator==(const ChannelSpec&) const = default;
};

class Feed {
 public:
  virtual ~Feed() = default;

  // Every channel the source has now; those missing from the last list are
  // gone, and a key whose topic or schema changed is a new channel.
  virtual void SetChannels(std::vector<ChannelSpec> channels) = 0;
  // One message of channel `key`: a JSON document, stamped in nanoseconds
  // since the Unix epoch (the robot's time).
  virtual void Message(uint32_t key, uint64_t timestampNs, std::string_view json) = 0;
  // `lost` more messages of channel `key` will never come; `lostTotal` of
  // them so far.
  virtual void Loss(uint32_t key, uint64_t lost, uint64_t lostTotal) = 0;
  // The source reached its peer, or lost it (`what` says which and why, in
  // words a viewer shows).
  virtual void SourceUp(std::string what) = 0;
  virtual void SourceDown(std::string what) = 0;
  virtual void Flush() = 0;
};

}  // namespace quorl::foxglove
