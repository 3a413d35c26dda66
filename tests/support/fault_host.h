// For the fault tests: hosts over loopback that check every packet they
// get, the daemon's side of their connections as /proc/net/tcp shows it, and
// a reader of the daemon's bus.
//
// Everything here is bounded in time. Thread safety: none; a StreamChecker
// may be handed to another thread while that thread alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "host/decoder.h"

namespace quorl::fault {

// A TCP client of 127.0.0.1:port with SO_RCVTIMEO of 5 s. `receiveBuffer`
// > 0 sets SO_RCVBUF before connecting. -1 when the connection fails.
int ConnectHost(uint16_t port, int receiveBuffer = 0);
// The same, retried for up to `timeoutMs` until the daemon has taken this
// host: its first byte has arrived (or nothing came but no refusal either,
// within a second). The daemon takes a new host only once the previous
// connection has closed. Until then a connection is refused, or, when it
// got into the listening socket's backlog just before the daemon took
// another host from there and closed that socket, reset before its first
// byte; both are retried.
int ConnectHostWhenAccepted(uint16_t port, int timeoutMs = 5000, int receiveBuffer = 0);
// The bytes queued in the send buffer of the daemon's socket of a host
// connection (from /proc/net/tcp: 127.0.0.1:daemonPort to the host's
// hostPort); -1 when there is no such connection.
int64_t SendQueue(uint16_t daemonPort, uint16_t hostPort);
// The local port of a connected socket.
uint16_t LocalPort(int fd);
// Closes with SO_LINGER 0: the daemon sees a reset, not an orderly end.
void ResetHost(int fd);

// Streams from this id up belong to producer processes (tests/fault_producer):
// the counters of their payloads carry the producer's incarnation in their
// bits 20 and up, and order is checked per stream and incarnation.
constexpr uint8_t kFirstProducerStream = 50;
constexpr uint32_t kIncarnationShift = 20;

// The key under which the order of a packet is checked: the stream id, and
// for producer streams the incarnation too (id | incarnation << 8).
inline uint32_t OrderKey(uint8_t stream, uint32_t counter) {
  if (stream < kFirstProducerStream) return stream;
  return stream | (counter >> kIncarnationShift) << 8;
}

// Decodes one connection's bytes from its first byte and checks every packet
// whose payload follows demo/demo_payload.h (the demo streams and the
// test producers' streams): intact, and in increasing order per OrderKey.
class StreamChecker {
 public:
  StreamChecker();
  StreamChecker(const StreamChecker&) = delete;
  StreamChecker& operator=(const StreamChecker&) = delete;

  void Feed(const uint8_t* data, size_t size);
  bool FormatError() const { return decoder_.failed(); }
  std::string ErrorMessage() const { return decoder_.error().Message(); }
  const host::Decoder& decoder() const { return decoder_; }

  uint64_t bytes = 0;
  uint64_t packets = 0;                 // producers' packets
  uint64_t metaRecords = 0;             // the daemon's own records (stream 191)
  uint64_t corrupt = 0;                 // payload not as written
  uint64_t outOfOrder = 0;              // counter not above the stream's previous one
  uint64_t skipped = 0;                 // counters missing between two packets of a stream
  std::map<uint32_t, uint32_t> first;   // OrderKey -> first counter
  std::map<uint32_t, uint32_t> last;    // OrderKey -> last counter
  std::map<uint8_t, uint64_t> senders;  // SenderID -> packets that carried it

 private:
  host::Decoder decoder_;
};

// Receives on `fd` into `checker` until it holds `packets` packets, or the
// connection ends or fails to parse, or `timeoutMs` passes. True when the
// count was reached.
bool ReceivePackets(int fd, StreamChecker& checker, uint64_t packets, int timeoutMs);
// Receives exactly `bytes` bytes (fewer if the connection ends or times out).
size_t ReceiveBytes(int fd, StreamChecker& checker, size_t bytes, int timeoutMs);

// A region asked of the daemon's bus: the newest of its type, mapped
// read-only, as a reader process would see it.
class BusRegion {
 public:
  // Asks `busPath` for the newest region of `type`. Ok() tells whether one
  // came within `timeoutMs`; the time the answer took is in AnswerMillis().
  BusRegion(const std::string& busPath, int32_t type, int timeoutMs = 5000);
  ~BusRegion();
  BusRegion(const BusRegion&) = delete;
  BusRegion& operator=(const BusRegion&) = delete;

  bool Ok() const { return base_ != nullptr; }
  double AnswerMillis() const { return answerMillis_; }
  // `newest` of the stream with id `streamId`; -1 when there is none.
  int32_t Newest(int32_t streamId) const;

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  double answerMillis_ = -1;
};

}  // namespace quorl::fault
