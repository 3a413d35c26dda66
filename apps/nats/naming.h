// How the uplink names things in NATS (subjects, message ids, header values)
// and how readers read those names and times back. Pure functions; every
// parser takes untrusted text and says false rather than guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/session.h"

namespace quorl::nats {

struct Message;

// A robot name: 1 to 64 of A-Z a-z 0-9 '-' '_', not beginning with '_'
// (subjects beginning with '_' are the uplink's own). False with the reason.
bool CheckRobotName(std::string_view robot, std::string* why);

// A JetStream stream name: 1 to 255 bytes 0x21-0x7e other than '.', '*',
// '>', '/' and '\' (the library builds API subjects from it). False with the
// reason.
bool CheckStreamName(std::string_view name, std::string* why);

// A stream's name as one subject token: every byte that a token may not hold
// (space and control bytes, '.', '*', '>', bytes above 0x7e) becomes '_', a
// leading '_' becomes '-' so that no stream takes _meta or _loss; an empty
// name gives "" (the caller then uses the stream's id).
std::string SubjectToken(std::string_view name);

std::string PacketSubject(std::string_view robot, std::string_view token);
std::string MetaSubject(std::string_view robot);
std::string LossSubject(std::string_view robot);
// Every subject of one robot, or of every robot ("quorl.>").
std::string RobotFilter(std::string_view robot);
std::string FleetFilter();
// What the NATS protocol can carry, checked byte by byte (the client library
// writes subjects and headers into its protocol lines as given, so a CR, LF
// or space in one would end the line early and inject what follows):
//   a literal subject: 1 to kMaxSubject bytes, tokens of bytes 0x21-0x7e
//     other than '.', '*', '>', joined by single dots, none empty;
//   a header name: 1 to kMaxHeaderName bytes 0x21-0x7e other than ':';
//   a header value: up to kMaxHeaderValue bytes 0x20-0x7e.
inline constexpr size_t kMaxSubject = 256;
inline constexpr size_t kMaxHeaderName = 64;
inline constexpr size_t kMaxHeaderValue = 1024;
bool IsLiteralSubject(std::string_view subject);
bool IsHeaderName(std::string_view name);
bool IsHeaderValue(std::string_view value);
// Whether the protocol can carry m (subject, id, headers); false with the
// reason. The publisher refuses any other message.
bool CheckSendable(const Message& m, std::string* why);
// Whether m is a message this uplink could have made for `robot`: sendable,
// its subject quorl.<robot>.<one token>, its id beginning "<robot>:", its
// headers only those the uplink writes, each once, Quorl-Robot being
// `robot`. A spool record that is not is damaged. False with the reason.
bool CheckOwnMessage(const Message& m, std::string_view robot, std::string* why);

// The robot of a subject quorl.R.<...>; false for any other subject.
bool RobotOfSubject(std::string_view subject, std::string_view* robot, std::string_view* rest);

// The producer's own sequence number of a packet: the first field of a
// struct layout when it is an unsigned integer named "seq" or "counter" and
// the payload holds it. False when the stream has none.
bool ProducerSequence(const host::StreamInfo* info, const uint8_t* payload, size_t size,
                      uint64_t* sequence);

// "robot:boot:stream:sequence".
std::string MessageId(std::string_view robot, std::string_view boot, std::string_view stream,
                      std::string_view sequence);

// A server list, "nats://a:4222,nats://b:4222": the URLs, spaces trimmed,
// empty entries left out.
std::vector<std::string> SplitServers(std::string_view list);

// RFC 3339 on UTC with microseconds: "2026-12-23T16:01:10.123456Z".
std::string FormatUtc(int64_t unixNs);
// RFC 3339: date, 'T' (or 't' or ' '), time with optional fraction (up to
// nanoseconds), then 'Z' or an offset +hh:mm / -hh:mm.
bool ParseUtc(std::string_view text, int64_t* unixNs);
// A decimal unsigned or signed integer, the whole text.
bool ParseU64(std::string_view text, uint64_t* value);
bool ParseI64(std::string_view text, int64_t* value);

// --since: an RFC 3339 time, or an age before `nowNs`: a whole number with
// one unit, s, m, h or d ("90s", "10m", "2h", "1d"). False with the reason.
bool ParseSince(std::string_view text, int64_t nowNs, int64_t* unixNs, std::string* why);

}  // namespace quorl::nats
