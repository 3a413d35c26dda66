// The Foxglove WebSocket protocol as the bridge speaks it: its constants,
// the server's messages and the client's requests.
//
// Text frames are JSON objects with an "op". The server sends serverInfo
// first, then advertise / unadvertise as channels come and go, and status
// lines; the client sends subscribe and unsubscribe. Binary frames begin
// with an opcode byte; everything after it is little-endian:
//
//   Message Data (0x01)   01 | subscription id u32 | timestamp ns u64 | payload
//   Time (0x02)           02 | timestamp ns u64
//
//   e.g. subscription 3, time 1 ns, payload "{}":
//   01 03 00 00 00 01 00 00 00 00 00 00 00 7b 7d
//
// Every channel the bridge advertises has encoding "json": the payload is
// one UTF-8 JSON document described by the channel's JSON Schema
// (schemaEncoding "jsonschema").
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::foxglove {

// The subprotocols served; the frames above are the same under both.
inline constexpr std::string_view kSubprotocols[] = {"foxglove.websocket.v1", "foxglove.sdk.v1"};

inline constexpr uint8_t kOpMessageData = 0x01;
inline constexpr uint8_t kOpTime = 0x02;
inline constexpr size_t kMessageDataHeaderSize = 13;  // op, subscription id, timestamp
inline constexpr size_t kTimeSize = 9;

enum class StatusLevel : int { kInfo = 0, kWarning = 1, kError = 2 };

// The first subprotocol of a Sec-WebSocket-Protocol header value (a
// comma-separated list, in the client's order of preference) that the
// bridge serves; empty for none.
std::string_view ChooseSubprotocol(std::string_view offered);

struct ChannelText {
  uint32_t id = 0;
  std::string_view topic;
  std::string_view schemaName;
  std::string_view schema;  // a JSON Schema document
  // The producer, advertised as the channel's "metadata" {"pid": "1234",
  // "program": "imu_node"} (string values, as channel metadata is); left
  // out when neither is known, each key when it is not (a pid below 1 is
  // not known).
  int64_t pid = 0;
  std::string_view program = {};
};

std::string ServerInfoJson(std::string_view name, std::string_view sessionId,
                           const std::vector<std::pair<std::string, std::string>>& metadata);
std::string AdvertiseJson(const std::vector<ChannelText>& channels);
std::string UnadvertiseJson(const std::vector<uint32_t>& ids);
// `id` may be empty (no "id" key).
std::string StatusJson(StatusLevel level, std::string_view message, std::string_view id);
std::string RemoveStatusJson(const std::vector<std::string>& ids);

// The first five bytes of a Message Data frame: the opcode and the
// subscription id. The timestamp and payload follow (PutStampedPayload).
void PutMessageDataHead(uint32_t subscriptionId, uint8_t out[5]);
// The rest of a Message Data frame, 8 + payload.size() bytes at `out`:
// timestamp, then the payload.
void PutStampedPayload(uint64_t timestampNs, std::string_view payload, char* out);
void PutTime(uint64_t timestampNs, uint8_t out[kTimeSize]);

// A client's text frame, read. Anything else than a well-formed subscribe or
// unsubscribe is kind kError (error says why: not JSON, no op, an op this
// server does not offer, a field missing or of the wrong type).
struct ClientRequest {
  enum class Kind : uint8_t { kSubscribe, kUnsubscribe, kError };
  struct Subscription {
    uint32_t id = 0;
    uint32_t channelId = 0;
  };
  Kind kind = Kind::kError;
  std::vector<Subscription> subscriptions;  // kSubscribe
  std::vector<uint32_t> subscriptionIds;    // kUnsubscribe
  std::string error;
};

ClientRequest ParseClientText(std::string_view text);

}  // namespace quorl::foxglove
