// What the uplink hands to JetStream: one message, owned, with its subject,
// headers and payload, and the few facts the backlog needs to count losses.
//
// Subjects and headers (every message of a robot R):
//
//   quorl.R.<stream>   a packet; <stream> is the catalog's name made a
//                      subject token (SubjectToken), else the stream's id
//   quorl.R._meta      the daemon's meta records as received ("QRM1" + JSON:
//                      hello, catalog, clock, loss, gone), and the catalog
//                      again now and then, so that a late reader learns names
//   quorl.R._loss      the uplink's own losses (its backlog overflowed), one
//                      JSON object with cumulative counts per stream
//
//   Quorl-Robot      R
//   Quorl-Boot       the daemon's boot id (16 hex digits, from its hello)
//   Quorl-Conn       the daemon's connection number (from its hello)
//   Quorl-Stream     the stream's full id (catalog), else its wire id
//   Quorl-Wire       the wire id (low byte of the stream id)
//   Quorl-Sender     the SenderID of the packet's block
//   Quorl-Stamp      the packet's 32-bit microsecond stamp, as on the wire
//   Quorl-Robot-Us   the stamp on the robot's 64-bit microsecond clock
//   Quorl-Utc        that instant on UTC, RFC 3339 with microseconds (absent
//                    before the daemon's first clock record)
//   Quorl-Seq        the producer's sequence number, when the stream has one
//                    (a struct layout that begins with an unsigned field named
//                    seq or counter)
//   Nats-Msg-Id      R:boot:stream:sequence, the sequence "<conn>.<n>", n
//                    counting the stream's packets on that connection from
//                    1 (not Quorl-Seq: a producer restarted within a boot
//                    counts from 0 again); so a message sent again after a
//                    reconnect is stored once, and only that. Meta messages
//                    are R:boot:191:<conn>.<n>m (n counting them on the
//                    connection), loss records R:boot:_loss:<t>.<k> (t the
//                    uplink's start in Unix microseconds, k counting them)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorl::nats {

inline constexpr const char* kRobotHeader = "Quorl-Robot";
inline constexpr const char* kBootHeader = "Quorl-Boot";
inline constexpr const char* kConnHeader = "Quorl-Conn";
inline constexpr const char* kStreamHeader = "Quorl-Stream";
inline constexpr const char* kWireHeader = "Quorl-Wire";
inline constexpr const char* kSenderHeader = "Quorl-Sender";
inline constexpr const char* kStampHeader = "Quorl-Stamp";
inline constexpr const char* kRobotUsHeader = "Quorl-Robot-Us";
inline constexpr const char* kUtcHeader = "Quorl-Utc";
inline constexpr const char* kSeqHeader = "Quorl-Seq";
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

inline constexpr const char* kSubjectRoot = "quorl";
inline constexpr const char* kMetaToken = "_meta";
inline constexpr const char* kLossToken = "_loss";

struct Message {
  std::string subject;
  std::string id;  // the Nats-Msg-Id value (sent as that header)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  // Not sent: the wire id whose loss this message's loss would be, and
  // whether dropping it counts as a loss at all (meta records are re-sent
  // with every catalog, a dropped loss record is folded into the next).
  uint8_t wire = 0;
  bool countsAsLoss = true;

  // Bytes held, for the backlog's limit.
  size_t Bytes() const;
  const std::string* Header(const char* name) const;
};

}  // namespace quorl::nats
