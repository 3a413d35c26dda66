// One client of the daemon (or of quorl-hub, which speaks the same bytes),
// for every host program: the address resolved, the connect bounded in time
// and stoppable, the "turned away" check, the back-off, the read loop, and a
// hub's requests with the resume after a cut.
//
// Usage:
//   DaemonClient::Options o;  o.host = "robot"; o.reconnect = true;
//   DaemonClient client(o);
//   client.Attach(&session);           // the session it feeds (optional)
//   MyListener listener;               // phrases events, takes the bytes
//   DaemonClient::End end = client.Run(&listener);
//
// Connections. A connect that fails, or a connection that the daemon closes
// before its first byte within kTurnedAwayWindow (the daemon serves one host
// at a time and turns any other away so), is refused: told once while its
// reason stays the same, then tried again after 0.1 s, doubling to 2 s
// (with Options::reconnect), or the end of the run. A connection counts as
// made once its first byte came or the window passed without a close. A
// made connection that ends is lost: tried again after 0.1 s.
//
// Requests. The hub reads one JSON object per line from its clients
// (apps/hub/request.h); the daemon reads and drops whatever its host sends.
// So the client writes its requests (Options::streams, Options::since) as
// soon as a connect succeeds, before it knows which of the two answered, and
// the attached session's hello tells: a hub names itself in it. A daemon
// keeps no backlog, so `since` to a daemon ends the run (End::kNoHub); the
// streams are chosen on this side too (PacketGate), so a daemon costs only
// the link's bytes, said once through Listener::Notice.
//
// Resume. Through a hub with Options::reconnect, a new connection asks
// `since` the robot time of the last packet delivered. The hub's seek lands
// at or before that packet (its index is the running maximum of robot times,
// never below a packet's own), so the replay begins with packets already
// delivered: the gate drops them up to and including the last one, then
// delivers, so every stream's packets arrive in order and none twice while
// the backlog still holds them. What the backlog no longer holds is lost,
// and the hub's loss records say so.
//
// TLS and a token. With Options::tls (any of its files given) every
// connection is TLS (host/tls_link.h): the server's certificate is verified
// against the CA and the name dialled, and a failed handshake is a refused
// connect whose reason is OpenSSL's. With Options::token the first line
// written is {"token": "..."}, before every request. A hub that refuses the
// client certificate or the token closes before its first byte: told as
// Refusal::kTurnedAway with its reason.
//
// Thread safety: none; Run on one thread. The listener is called on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/compressed_stream.h"
#include "host/tls_link.h"
#include "net/wire_format.h"

