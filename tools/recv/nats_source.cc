/*
 * Connects a NATS reader to a packet sink and drives both from one loop. The reader's callbacks
 * hand packets and losses to the sink, naming the robot first, while the loop polls, passes on
 * byte counts, flushes and ticks about once a second. The loop ends on the packet count, the
 * deadline, a stop request, a closed connection or an output error. Finish is not called on the
 * sink here.
 */
#include "tools/recv/nats_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/nats/naming.h"
#include "apps/nats/reader.h"
#include "tools/recv/run.h"

namespace quorl::recv {

namespace {

// A robot asked for that has nothing stored is most likely a mistyped name:
// said at once, with the robots that are stored, rather than by a silence.
// Reading goes on: its uplink may not have begun yet.
void TellRobotsNotStored(const nats::Reader& reader, const Options& o) {
  if (o.robots.empty()) return;
  std::vector<std::string> stored;
  std::string error;
  // Failing to list the names is not fatal: the check is skipped and reading continues.
  if (!reader.StoredRobots(&stored, &error)) {
    if (!o.quiet) std::fprintf(stderr, "quorl-recv: %s\n", error.c_str());
    return;
  }
  // Keeps the message short: with 23 robots stored it names 20 and adds "and 3 more".
  constexpr size_t kNamed = 20;
  std::string which;
  for (size_t i = 0; i < stored.size() && i < kNamed; ++i) {
    which += (i == 0 ? "" : ", ") + stored[i];
  }
  if (stored.size() > kNamed) which += " and " + std::to_string(stored.size() - kNamed) + " more";
  for (const std::string& robot : o.robots) {
    // The binary search needs the stored names in ascending order.
    if (std::binary_search(stored.begin(), stored.end(), robot)) continue;
    std::fprintf(
        stderr, "quorl-recv: the JetStream stream %s holds no messages of robot %s (%s)\n",
        o.natsStream.c_str(), robot.c_str(),
        stored.empty() ? "nor of any other robot" : ("it holds those of " + which).c_str());
  }
}

}  // namespace

int RunNats(const Options& o, PacketSink* sink, std::FILE* out, Clock::time_point start) {
  nats::ReaderConfig config;
  config.url = o.natsUrl;
  config.stream = o.natsStream;
  config.robots = o.robots;
  config.credsFile = o.natsCreds;
  if (!o.since.empty()) {
    std::string why;
    // A relative age needs the current time, here turned from microseconds into nanoseconds. The
    // reason is not printed, as Settle has already checked the text.
    config.hasSince =
        nats::ParseSince(o.since, static_cast<int64_t>(WallMicros()) * 1000, &config.sinceNs, &why);
  }
  uint64_t shown = 0;
  bool done = false;
  nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const host::SessionPacket& p) {
    // Unwanted packets return before the count, so --count counts only those the sink takes.
    if (!sink->Wants(p)) return true;
    sink->OnRobot(robot);
    sink->OnPacket(p, WallMicros());
    if (o.count > 0 && ++shown >= o.count) {
      done = true;
      return false;
    }
    return true;
  };
  on.loss = [&](std::string_view robot, const host::LossEvent& e, bool /*uplink*/) {
    sink->OnRobot(robot);
    sink->OnLoss(e);
  };
  nats::Reader reader(config, std::move(on));
  std::string error;
  if (reader.Start(&error) != nats::Failure::kNone) {
    std::fprintf(stderr, "quorl-recv: %s\n", error.c_str());
    return kExitIo;
  }
  TellRobotsNotStored(reader, o);
  if (!o.quiet)
    std::fprintf(stderr, "quorl-recv: reading %s from %s\n",
                 o.robots.empty() ? "every robot" : "the robots asked for", o.natsUrl.c_str());
  sink->OnConnect(o.natsUrl);
  const auto deadline = o.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(o.duration))
                                       : Clock::time_point::max();
  auto nextTick = start + std::chrono::seconds(1);
  int status = kExitDone;
  uint64_t bytesTold = 0;
  while (!done && stopRequested == 0) {
    auto now = Clock::now();
    if (now >= deadline) break;
    const auto until = std::min(deadline, nextTick);
    // The cast rounds down, so 1 ms is added to avoid waking just before the tick: 0.4 ms left
    // gives 1. The cap of 200 ms bounds how long a stop request waits to be seen.
    const int wait = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 1, 200));
    if (!reader.Poll(wait)) {
      std::fprintf(stderr, "quorl-recv: the connection to %s was closed\n", o.natsUrl.c_str());
      status = kExitIo;
      break;
    }
    // The table's "wire bytes" are what came from JetStream.
    sink->OnBytes(reader.bytes() - bytesTold);
    bytesTold = reader.bytes();
    sink->Flush();
    if (std::fflush(out) != 0 || std::ferror(out)) {
      // Whoever read the output has closed the pipe, which ends the run with status 0.
      if (errno == EPIPE) break;
      std::fprintf(stderr, "quorl-recv: writing the output failed: %s\n", std::strerror(errno));
      status = kExitIo;
      break;
    }
    now = Clock::now();
    if (now >= nextTick) {
      sink->Tick(now);
      std::fflush(out);
      // Counted from now, not from the missed time, so a long stall is followed by one tick and
      // not a burst.
      nextTick = now + std::chrono::seconds(1);
    }
  }
  reader.Stop();
  return status;
}

}  // namespace quorl::recv
