// ZeroMQ PUSH/PULL baseline for bench/e2e, over tcp://127.0.0.1 on an
// ephemeral port.
//
//   zmq_peer pull     --size S [--senders K] [--idle-ms T] [--deadline-ms T]
//   zmq_peer push     --port P --size S --millis D [--count N]
//   zmq_peer lat-recv --size S --warmup W [--idle-ms T] [--deadline-ms T]
//   zmq_peer lat-send --port P --size S --rate R --count N --warmup W
//
// Throughput: each pusher sends messages of S bytes as fast as the socket
// takes them for D milliseconds (or N messages), then one empty message as
// its end mark. The puller counts from its first message to the last end
// mark and prints the rate.
//
// Latency: the sender paces W + N messages at R per second, each opening
// with {u64 sequence, i64 CLOCK_MONOTONIC send time in ns}; the receiver, a
// separate process on the same machine and so on the same clock, takes the
// one-way latency of every message after the first W (the connection's
// start-up) and prints its percentiles.
#include <zmq.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/latency_stats.h"
#include "bench/peers/peer_common.h"

namespace quorl::bench {
namespace {

constexpr size_t kStampSize = 16;  // u64 sequence, i64 send time

int Fail(const char* call) {
  std::fprintf(stderr, "error: %s: %s\n", call, zmq_strerror(zmq_errno()));
  return 1;
}

// One context with one socket; both closed on destruction. A socket's linger
// bounds how long zmq_ctx_term waits for queued messages.
struct Endpoint {
  void* ctx = zmq_ctx_new();
  void* sock = nullptr;
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() {
    if (sock) zmq_close(sock);
    if (ctx) zmq_ctx_term(ctx);
  }
  bool Open(int type, int timeoutOption, int timeoutMs) {
    if (!ctx || !(sock = zmq_socket(ctx, type))) return false;
    int linger = 5000;
    return zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
           zmq_setsockopt(sock, timeoutOption, &timeoutMs, sizeof timeoutMs) == 0;
  }
};

// Binds a PULL socket to an ephemeral port and prints `port=N`.
int BindPull(Endpoint& ep, int idleMs) {
  if (!ep.Open(ZMQ_PULL, ZMQ_RCVTIMEO, idleMs)) return Fail("zmq_socket");
  if (zmq_bind(ep.sock, "tcp://127.0.0.1:*") != 0) return Fail("zmq_bind");
  char last[256];
  size_t len = sizeof last;
  if (zmq_getsockopt(ep.sock, ZMQ_LAST_ENDPOINT, last, &len) != 0) return Fail("zmq_getsockopt");
  const char* colon = std::strrchr(last, ':');
  std::printf("port=%s\n", colon ? colon + 1 : "0");
  std::fflush(stdout);
  return 0;
}

int ConnectPush(Endpoint& ep, int64_t port) {
  if (!ep.Open(ZMQ_PUSH, ZMQ_SNDTIMEO, 200)) return Fail("zmq_socket");
  std::string addr = "tcp://127.0.0.1:" + std::to_string(port);
  if (zmq_connect(ep.sock, addr.c_str()) != 0) return Fail("zmq_connect");
  return 0;
}

// Sends one message, retrying while the send times out, until `deadline`.
bool SendUntil(void* sock, const void* data, size_t size, int64_t deadline) {
  while (zmq_send(sock, data, size, 0) < 0) {
    if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return false;
    if (NowNanos() > deadline) return false;
  }
  return true;
}

int Pull(Options& opt) {
  int64_t size = opt.Int("size", 64), senders = opt.Int("senders", 1);
  int64_t idleMs = opt.Int("idle-ms", 3000), deadlineMs = opt.Int("deadline-ms", 30000);
  if (!opt.Finish()) return 1;
  Endpoint ep;
  if (int rc = BindPull(ep, static_cast<int>(idleMs))) return rc;
  int64_t deadline = NowNanos() + deadlineMs * 1000000;
  int64_t count = 0, badSize = 0, ends = 0, first = 0, last = 0;
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  while (ends < senders && NowNanos() < deadline) {
    if (zmq_msg_recv(&msg, ep.sock, 0) < 0) {
      if (zmq_errno() == EINTR) continue;
      break;  // idle timeout: a sender is gone
    }
    last = NowNanos();
    if (zmq_msg_size(&msg) == 0) {
      ++ends;
      continue;
    }
    if (count++ == 0) first = last;
    if (zmq_msg_size(&msg) != static_cast<size_t>(size)) ++badSize;
  }
  zmq_msg_close(&msg);
  PrintRate("pull", size, count, count > 0 ? last - first : 0);
  std::printf("bad_size=%lld ends=%lld complete=%d\n", static_cast<long long>(badSize),
              static_cast<long long>(ends), ends == senders ? 1 : 0);
  return 0;
}

int Push(Options& opt) {
  int64_t port = opt.Int("port", 0), size = opt.Int("size", 64);
  int64_t millis = opt.Int("millis", 2000), limit = opt.Int("count", INT64_MAX);
  if (!opt.Finish()) return 1;
  if (size < 1) return std::fprintf(stderr, "error: --size must be at least 1\n"), 1;
  Endpoint ep;
  if (int rc = ConnectPush(ep, port)) return rc;
  std::vector<char> buf(static_cast<size_t>(size), 'q');
  int64_t start = NowNanos(), stop = start + millis * 1000000;
  int64_t count = 0;
  // The clock is read every 256 messages: at a million messages a second a
  // read per message would be a visible share of the loop.
  while (count < limit && ((count & 255) != 0 || NowNanos() < stop)) {
    if (!SendUntil(ep.sock, buf.data(), buf.size(), stop + 1000000000)) return Fail("zmq_send");
    ++count;
  }
  int64_t elapsed = NowNanos() - start;
  if (!SendUntil(ep.sock, "", 0, NowNanos() + 2000000000)) return Fail("zmq_send (end mark)");
  PrintRate("push", size, count, elapsed);
  std::printf("sent=%lld\n", static_cast<long long>(count));
  return 0;
}

int LatencyReceive(Options& opt) {
  int64_t size = opt.Int("size", 64), warmup = opt.Int("warmup", 0);
  int64_t idleMs = opt.Int("idle-ms", 3000), deadlineMs = opt.Int("deadline-ms", 30000);
  if (!opt.Finish()) return 1;
  Endpoint ep;
  if (int rc = BindPull(ep, static_cast<int>(idleMs))) return rc;
  int64_t deadline = NowNanos() + deadlineMs * 1000000;
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  int64_t badSize = 0;
  bool ended = false;
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  while (!ended && NowNanos() < deadline) {
    if (zmq_msg_recv(&msg, ep.sock, 0) < 0) {
      if (zmq_errno() == EINTR) continue;
      break;
    }
    int64_t now = NowNanos();
    size_t got = zmq_msg_size(&msg);
    if (got == 0) {
      ended = true;
    } else if (got != static_cast<size_t>(size) || got < kStampSize) {
      ++badSize;
    } else {
      uint64_t seq;
      int64_t sent;
      std::memcpy(&seq, zmq_msg_data(&msg), 8);
      std::memcpy(&sent, static_cast<char*>(zmq_msg_data(&msg)) + 8, 8);
      if (seq >= static_cast<uint64_t>(warmup)) latencies.push_back(now - sent);
    }
  }
  zmq_msg_close(&msg);
  LatencySummary s = Summarise(latencies);
  std::printf(
      "mode=lat-recv size=%lld msgs=%lld p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f "
      "bad_size=%lld complete=%d\n",
      static_cast<long long>(size), static_cast<long long>(s.count), s.p50 / 1e3, s.p99 / 1e3,
      s.p999 / 1e3, s.max / 1e3, static_cast<long long>(badSize), ended ? 1 : 0);
  return 0;
}

int LatencySend(Options& opt) {
  int64_t port = opt.Int("port", 0), size = opt.Int("size", 64), rate = opt.Int("rate", 10000);
  int64_t count = opt.Int("count", 20000), warmup = opt.Int("warmup", 2000);
  if (!opt.Finish()) return 1;
  if (size < static_cast<int64_t>(kStampSize) || rate < 1) {
    return std::fprintf(stderr, "error: --size must be >= %zu and --rate >= 1\n", kStampSize), 1;
  }
  UseTightTimers();
  Endpoint ep;
  if (int rc = ConnectPush(ep, port)) return rc;
  std::vector<char> buf(static_cast<size_t>(size), 'q');
  int64_t period = 1000000000 / rate, start = NowNanos(), maxLate = 0;
  int64_t total = warmup + count;
  for (int64_t i = 0; i < total; ++i) {
    int64_t due = start + i * period;
    SleepUntil(due);
    int64_t now = NowNanos();
    maxLate = std::max(maxLate, now - due);
    uint64_t seq = static_cast<uint64_t>(i);
    std::memcpy(buf.data(), &seq, 8);
    std::memcpy(buf.data() + 8, &now, 8);
    if (!SendUntil(ep.sock, buf.data(), buf.size(), now + 2000000000)) return Fail("zmq_send");
  }
  if (!SendUntil(ep.sock, "", 0, NowNanos() + 2000000000)) return Fail("zmq_send (end mark)");
  std::printf("mode=lat-send size=%lld sent=%lld warmup=%lld max_late_us=%.1f\n",
              static_cast<long long>(size), static_cast<long long>(count),
              static_cast<long long>(warmup), maxLate / 1e3);
  return 0;
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  using namespace quorl::bench;
  static const PeerMode kModes[] = {
      {"pull", Pull}, {"push", Push}, {"lat-recv", LatencyReceive}, {"lat-send", LatencySend}};
  return RunPeer(argc, argv, "zmq_peer pull|push|lat-recv|lat-send", kModes);
}