namespace quorl::host {

class Session;
struct SessionPacket;

// The daemon's port and quorl-hub's.
inline constexpr uint16_t kDaemonPort = wire::kDefaultPort;
inline constexpr uint16_t kHubPort = 54322;

// Microseconds since the Unix epoch: when bytes were received.
uint64_t WallMicros();

// After 5 s without traffic, a probe every 2 s; 3 unanswered end the
// connection. The stream is one-way, and nothing else would notice a daemon
// that vanished without closing (the robot lost power or left the network).
void EnableKeepAlive(int fd);

// Connects to `host`:`port` (any address family the name resolves to) and
// returns the socket, non-blocking, with keep-alive probes; or -1. Between
// its waits it asks `waitMs` how long the next one may be, in milliseconds;
// a negative answer gives up (the caller is stopping). On failure either
// *resolveError says why the name did not resolve, or *err holds the errno
// of the last address tried (ETIMEDOUT once `timeout` passed or the caller
// gave up), for the caller to phrase.
// receiveBuffer: SO_RCVBUF set before connecting (so that the window is
// small from the start); 0 leaves the system's.
int ConnectToDaemon(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    const std::function<int()>& waitMs, int* err, std::string* resolveError,
                    int receiveBuffer = 0);

// The reason a connect to the daemon failed, for a user: strerror(err),
// and for a refused connect the hint that no daemon listens there (a daemon
// that serves another host still accepts, and then closes).
std::string ConnectFailure(int err);

// Why a connection the daemon ended before its first byte was lost: the
// daemon serves one host at a time and turns any other away so.
inline constexpr const char* kTurnedAway =
    "closed before its first byte (another host is connected)";
inline constexpr std::chrono::milliseconds kTurnedAwayWindow{500};

// Checks a `since` as the tools take it: an age (a number with us, ms, s or
// m) or a robot time (digits: microseconds of the daemon's clock). Returns
// the request's JSON value ("\"30s\"" or "1234"), or empty when it is
// neither.
std::string SinceValue(std::string_view text);

// A rate cap a client asks of quorl-hub for the streams `stream` selects (a
// name, a glob or a stream id), in Hz.
struct RateCapRequest {
  std::string stream;
  double hz = 0;
  bool operator==(const RateCapRequest&) const = default;
};

// Parses the tools' STREAM=N (N a number above 0, at most 1000000, as the
// hub takes it). False with *why, a sentence for the user, otherwise.
bool ParseRateCap(std::string_view text, RateCapRequest* cap, std::string* why);

// The request lines of a client: streams (names, ids, globs) when
// `hasStreams`, since as SinceValue gave it when not empty. With caps the
// streams go as the object form, each capped key with its max_hz; without
// `hasStreams` the object then also holds "**" (every other stream), so
// that a cap alone narrows nothing.
std::string RequestLines(bool hasStreams, const std::vector<std::string>& streams,
                         const std::vector<RateCapRequest>& caps, const std::string& sinceValue);

// What a client asks of quorl-hub, as the tools' --streams, --since and
// --reconnect give it.
struct HubRequests {
  bool hasStreams = false;
  std::vector<std::string> streams;
  std::string since;  // as the user gave it; empty: from now on
  // A new connection asks since the last packet delivered and skips what it
  // had (the tools set it with --reconnect).
  bool resume = false;
  // Each connection asks {"compress": "zstd"} and unwraps the stream
  // (host/compressed_stream.h): the listener receives plain bytes. A daemon
  // does not compress: the run ends with End::kNoHub.
  bool compress = false;
  std::vector<RateCapRequest> maxHz;  // --max-hz; a daemon refuses them (kNoHub)
  // --max-kbps: the hub's byte budget for this client, sent as
  // {"max_kbps": N} on every connection; 0: none. A daemon refuses it.
  uint64_t maxKbps = 0;
};

// What the session lets through: the chosen streams (always checked here, so
// that a daemon that sends every stream is filtered on this side), and on a
// resumed connection the replay set in order.
//
// A resumed connection sends `since` at once, but the hub may already have
// sent it some live packets (A) before the request took effect; then comes
// the replay (B: what this client had, up to its last packet, then what it
// missed), then live again (C), with A's packets not sent twice. The gate
// drops what it had, holds A back, and lets each held packet go just before
// the first later packet of its stream (or a packet a second younger than
// it), so every stream arrives in order, once. Should the last packet no
// longer be in the backlog, the gate stops waiting for it once kMaxHeld
// packets are held, and delivers them.
class PacketGate {
 public:
  enum class Verdict { kDeliver, kDrop, kHold };
  struct Held {
    uint8_t wire = 0, sender = 0;
    uint32_t stamp = 0;
    uint64_t robotUs = 0;
    std::vector<uint8_t> payload;
  };
  static constexpr size_t kMaxHeld = 16384;
  static constexpr uint64_t kHoldSlackUs = 1'000'000;

  // Patterns as the hub takes them: a name, a glob ('*' within one '/'
  // part, fnmatch with FNM_PATHNAME) or a stream id in digits.
  void Choose(const std::vector<std::string>& streams);

  // The session's calls, for each packet: Judge; Hold when told to; before
  // a delivered one, Due and Drop until Due is null; then Delivered.
  Verdict Judge(const SessionPacket& packet);
  void Hold(const SessionPacket& packet);
  const Held* Due(const SessionPacket& next);
  void Drop();
  void Delivered(const SessionPacket& packet);

