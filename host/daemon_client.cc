/*
 * Keeps one TCP or TLS connection to a daemon or quorl-hub, sends it JSON request lines and hands
 * the received bytes to a Listener. Run asks the listener how long it may wait and calls Step,
 * which moves the connection from idle (connect, write requests) through welcoming (wait for a
 * first byte) to connected (read, unwrap, deliver). A loss or refusal leads back to idle, with a
 * retry time if reconnecting is on. PacketGate outlives the single connection: it picks the chosen
 * streams and, after a reconnect to a hub, uses its memory of delivered packets to filter the
 * replay. Nothing here locks, so one thread at a time must drive a client.
 */
#include "host/daemon_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/json_text.h"
#include "host/session.h"

namespace quorl::host {

// Wall time since the epoch, not the steady clock the timeouts use: it can jump when the system
// clock is set, so it must not measure waits.
uint64_t WallMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string ConnectFailure(int err) {
  std::string text = std::strerror(err);
  if (err == ECONNREFUSED) text += " (is the daemon running?)";
  return text;
}

// A peer that vanishes without closing is noticed after about 5 + 3 * 2 = 11 seconds of silence.
// The results are ignored because the connection also works without these options.
void EnableKeepAlive(int fd) {
  int on = 1, idle = 5, interval = 2, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Returns a connected non-blocking socket the caller must close, or -1. On failure either
// resolveError has text and err is 0, or err holds the errno of the last address tried. The
// timeout applies to each address: two silent ones at 3 s each can take 6 s, and name resolution
// is not covered by it.
int ConnectToDaemon(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    const std::function<int()>& waitMs, int* err, std::string* resolveError,
                    int receiveBuffer) {
  using Clock = std::chrono::steady_clock;
  *err = 0;
  resolveError->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *resolveError = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *err = errno;
      continue;
    }
    // Set before connect because TCP agrees on its window scaling in the handshake; a larger
    // buffer set later could not be used in full.
    if (receiveBuffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    int e = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    const auto giveUp = Clock::now() + timeout;
    // After EINPROGRESS or EINTR the kernel goes on connecting by itself, so the loop waits for
    // the outcome and must not call connect again. A negative wait from the callback means stop
    // and ends the attempt like a timeout.
    while (e == EINPROGRESS || e == EINTR) {
      const int wait = waitMs();
      if (wait < 0 || Clock::now() >= giveUp) {
        e = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Writable only means the attempt is over. SO_ERROR tells how: 0 ends the loop with success,
      // another value ends it as this address's failure.
      if (poll(&p, 1, wait) > 0) {
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
      }
    }
    if (e != 0) {
      *err = e;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    *err = 0;
    EnableKeepAlive(fd);
  }
  return fd;
}

// Turns the user's text into a JSON value, or an empty string if it is malformed. "1500000" stays
// a bare number, "90s" becomes a quoted string, and "5h", "s" or a number of 19 digits gives
// nothing. Eighteen digits fit a 64-bit integer.
std::string SinceValue(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 18) return {};
  const std::string_view unit = text.substr(digits);
  if (unit.empty()) return std::string(text);  // a robot time
  if (unit != "us" && unit != "ms" && unit != "s" && unit != "m") return {};
  return "\"" + std::string(text) + "\"";
}

namespace {

// The limit of 18 digits keeps std::stoll in PacketGate::Choose from overflowing, which would
// throw. A longer run of digits is treated as a name.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Writes cap only on success and why only on failure.
bool ParseRateCap(std::string_view text, RateCapRequest* cap, std::string* why) {
  // The last '=' splits the text, so a stream name may contain one: "a=b=2" caps the stream "a=b"
  // at 2 Hz.
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    *why = "not STREAM=HZ (a name, glob or id, then a rate such as 2 or 0.5): " + std::string(text);
    return false;
  }
  const std::string number(text.substr(eq + 1));
  char* end = nullptr;
  const double hz = std::strtod(number.c_str(), &end);
  // strtod also takes "nan", "inf" and hex; the hub takes a plain number.
  const bool plain = std::all_of(number.begin(), number.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  // The end check catches what the character check lets through: "1.2.3" has only digits and
  // points, but strtod stops after "1.2".
  if (!plain || end != number.c_str() + number.size() || !(hz > 0) || hz > 1e6) {
    *why = "the rate of " + std::string(text.substr(0, eq)) +
           " is not a number above 0, at most 1000000: " + number;
    return false;
  }
  cap->stream = std::string(text.substr(0, eq));
  cap->hz = hz;
  return true;
}

namespace {

void AppendStreamKey(const std::string& stream, std::string* out) {
  // In the object form every key is a string; digits only stay an id.
  AppendJsonString(stream, out);
}

// Seventeen significant digits let a double be read back exactly, at the price of 0.1 being
// written as 0.10000000000000001. The longest such text fits the 32 bytes.
void AppendHz(double hz, std::string* out) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.17g", hz);
  out->append(text, static_cast<size_t>(n));
}

}  // namespace

// Builds the stream and since lines, each ending in a newline, or nothing if neither is asked.
// Streams a and b with caps a=5 and a=2 give {"streams":{"a":{"max_hz":2},"b":{}}}; without caps
// the shorter array form is used.
std::string RequestLines(bool hasStreams, const std::vector<std::string>& streams,
                         const std::vector<RateCapRequest>& caps, const std::string& sinceValue) {
  std::string out;
  if (!caps.empty()) {
    // A key given twice would be one JSON member: the caps come first and
    // a plain stream of the same name is left out, so that its cap holds.
    out = "{\"streams\":{";
    bool first = true;
    auto key = [&](const std::string& stream) {
      if (!first) out.push_back(',');
      first = false;
      AppendStreamKey(stream, &out);
      out.push_back(':');
    };
    std::vector<std::string> done;
    for (const RateCapRequest& cap : caps) {
      if (std::find(done.begin(), done.end(), cap.stream) != done.end()) continue;
      // The same stream capped twice: the lowest cap, as the hub takes it.
      double hz = cap.hz;
      for (const RateCapRequest& other : caps) {
        if (other.stream == cap.stream) hz = std::min(hz, other.hz);
      }
      done.push_back(cap.stream);
      key(cap.stream);
      out += "{\"max_hz\":";
      AppendHz(hz, &out);
      out.push_back('}');
    }
    // Without a chosen list, naming only the capped streams would ask for those alone, so "**" is
    // added to keep asking for the others.
    const std::vector<std::string> rest = hasStreams ? streams : std::vector<std::string>{"**"};
    for (const std::string& stream : rest) {
      if (std::find(done.begin(), done.end(), stream) != done.end()) continue;
      done.push_back(stream);
      key(stream);
      out += "{}";
    }
    out += "}}\n";
  } else if (hasStreams) {
    out = "{\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i) {
      if (i > 0) out.push_back(',');
      // In the array form an id goes as a bare number and a name as a string: 42 and "imu".
      if (AllDigits(streams[i])) {
        out += streams[i];
      } else {
        AppendJsonString(streams[i], &out);
      }
    }
    out += "]}\n";
  }
  if (!sinceValue.empty()) out += "{\"since\":" + sinceValue + "}\n";
  return out;
}

// The gate ------------------------------------------------------------------

void PacketGate::Choose(const std::vector<std::string>& streams) {
  // From here on an empty list lets nothing through, unlike a gate on which Choose was never
  // called.
  all_ = false;
  patterns_.clear();
  ids_.clear();
  for (const std::string& s : streams) {
    if (AllDigits(s)) {
      ids_.push_back(std::stoll(s));
    } else {
      patterns_.push_back(s);
    }
  }
}

bool PacketGate::Selected(const SessionPacket& p) const {
  if (all_) return true;
  // The id in the stream's info wins over the wire id when the packet has an info.
  const int64_t id = p.info != nullptr ? p.info->id : p.packet.stream;
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return true;
  if (p.name.empty()) return false;
  const std::string name(p.name);
  for (const std::string& pattern : patterns_) {
    if (pattern == name || fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

PacketGate::Mark PacketGate::MarkOf(const SessionPacket& sp) {
  // FNV-1a over the payload: with the stamp, size and wire id it tells
  // packets apart well enough for a replay of the last few seconds.
  uint64_t hash = 1469598103934665603ull;
  for (uint32_t i = 0; i < sp.packet.size; ++i) {
    hash = (hash ^ sp.packet.payload[i]) * 1099511628211ull;
  }
  return Mark{sp.packet.stream, sp.packet.timestamp, sp.packet.size, hash};
}

bool PacketGate::Recent(const Mark& mark) const {
  // The slots fill from 0 upwards, so the first recentCount_ of them are valid even before the
  // ring has wrapped.
  for (size_t i = 0; i < recentCount_; ++i) {
    if (recent_[i] == mark) return true;
  }
  return false;
}

// Starts filtering a replay and gives the robot time to ask it from. When nothing was ever
// delivered there is no such time: it returns false and leaves robotUs alone.
bool PacketGate::BeginResume(uint64_t* robotUs) {
  held_.clear();  // not delivered: the replay brings them again
  flushAll_ = false;
  if (!delivered_) return false;
  *robotUs = lastRobotUs_;
  resuming_ = true;
  return true;
}

// Stops waiting for the last delivered packet and has Due release whatever is still held, whatever
// its time.
void PacketGate::EndResume() {
  resuming_ = false;
  flushAll_ = true;
}

// Outside a resume a selected packet passes at once. During one, packets already delivered are
// dropped, and newer ones that come ahead of the last delivered packet are held until the replay's
// place is known.
PacketGate::Verdict PacketGate::Judge(const SessionPacket& sp) {
  if (!Selected(sp)) return Verdict::kDrop;
  if (!resuming_) return Verdict::kDeliver;
  const Mark mark = MarkOf(sp);
  // Must come before the Recent test: Delivered stores the last mark in the ring too, so Recent
  // would match it first and the resume would not end here.
  if (mark == last_) {
    // The replay reached the last packet delivered: what follows is new.
    resuming_ = false;
    ++skipped_;
    return Verdict::kDrop;
  }
  // A packet no later than the last one delivered counts as seen even if its mark has left the
  // ring, so one that was merely late is dropped as well.
  if (Recent(mark) || sp.robotUs <= lastRobotUs_) {
    ++skipped_;
    return Verdict::kDrop;
  }
  if (held_.size() >= kMaxHeld) {
    // The last packet is no longer in the backlog: waiting for it is over.
    resuming_ = false;
    flushAll_ = true;
    return Verdict::kDeliver;
  }
  return Verdict::kHold;
}

void PacketGate::Hold(const SessionPacket& sp) {
  Held h;
  h.wire = sp.packet.stream;
  h.sender = sp.packet.sender;
  h.stamp = sp.packet.timestamp;
  h.robotUs = sp.robotUs;
  // The payload is copied so that the held packet does not depend on the caller's buffer.
  h.payload.assign(sp.packet.payload, sp.packet.payload + sp.packet.size);
  held_.push_back(std::move(h));
  ++heldBack_;
}

// Returns a held packet that should go out before next, or null. The caller repeats Due and Drop
// until null. The pointer leads into held_, so it must be used before Drop or Hold changes that.
const PacketGate::Held* PacketGate::Due(const SessionPacket& next) {
  if (held_.empty()) {
    flushAll_ = false;
    return nullptr;
  }
  if (resuming_) return nullptr;
  for (size_t i = 0; i < held_.size(); ++i) {
    const Held& h = held_[i];
    // Take a packet held from wire id 7 at robot time 1000. A next packet on 7 at 1000 or later
    // releases it, keeping that stream in order; one on another wire id does so only when later
    // than 1000 + kHoldSlackUs.
    if (flushAll_ || (h.wire == next.packet.stream && next.robotUs >= h.robotUs) ||
        next.robotUs > h.robotUs + kHoldSlackUs) {
      due_ = i;
      return &h;
    }
  }
  return nullptr;
}

// Call once after a Due that returned a packet: due_ keeps its value, so a second call would erase
// the entry that moved into its place.
void PacketGate::Drop() {
  if (due_ < held_.size()) held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(due_));
}

// Must be told of each packet handed on, since a resume starts from here. lastRobotUs_ follows
// delivery order and is not a maximum, so it can go back when packets arrive out of time order.
void PacketGate::Delivered(const SessionPacket& sp) {
  const Mark mark = MarkOf(sp);
  delivered_ = true;
  last_ = mark;
  lastRobotUs_ = sp.robotUs;
  // Once kRecent marks are in, the newest overwrites the oldest.
  recent_[recentNext_] = mark;
  recentNext_ = (recentNext_ + 1) % kRecent;
  recentCount_ = std::min(recentCount_ + 1, kRecent);
}

// The client ----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);

// A close before the first byte; a TLS alert in its place names the reason
// (a hub that refused the client's certificate).
std::string TurnedAwayReason(const std::string& tlsError, bool token) {
  if (!tlsError.empty()) return "refused the TLS connection: " + tlsError;
  return token ? "closed before its first byte (the hub refused the token, or serves no more "
                 "clients)"
               : kTurnedAway;
}
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);

// An IPv6 address is bracketed to keep its colons apart from the port's: "::1" and 80 give
// "[::1]:80".
std::string PeerText(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

DaemonClient::DaemonClient(Options options)
    : options_(std::move(options)), peer_(PeerText(options_.host, options_.port)) {
  // A malformed value also ends up empty here; Step tells it from one not given by looking at the
  // option again, and returns kBadSince.
  sinceValue_ = options_.requests.since.empty() ? std::string() : SinceValue(options_.requests.since);
  if (options_.requests.hasStreams) {
    // A capped stream is asked for, so it is let through too.
    std::vector<std::string> chosen = options_.requests.streams;
    for (const RateCapRequest& cap : options_.requests.maxHz) chosen.push_back(cap.stream);
    gate_.Choose(chosen);
  }
  // At least one byte, because a read into an empty buffer returns 0, which would look like the
  // peer closing.
  buffer_.resize(std::max<size_t>(options_.readSize, 1));
  options_.readsPerTurn = std::max(options_.readsPerTurn, 1);
  if (options_.tls.on()) {
    tlsContext_ = TlsContext::Client(options_.tls.ca, options_.tls.cert, options_.tls.key,
                                     &tlsError_);
    if (!tlsContext_) tlsError_ = "TLS: " + tlsError_;
  }
}

// The session gets the address of a member, so it must not use the gate after this client is gone.
void DaemonClient::Attach(Session* session) {
  session_ = session;
  session_->SetGate(&gate_);
}

int DaemonClient::Connect(std::string* reason, Refusal* kind) {
  int err = 0;
  Listener* listener = listener_;
  const int fd = ConnectToDaemon(
      options_.host, options_.port, options_.connectTimeout,
      [listener] { return listener->NextWait(); }, &err, reason, options_.receiveBuffer);
  *kind = reason->empty() ? Refusal::kCannotConnect : Refusal::kCannotResolve;
  // ConnectToDaemon fills reason only when the name does not resolve, so an empty one here means
  // that connecting failed and err says why.
  if (fd < 0 && reason->empty()) *reason = ConnectFailure(err);
  return fd;
}

// Returns an empty string once the handshake is done, else the reason; closing is left to the
// caller. The socket is non-blocking, so the handshake is repeated whenever the socket is ready
// for what TLS wants next, or the wait runs out.
std::string DaemonClient::StartTls(const std::string& host) {
  std::string error;
  tls_ = TlsLink::Connect(*tlsContext_, fd_, host, &error);
  if (!tls_) return "TLS: " + error;
  const auto giveUp = Clock::now() + options_.connectTimeout;
  for (;;) {
    const TlsLink::Step step = tls_->Handshake();
    if (step == TlsLink::Step::kDone) return {};
    if (step == TlsLink::Step::kFailed) return "TLS handshake failed: " + tls_->error();
    const int wait = listener_->NextWait();
    if (wait < 0) return "TLS handshake: stopped";
    if (Clock::now() >= giveUp) return "TLS handshake: timed out";
    pollfd p{fd_, static_cast<short>(step == TlsLink::Step::kWantWrite ? POLLOUT : POLLIN), 0};
    poll(&p, 1, wait);
  }
}

// Answers as recv does, so that callers treat both links alike: a count above 0, 0 at the end, or
// below 0 with errno telling why.
ssize_t DaemonClient::RawRead(void* data, size_t size) {
  if (!tls_) return ::recv(fd_, data, size, MSG_DONTWAIT);
  // A TLS read returns one record (16 KiB at most): the buffer is filled
  // from as many as have come, so that a turn costs what a plain read does.
  auto* out = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = tls_->Read(out + got, size - got);
    if (n <= 0) return got > 0 ? static_cast<ssize_t>(got) : n;  // the end comes next time
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Takes the lines whole or not at all, so a request is never cut. With 65000 bytes queued, 600
// more would pass 65536 and are refused. True means queued, not yet sent.
bool DaemonClient::Send(const std::string& lines) {
  if (state_ != State::kConnected || out_.size() + lines.size() > 64 * 1024) return false;
  out_ += lines;
  FlushOut(0);  // a broken connection shows in the next read
  return true;
}

// False means the connection broke. True may still leave bytes in out_ when the time ran out;
// later steps go on from there. With waitMs 0 it sends what the socket takes now and does not
// wait.
bool DaemonClient::FlushOut(int waitMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  while (!out_.empty()) {
    // Bytes a TLS write refused are offered again first, as it requires.
    const ssize_t n = tls_ ? tls_->Write(out_.data(), out_.size())
                           : ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n == 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    // A TLS write may have to read from the peer before it can go on; waiting for POLLOUT would
    // then return at once, again and again.
    pollfd p{fd_, static_cast<short>(tls_ && !tls_->WantsWrite() ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Needs fd_, and tls_ if used, to be ready. With everything asked the lines go out as token,
// compress, streams, since, max_kbps; the first two are inserted at the front last, in reverse
// order.
bool DaemonClient::WriteRequests() {
  std::string since = sinceValue_;
  resumeAsked_ = false;
  uint64_t robotUs = 0;
  // hub_ is what CheckPeer found on an earlier connection, as the new peer has not spoken yet.
  // Only a hub is asked for a replay.
  if (options_.requests.resume && hub_ && gate_.BeginResume(&robotUs)) {
    since = std::to_string(robotUs);
    resumeAsked_ = true;
  } else {
    gate_.EndResume();
  }
  // After the first connection, an age would be a new window: only the
  // resume asks again.
  if (connections_ > 0 && !resumeAsked_) since.clear();
  std::string lines = RequestLines(options_.requests.hasStreams, options_.requests.streams,
                                   options_.requests.maxHz, since);
  if (options_.requests.maxKbps != 0) {
    lines += "{\"max_kbps\":" + std::to_string(options_.requests.maxKbps) + "}\n";
  }
  // First, so that the rest of the stream is compressed as early as can be.
  if (options_.requests.compress) lines.insert(0, "{\"compress\":\"zstd\"}\n");
  // Before anything else: a hub with a token reads nothing else first.
  if (!options_.token.empty()) {
    std::string token = "{\"token\":";
    AppendJsonString(options_.token, &token);
    lines.insert(0, token + "}\n");
  }
  // A new connection starts plain again, so the state of the former zstd stream must go before the
  // first read.
  unwrap_.Reset(options_.requests.compress);
  out_ = std::move(lines);
  return FlushOut(static_cast<int>(options_.connectTimeout.count()));
}

// Decides once per connection whether the peer is a hub, as soon as the session has seen its meta
// record or given up on one. False means an option was asked that only a hub can serve;
// StepConnected then ends with kNoHub.
bool DaemonClient::CheckPeer(Listener* listener) {
  if (peerKnown_ || session_ == nullptr) return true;
  if (!session_->metaSeen() && !session_->noMetaNoticed()) return true;  // not yet told
  peerKnown_ = true;
  hub_ = !session_->hello().hub.empty();
  if (hub_) return true;
  // A daemon replays nothing, so a gate left resuming would hold or drop live packets while
  // waiting for a mark that does not come.
  gate_.EndResume();
  if (!sinceValue_.empty()) {
    noHubMessage_ = "--since: " + peer_ + " is a daemon, not quorl-hub: only a hub keeps a backlog";
    return false;
  }
  if (options_.requests.compress) {
    noHubMessage_ = "--compress: " + peer_ + " is a daemon, not quorl-hub: only a hub compresses";
    return false;
  }
  if (!options_.requests.maxHz.empty()) {
    noHubMessage_ = "--max-hz: " + peer_ + " is a daemon, not quorl-hub: only a hub caps a "
                    "stream's rate";
    return false;
  }
  if (options_.requests.maxKbps != 0) {
    noHubMessage_ = "--max-kbps: " + peer_ + " is a daemon, not quorl-hub: only a hub keeps a "
                    "client's byte budget";
    return false;
  }
  if (options_.requests.hasStreams && !toldDaemonStreams_) {
    toldDaemonStreams_ = true;
    listener->Notice(peer_ + " is a daemon, not quorl-hub: every stream still crosses the link, "
                     "and the streams are chosen here");
  }
  return true;
}

DaemonClient::~DaemonClient() { Close(); }

void DaemonClient::Close() {
  // The TLS link works on fd_, so it must say goodbye and go before the descriptor is closed. The
  // gate and the retry time stay, which lets the next connection resume. Calling this twice does
  // no harm.
  if (tls_) tls_->Shutdown();
  tls_.reset();
  out_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  state_ = State::kIdle;
}

// Told once while the reason stays the same: a run waiting for the slot may
// wait for hours.
DaemonClient::End DaemonClient::Refuse(Listener* listener, Refusal kind,
                                       const std::string& reason) {
  const std::string key = std::to_string(static_cast<int>(kind)) + reason;
  if (!options_.reconnect) {
    listener->Refused(kind, reason, false);
    return End::kFailed;
  }
  if (key != told_) listener->Refused(kind, reason, true);
  told_ = key;
  // The wait is taken before it is doubled: starting from 100 ms, refusals in a row wait 100, 200,
  // 400, 800, 1600 and then 2000 ms.
  nextTry_ = Clock::now() + backoff_;
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxBackoff);
  return End::kGo;
}

DaemonClient::End DaemonClient::StepIdle(Listener* listener, int waitMs) {
  const auto now = Clock::now();
  if (now < nextTry_) {
    // The cast rounds down, so the added 1 keeps a remainder of 0.4 ms from becoming a wait of 0
    // and a busy loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTry_ - now).count() + 1;
    poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, waitMs)));
    return End::kGo;
  }
  std::string reason;
  Refusal kind = Refusal::kCannotConnect;
  if (!tlsError_.empty()) {
    // A CA, certificate or key that cannot be used does not get better.
    listener->Refused(Refusal::kCannotConnect, tlsError_, false);
    return End::kFailed;
  }
  fd_ = Connect(&reason, &kind);
  if (fd_ >= 0 && tlsContext_) {
    reason = StartTls(options_.host);
    // Close sets fd_ to -1, so a failed handshake takes the same path below as a failed connect.
    if (!reason.empty()) Close();
  }
  if (fd_ < 0) {
    if (listener->NextWait() < 0) return End::kStopped;  // gave up to stop
    return Refuse(listener, kind, reason);
  }
  WriteRequests();  // a failure shows as the connection's end
  state_ = State::kWelcoming;
  welcomeUntil_ = Clock::now() + kTurnedAwayWindow;
  return End::kGo;
}

// Waits for the first byte up to the window: a connection the daemon closes
// before it was turned away.
DaemonClient::End DaemonClient::StepWelcoming(Listener* listener, int waitMs) {
  const auto now = Clock::now();
  // Silence to the end of the window counts as accepted, since a daemon may have nothing to send
  // yet.
  bool made = now >= welcomeUntil_;
  if (!made) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(welcomeUntil_ - now).count() + 1;
    if (!FlushOut(0)) {
      Close();
      return Refuse(listener, Refusal::kTurnedAway, TurnedAwayReason("", !options_.token.empty()));
    }
    pollfd p{fd_, POLLIN, 0};
    if ((!tls_ || !tls_->Buffered()) &&
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left, waitMs))) <= 0) {
      return End::kGo;
    }
    uint8_t byte;
    // Only peeked at: the byte belongs to the stream and must still be there for the first
    // RawRead.
    const ssize_t n = tls_ ? tls_->Peek(&byte, 1) : ::recv(fd_, &byte, 1, MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return End::kGo;
    if (n <= 0) {
      const std::string why = n < 0 && tls_ ? tls_->error() : std::string();
      Close();
      return Refuse(listener, Refusal::kTurnedAway, TurnedAwayReason(why, !options_.token.empty()));
    }
    made = true;
  }
  // Only a connection that got this far resets the backoff and the told reason, so a peer that
  // keeps turning clients away is asked less and less often.
  backoff_ = kFirstBackoff;
  told_.clear();
  ++connections_;
  peerKnown_ = false;
  behind_ = false;
  state_ = State::kConnected;
  if (!listener->Connected()) {
    Close();
    return End::kStopped;
  }
  return End::kGo;
}

// One turn: send what is queued, wait for bytes, read up to readsPerTurn buffers, then call Turn
// once for all of them. A wait that times out ends the step without Turn.
DaemonClient::End DaemonClient::StepConnected(Listener* listener, int waitMs) {
  if (!FlushOut(0)) {
    Close();
    listener->Lost("broke: " + std::string(std::strerror(errno)), options_.reconnect);
    if (!options_.reconnect) return End::kFailed;
    nextTry_ = Clock::now() + kFirstBackoff;
    return End::kGo;
  }
  // Bytes a TLS link decrypted already (the welcome's peek leaves its
  // record there) are not seen by poll.
  if (!behind_ && !(tls_ && tls_->Buffered())) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return End::kGo;  // timeout or signal
    // A short sleep after the first bytes of a burst lets the rest of it
    // come, so that a turn takes many packets at once.
    if (options_.lingerMicros > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(options_.lingerMicros));
    }
  }
  behind_ = false;
  std::string why;
  for (int reads = 0; reads < options_.readsPerTurn && why.empty(); ++reads) {
    const ssize_t n = RawRead(buffer_.data(), buffer_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // The reason is only noted here, so that Turn still runs for the bytes read before the end;
      // Lost comes after it.
      why = n == 0 ? "closed by the daemon"
                   : "broke: " + (tls_ && errno == EPROTO ? tls_->error()
                                                          : std::string(std::strerror(errno)));
      break;
    }
    if (!Deliver(listener, buffer_.data(), static_cast<size_t>(n), &why)) {
      Close();
      return End::kStopped;
    }
    if (why.empty()) why = listener->Broken();
    if (!why.empty()) break;
    if (!CheckPeer(listener)) {
      Close();
      return End::kNoHub;
    }
    // Decrypted bytes left in the link are not seen by poll: read on.
    if (static_cast<size_t>(n) < buffer_.size() && !(tls_ && tls_->Buffered())) break;
    // A turn that ran out of its reads with bytes still waiting goes on
    // without a wait.
    behind_ = reads == options_.readsPerTurn - 1;
  }
  if (!listener->Turn()) {
    Close();
    return End::kStopped;
  }
  if (why.empty()) return End::kGo;
  Close();
  listener->Lost(why, options_.reconnect);
  if (!options_.reconnect) return End::kFailed;
  nextTry_ = Clock::now() + kFirstBackoff;
  return End::kGo;
}

