// quorl-hub: the daemon's one host, and a server of any number of clients.
//
// The hub connects to the daemon (host/daemon_client.h), decodes its byte
// stream (host/decoder.h) and keeps every packet in its backlog
// (hub/backlog.h). Each client is a cursor into that backlog: it receives
// the daemon's wire format (net/wire_format.h), blocks framed anew by the
// hub, with the meta stream (net/meta_format.h) written for it alone:
//   - hello: the daemon's name, the hub's boot and connection count, and
//     "hub" with the hub's name and version;
//   - catalog: the daemon's streams, each with "selected" (whether this
//     client receives it);
//   - clock: the daemon's records, as they are;
//   - loss: per selected stream, counted from the client's connection:
//     written and lost by the daemon, sent to this client, and dropped by
//     the hub for it;
//   - gone: a stream, or every stream of a daemon that went away;
//   - pong: the answer to a ping, the daemon's clock at that moment;
//   - trigger: the answer to a trigger, the file it goes to;
//   - error: the answer to a bad request (hub/request.h);
//   - compress: the answer to {"compress": "zstd"}, the last plain bytes;
//     after its block the client's stream is zstd (hub/zstd_writer.h).
//
// Flight recorder: a trigger (a request, or a packet on the trigger stream)
// opens a recorder (hub/recorder.h), a client of
// its own without a socket, whose cursor starts `pre` before the trigger and
// which ends once the robot clock passed `post` after it. It is fed no
// faster than its file's writer takes packets, and never dropped for being
// behind (only the backlog's eviction can cost it packets, and its loss
// records count them).
//
// Invariants:
//   - A stalled client never slows the daemon link or another client: the
//     hub reads the daemon whatever its clients do. A client whose queue
//     (the bytes between its cursor and the newest entry) passes
//     HubOptions::clientQueueBytes, or whose cursor the backlog evicts, has
//     packets dropped; every dropped packet is counted in its loss records.
//     On a slow link the bound is what the link drains in about 100 ms,
//     learned from the client's socket. A client replaying the backlog has
//     no queue bound until it caught up.
//   - A client's byte stream changes (a request, a drop) only at a block
//     boundary, so it always parses from its first byte.
//   - A new client is sent its hello alone until its first request line
//     came (or it shut its sending side, or 150 ms passed), so that what a
//     client asks as it connects applies from its first packet: `since`
//     gives the backlog first, then live, none twice and none missed.
//   - A daemon that goes away is connected again (backoff 100 ms to 2 s);
//     clients stay connected and get gone records, then the new catalog.
//
// Access: with TLS or a token (HubOptions::tlsCert, ::token), a connection
// becomes a client only once it passed hub/client_gate.h; until then
// nothing is framed for it.
//
// Thread safety: one thread runs everything. Memory: the backlog's ring, and
// per client a fixed output buffer; nothing per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/wire_format.h"

namespace quorl::hub {

struct HubOptions {
  std::string bind = "0.0.0.0";
  uint16_t port = 54322;  // 0: a free port, printed
  std::string daemonHost = "127.0.0.1";
  uint16_t daemonPort = static_cast<uint16_t>(wire::kDefaultPort);
  uint64_t backlogUs = 60'000'000;
  size_t backlogBytes = size_t{256} << 20;
  size_t clientQueueBytes = size_t{8} << 20;
  size_t maxClients = 64;
  std::string recordDir;  // where triggers write MCAP files; empty: no files
  uint64_t recordCapBytes = uint64_t{1} << 30;  // the files' total, oldest out first
  // A packet on the stream of this name is a trigger (its text the
  // trigger's name); empty: none.
  std::string triggerStream = "hub/trigger";
  std::string name = "quorl-hub";  // with its version, for hello records
  // A port only the team can open (hub/client_gate.h): TLS with this
  // certificate and key (PEM files; empty: plain TCP), client certificates
  // of this CA required (empty: none asked for), and a token every
  // client's first line must carry (empty: none). A connection has
  // `admitMs` to pass.
  std::string tlsCert, tlsKey, clientCa, token;
  int admitMs = 3000;
};

// Runs until SIGINT or SIGTERM. Prints "quorl-hub: listening on ADDR:PORT"
// on standard output once it serves. Returns 0 when stopped by a signal, 1
// when it could not start (the reason on standard error).
int RunHub(const HubOptions& options);

}  // namespace quorl::hub