  // A new connection that asks the hub `since` *robotUs: true when there
  // was a packet to resume after.
  bool BeginResume(uint64_t* robotUs);
  // No resume on this connection (a daemon): what is held goes out.
  void EndResume();
  bool resuming() const { return resuming_; }
  bool delivered() const { return delivered_; }
  // Packets dropped as already delivered, and packets held back, over the
  // gate's life.
  uint64_t skipped() const { return skipped_; }
  uint64_t heldBack() const { return heldBack_; }

 private:
  struct Mark {
    uint8_t wire = 0;
    uint32_t stamp = 0;
    uint32_t size = 0;
    uint64_t hash = 0;
    bool operator==(const Mark&) const = default;
  };
  static Mark MarkOf(const SessionPacket& packet);
  bool Selected(const SessionPacket& packet) const;
  bool Recent(const Mark& mark) const;

  bool all_ = true;
  std::vector<std::string> patterns_;
  std::vector<int64_t> ids_;
  // The latest delivered packets, a ring: what a replay may repeat.
  static constexpr size_t kRecent = 4096;
  std::array<Mark, kRecent> recent_{};
  size_t recentNext_ = 0, recentCount_ = 0;
  bool delivered_ = false;
  Mark last_;
  uint64_t lastRobotUs_ = 0;
  bool resuming_ = false;
  bool flushAll_ = false;
  std::deque<Held> held_;
  size_t due_ = 0;  // index in held_ of what Due returned
  uint64_t skipped_ = 0, heldBack_ = 0;
};

// The files of a TLS client (PEM): the CA that verifies the server (empty:
// the system's store), and a certificate with its key for a hub that asks
// for one. TLS is on when any is given.
struct TlsFiles {
  std::string ca, cert, key;
  bool on() const { return !ca.empty() || !cert.empty() || !key.empty(); }
};

class DaemonClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = kDaemonPort;
    std::chrono::milliseconds connectTimeout{3000};
    bool reconnect = false;
    // Reads of up to readSize bytes, at most readsPerTurn of them before
    // Listener::Turn. lingerMicros: how long the first bytes of a burst
    // wait for those that follow, so that a high rate costs one turn per
    // linger rather than one per packet (0: none).
    size_t readSize = 64 * 1024;
    int readsPerTurn = 1;
    int lingerMicros = 0;
    int receiveBuffer = 0;  // SO_RCVBUF; 0: the system's
    HubRequests requests;
    TlsFiles tls;
    std::string token;  // a hub's access token; empty: none sent
  };

  enum class Refusal { kCannotResolve, kCannotConnect, kTurnedAway };
  enum class End {
    kGo,        // (Step only) the run goes on
    kStopped,   // the listener asked to stop
    kFailed,    // without reconnect: refused or lost (told to the listener)
    kNoHub,     // since or a rate cap was asked of a daemon: noHubMessage()
    kBadSince,  // Options::since is neither an age nor a robot time
  };

  class Listener {
   public:
    virtual ~Listener() = default;
    // Asked before every wait: how long it may be in milliseconds (at least
    // 1), or a negative number to end the run.
    virtual int NextWait() = 0;
    // The name did not resolve (reason: "cannot resolve HOST: ..."), could
    // not connect (reason: as ConnectFailure phrases it), or turned away
    // (reason: kTurnedAway). Told once while the reason stays;
    // `again` when the client will try again.
    virtual void Refused(Refusal kind, const std::string& reason, bool again) = 0;
    // A connection was made (or made again). False ends the run.
    virtual bool Connected() = 0;
    // Bytes of the connection, received at `recvMicros` (since the Unix
    // epoch). False ends the run.
    virtual bool Received(const uint8_t* data, size_t size, uint64_t recvMicros) = 0;
    // Asked after each Received: non-empty drops the connection as lost
    // for that reason (the bytes broke the wire format, say).
    virtual std::string Broken() { return {}; }
    // After a turn's reads (a flush point). False ends the run.
    virtual bool Turn() { return true; }
    // A made connection ended: "closed by the daemon" or "broke: ...".
    virtual void Lost(const std::string& why, bool again) = 0;
    // Something to tell once (streams chosen here, a daemon without hub).
    virtual void Notice(const std::string& line) { (void)line; }
  };

  explicit DaemonClient(Options options);
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;
  ~DaemonClient();

  // The session the listener feeds: its hello tells a hub from a daemon,
  // and its packets pass this client's gate. REQUIRES: before Run; the
  // session outlives the client.
  void Attach(Session* session);

  // Runs until the listener's NextWait is negative or the run ends.
  End Run(Listener* listener);
  // One step of the run, for a caller with a loop of its own (the C
  // interface): waits at most `waitMs` (connecting may take up to
  // Options::connectTimeout), then handles what came. kGo while the run
  // goes on; the connection stays open between steps.
  End Step(Listener* listener, int waitMs);
  bool connected() const { return state_ == State::kConnected; }
  // The connection's socket while connected (else -1), to poll.
  int fd() const { return state_ == State::kConnected ? fd_ : -1; }
  // Queues whole request lines of a listener's own (pings, a trigger) on
  // the connection, sent in order with the client's; false when not
  // connected or when 64 KiB already wait (the hub is not reading).
  bool Send(const std::string& lines);

  const Options& options() const { return options_; }
  // "host:port", "[v6]:port".
  const std::string& peer() const { return peer_; }
  uint64_t connections() const { return connections_; }
  // Whether the latest connection's hello named a hub.
  bool hub() const { return hub_; }
  const std::string& noHubMessage() const { return noHubMessage_; }
  PacketGate& gate() { return gate_; }
  // The latest connection's bytes as they came and as they were unwrapped
  // (with HubRequests::compress).
  const CompressedStream& unwrapped() const { return unwrap_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { kIdle, kWelcoming, kConnected };
  int Connect(std::string* reason, Refusal* kind);
  bool WriteRequests();
  // Hands queued bytes to the socket, waiting at most `waitMs`; false
  // when the connection broke.
  bool FlushOut(int waitMs);
  ssize_t RawRead(void* data, size_t size);
  // The TLS handshake on a new connection; empty, or why it failed.
  std::string StartTls(const std::string& host);
  End StepIdle(Listener* listener, int waitMs);
  End StepWelcoming(Listener* listener, int waitMs);
  End StepConnected(Listener* listener, int waitMs);
  End Refuse(Listener* listener, Refusal kind, const std::string& reason);
  // After bytes: looks at the session's hello once per connection.
  bool CheckPeer(Listener* listener);
  // Received bytes, unwrapped when compressed; false when the listener
  // stopped or *why when the compressed stream broke.
  bool Deliver(Listener* listener, const uint8_t* data, size_t size, std::string* why);
  void Close();

  Options options_;
  std::string peer_;
  std::string sinceValue_;
  Session* session_ = nullptr;
  Listener* listener_ = nullptr;  // during Run
  PacketGate gate_;
  uint64_t connections_ = 0;
  bool hub_ = false, peerKnown_ = false, resumeAsked_ = false;
  bool toldDaemonStreams_ = false;
  std::string noHubMessage_;
  std::vector<uint8_t> buffer_;
  CompressedStream unwrap_;
  State state_ = State::kIdle;
  int fd_ = -1;
  std::unique_ptr<TlsContext> tlsContext_;
  std::string tlsError_;  // the context could not be made
  std::unique_ptr<TlsLink> tls_;
  std::string out_;  // request bytes not yet taken by the socket
  bool behind_ = false;
  Clock::time_point nextTry_{}, welcomeUntil_{};
  std::chrono::milliseconds backoff_{100};
  std::string told_;  // the last refusal told, while it lasts
};

}  // namespace quorl::host
