// The host of the soak (tests/soak): connects to the daemon again and again,
// each time for a random while, now and then stops reading for a moment,
// and leaves in the middle of a block, by a reset or an orderly close. It
// checks every packet (tests/fault_support.h): intact, and in order per
// stream (and producer incarnation) within a connection and from one
// connection to the next.
//
//   soak_host PORT SECONDS SEED
//
// Runs SECONDS (or until SIGTERM), then prints one line of figures:
//   soak_host sessions=N packets=N bytes=N corrupt=N out_of_order=N
//             format_errors=N stalls=N
// and exits 0 when nothing was wrong, 1 otherwise.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

struct Totals {
  uint64_t sessions = 0, packets = 0, bytes = 0, corrupt = 0, outOfOrder = 0, formatErrors = 0,
           stalls = 0;
  std::map<uint32_t, uint32_t> last;  // OrderKey -> last counter over all sessions
};

// Adds one session's figures; its first packet of each stream must come
// after the last one of earlier sessions.
void Merge(const quorl::fault::StreamChecker& c, Totals* t) {
  ++t->sessions;
  t->packets += c.packets;
  t->bytes += c.bytes;
  t->corrupt += c.corrupt;
  t->outOfOrder += c.outOfOrder;
  if (c.FormatError()) {
    ++t->formatErrors;
    std::fprintf(stderr, "soak_host: session %llu: %s\n",
                 static_cast<unsigned long long>(t->sessions), c.ErrorMessage().c_str());
  }
  for (const auto& [key, first] : c.first) {
    auto it = t->last.find(key);
    if (it != t->last.end() && first <= it->second) ++t->outOfOrder;
  }
  for (const auto& [key, last] : c.last) t->last[key] = last;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorl::fault;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SECONDS SEED\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int64_t end = NowMillis() + static_cast<int64_t>(std::atof(argv[2]) * 1000);
  std::mt19937 random(static_cast<uint32_t>(std::atoi(argv[3])));
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Totals totals;
  uint8_t buf[65536];
  while (!stopRequested && NowMillis() < end) {
    int fd = ConnectHostWhenAccepted(port, 5000);
    if (fd < 0) continue;
    timeval tv{0, 200 * 1000};  // short, so that a stop request is seen soon
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    StreamChecker c;
    const int64_t sessionEnd = NowMillis() + 200 + static_cast<int64_t>(random() % 8000);
    bool stallPending = random() % 4 == 0;
    const int64_t stallAt = NowMillis() + static_cast<int64_t>(random() % 3000);
    while (!stopRequested && NowMillis() < sessionEnd && NowMillis() < end && !c.FormatError()) {
      if (stallPending && NowMillis() >= stallAt) {
        stallPending = false;
        ++totals.stalls;
        usleep(static_cast<useconds_t>(random() % 2000) * 1000);  // the host stops reading
      }
      // Short reads of odd sizes, so that the session ends anywhere in a block.
      ssize_t n = recv(fd, buf, 1 + random() % sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) c.Feed(buf, static_cast<size_t>(n));
    }
    if (random() % 2 == 0) {
      ResetHost(fd);
    } else {
      close(fd);
    }
    Merge(c, &totals);
  }
  std::printf(
      "soak_host sessions=%llu packets=%llu bytes=%llu corrupt=%llu out_of_order=%llu "
      "format_errors=%llu stalls=%llu\n",
      static_cast<unsigned long long>(totals.sessions),
      static_cast<unsigned long long>(totals.packets),
      static_cast<unsigned long long>(totals.bytes),
      static_cast<unsigned long long>(totals.corrupt),
      static_cast<unsigned long long>(totals.outOfOrder),
      static_cast<unsigned long long>(totals.formatErrors),
      static_cast<unsigned long long>(totals.stalls));
  return totals.corrupt + totals.outOfOrder + totals.formatErrors == 0 ? 0 : 1;
}