bool DaemonClient::Deliver(Listener* listener, const uint8_t* data, size_t size,
                           std::string* why) {
  if (!options_.requests.compress) return listener->Received(data, size, WallMicros());
  const uint64_t micros = WallMicros();
  // Feed returns false both when the listener stops and when the stream breaks. This flag tells
  // them apart: a stop returns false, a break returns true with why set. All pieces of one read
  // share one arrival time.
  bool stopped = false;
  const bool ok = unwrap_.Feed(data, size, [&](const uint8_t* plain, size_t n) {
    stopped = !listener->Received(plain, n, micros);
    return !stopped;
  });
  if (!ok && !stopped) *why = "broke: " + unwrap_.error();
  return !stopped;
}

DaemonClient::End DaemonClient::Step(Listener* listener, int waitMs) {
  if (!options_.requests.since.empty() && sinceValue_.empty()) return End::kBadSince;
  // Connect and StartTls ask this listener for their waits, so it must be set before the state is
  // handled.
  listener_ = listener;
  // A negative timeout would make poll wait without end.
  waitMs = std::max(waitMs, 0);
  switch (state_) {
    case State::kIdle: return StepIdle(listener, waitMs);
    case State::kWelcoming: return StepWelcoming(listener, waitMs);
    case State::kConnected: return StepConnected(listener, waitMs);
  }
  return End::kGo;
}

// Asks for the wait anew before each step, so the listener can stop the client between steps by
// answering below 0.
DaemonClient::End DaemonClient::Run(Listener* listener) {
  for (;;) {
    const int wait = listener->NextWait();
    if (wait < 0) {
      Close();
      return End::kStopped;
    }
    const End end = Step(listener, wait);
    if (end != End::kGo) return end;
  }
}

}  // namespace quorl::host
