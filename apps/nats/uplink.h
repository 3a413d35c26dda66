// quorl-uplink's work: a host of the daemon (through the session layer) that
// turns every packet and meta record into a JetStream message (message.h
// has the subjects and headers) and hands it to the Publisher.
//
// Usage:
//   Uplink uplink(config, &publisher);
//   int status = uplink.Run(&stopFlag);   // until *stopFlag, or a wire error
//
// The daemon connection. The uplink connects to the daemon, and again
// whenever it is refused or the connection ends: after 0.1 s, doubling up to
// 2 s, telling the reason once while it stays the same. A connection that
// breaks the wire format ends the run (Run returns kWireError). Reading the
// daemon never waits for NATS: messages go to the publisher's bounded
// backlog, which counts what it cannot hold as losses. They go in batches:
// once bytes arrive, the uplink waits Config::lingerMicros (2 ms) and hands
// over everything read by then at once, so that a high packet rate costs
// one wake-up per linger, not one per packet; no packet waits longer.
//
// The daemon's meta records go to quorl.<robot>._meta as they came, and the
// latest complete catalog again every Config::catalogEverySeconds, so that
// a reader that starts late learns the names and layouts.
//
// Thread safety: none; Run on one thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/nats/publisher.h"
#include "host/daemon_client.h"
#include "host/session.h"

namespace quorl::nats {

struct UplinkConfig {
  std::string daemonHost = "127.0.0.1";
  uint16_t daemonPort = host::kDaemonPort;
  std::string robot;
  int catalogEverySeconds = 10;
  // How long the packets that start a burst wait for those that follow it
  // before they are handed over together (0: every read at once).
  int lingerMicros = 2000;
  double durationSeconds = 0;  // 0: until stopped
  // What to ask of quorl-hub (host/daemon_client.h); a daemon refuses
  // since (Result::kNoHub).
  host::HubRequests requests;
  // TLS toward a hub that serves only TLS (none given: plain TCP), and the
  // hub's access token (empty: none sent).
  host::TlsFiles tls;
  std::string token;
  std::function<void(const std::string&)> status;
};

struct UplinkCounts {
  uint64_t packets = 0;      // packets taken from the daemon
  uint64_t metaRecords = 0;  // meta records forwarded
  uint64_t dropped = 0;      // messages the backlog could not hold
  uint64_t connections = 0;  // daemon connections
};

class Uplink {
 public:
  enum class Result { kStopped, kWireError, kNoHub };

  Uplink(UplinkConfig config, Publisher* publisher);
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  Result Run(volatile std::sig_atomic_t* stop);
  // Why the run ended with kWireError or kNoHub.
  const std::string& wireError() const { return wireError_; }
  const UplinkCounts& counts() const { return counts_; }

  // The loss record of the uplink's own losses (Backlog::LossRecordMaker).
  Message MakeLossRecord(const Backlog::LossCounts& total, const Backlog::LossCounts& since);

 private:
  class Link;
  void BeginConnection();
  void OnMeta(const host::MetaRecord& r);
  bool OnPacket(const host::SessionPacket& p);
  void PushMeta(const uint8_t* payload, size_t size);
  void RepublishCatalog();
  void AddCommonHeaders(Message* m, int64_t streamId, uint8_t wire);

  UplinkConfig config_;
  Publisher* publisher_;
  host::Session session_;   // the packets named and timed, the meta records read
  std::string boot_ = "0";  // this connection's daemon boot id, from its hello
  uint64_t conn_ = 0;
  uint64_t metaCount_ = 0;                // meta messages on this connection
  std::array<uint64_t, 256> received_{};  // per wire, on this connection
  // The latest catalog's records, all parts of one seq.
  uint64_t catalogSeq_ = 0;
  std::vector<std::string> catalogParts_;
  uint64_t lossRecords_ = 0;
  uint64_t startMicros_ = 0;
  std::string wireError_;
  UplinkCounts counts_;
  std::vector<Message> batch_;  // the messages of one read, handed over together
};

}  // namespace quorl::nats
