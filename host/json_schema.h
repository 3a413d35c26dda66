// A stream's packets as JSON messages, and the JSON Schema that describes
// them: what MCAP files and live viewers (Foxglove, Lichtblick) need to show
// a stream with message encoding "json" and schema encoding "jsonschema".
//
// Every stream gets one of three shapes, chosen from its catalog entry:
//
//   struct (usable layout)  {"seq":7,"ax":0.5,"a":[1,2],"tag":"ok"}
//                           the layout's fields in order: integers, numbers
//                           (null when not finite), arrays of N, char fields
//                           as strings; each field's unit is its
//                           "description" in the schema
//   json                    the payload itself (one JSON object), compacted
//                           (host/json_text.h)
//   text                    foxglove.Log: {"timestamp":{"sec":..,"nsec":..},
//                           "level":2,"message":"line","name":"demo/log",
//                           "file":"","line":0}, so a Log panel lists the
//                           lines; the timestamp is the robot time on UTC
//                           (the robot's own clock before the daemon's UTC is
//                           known); one trailing line end is left out
//   raw, or anything else   {"size":3,"data":"AAEC"} (base64, marked
//                           "contentEncoding":"base64" in the schema), so a
//                           viewer shows the bytes and plots the size
//
// A struct payload shorter than its layout, or a json payload that is not
// exactly one valid UTF-8 JSON object, keeps its bytes as {"_bytes":"<base64>"}: the schema allows
// it (nothing is "required"), and nothing the producer sent is dropped.
//
// Strings are UTF-8: bytes that are not become U+FFFD. Schema names:
// "foxglove.Log" for text, "quorl.Bytes" for bytes, the topic for the rest.
//
// Thread safety: all functions are pure. AppendMessageJson appends to a
// string the caller keeps and reuses, so it allocates nothing per packet once
// that string has grown.
#pragma once

#include <cstdint>
#include <string>

#include "host/session.h"

namespace quorl::host {

// Standard base64 (RFC 4648) with padding (defined with the JSON text).
void AppendBase64(const uint8_t* data, size_t size, std::string* out);

enum class MessageShape : uint8_t { kFields, kLog, kBytes };

struct MessageSchema {
  MessageShape shape = MessageShape::kBytes;
  std::string name;  // the schema's name
  std::string text;  // the JSON Schema document
};

// The shape a stream's packets take; info may be null (a stream the catalog
// does not name).
MessageShape ShapeOf(const StreamInfo* info);

// The stream's topic: its name, else "stream/<wire id>".
std::string TopicOf(const StreamInfo* info, uint8_t wire);

// The schema of a stream's messages.
MessageSchema SchemaFor(const StreamInfo* info, uint8_t wire);

// Appends one packet as the JSON message its stream's schema describes.
void AppendMessageJson(const SessionPacket& packet, std::string* out);

}  // namespace quorl::host
