// quorl-tail: prints the packets of a region's streams, live.
//
// Asks the daemon's bus for the newest region of a type, maps it read-only
// and prints every packet its streams hold, oldest first, one line each
// (tools/tail/packet_format.h). With --follow it keeps printing new packets,
// and moves to a newer region of the type when one is registered (a
// restarted producer), until interrupted.
#include <signal.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/common/cli.h"
#include "tools/tail/packet_format.h"
#include "tools/tail/region_reader.h"
#include "tools/tail/tail_region.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

void SleepMillis(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

struct Options {
  int32_t type = 7;
  std::string bus;
  bool hex = false;
  bool follow = false;
  uint64_t count = 0;
  int64_t streamId = -1;  // all
};

using quorl::tail::MappedRegion;
using quorl::tail::RegionReader;

// The region to read: at once, or with --follow as soon as there is one.
// Null when there is none (message printed) or on a signal.
std::unique_ptr<MappedRegion> Acquire(const Options& o) {
  bool told = false;
  while (!stopRequested) {
    std::unique_ptr<MappedRegion> region;
    const quorl::Status fetched = quorl::tail::FetchRegion(o.bus, o.type, &region);
    if (fetched.ok()) return region;
    const bool mayCome = fetched.code() == quorl::Status::Code::kUnavailable ||
                         fetched.code() == quorl::Status::Code::kNotFound;
    if (!mayCome || !o.follow) {
      std::fprintf(stderr, "quorl-tail: %s\n", fetched.Message().c_str());
      return nullptr;
    }
    if (!told) std::fprintf(stderr, "quorl-tail: waiting: %s\n", fetched.Message().c_str());
    told = true;
    SleepMillis(200);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const quorl::cli::Tool tool{
      "quorl-tail", "quorl-tail [OPTIONS]",
      "Prints the packets of a region's streams, oldest first, one line each: \"<stream id> "
      "<timestamp in us> <payload>\". Text payloads lose one final line end and show other "
      "control and non-ASCII bytes as \\n \\r \\t \\\\ \\xHH. The region is the one of the type "
      "registered last by a producer still there. Type 7 is the daemon's own status stream "
      "(\"QR:\" lines).",
      "Exit status: 0 done or interrupted; 1 no daemon or no region of the type; 2 bad usage."};
  CLI::App app;
  quorl::cli::Prepare(app, tool);
  app.add_option("--type", o.type, "region type to ask the daemon for, 0 to 2147483647 (default 7)")
      ->check(quorl::cli::Whole(0, INT32_MAX))
      ->type_name("T");
  app.add_option("--bus", o.bus,
                 "the daemon's bus socket (default: $XDG_RUNTIME_DIR/quorl/bus.sock, else "
                 "/tmp/quorl-<uid>/bus.sock)")
      ->type_name("PATH");
  app.add_flag("--hex", o.hex, "show payloads as hex bytes instead of text");
  app.add_flag("-f,--follow", o.follow,
               "keep printing new packets (and wait for the daemon or the region if absent) "
               "until interrupted");
  app.add_option("--count", o.count, "stop after N packets, N at least 1 (default: no limit)")
      ->check(quorl::cli::Whole(1, INT64_MAX))
      ->type_name("N");
  app.add_option("--stream-id", o.streamId,
                 "show only the stream with this id, 0 to 2147483647 (default: all streams)")
      ->check(quorl::cli::Whole(0, INT32_MAX))
      ->type_name("ID");
  if (int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<MappedRegion> region = Acquire(o);
  if (region == nullptr) return stopRequested ? 0 : 1;
  auto reader = std::make_unique<RegionReader>(region->base() + 8, region->size() - 8);
  uint64_t printed = 0;
  auto emit = [&](const quorl::tail::Packet& p) {
    if (o.streamId >= 0 && p.streamId != o.streamId) return true;
    std::string line = quorl::tail::FormatPacket(p, o.hex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    ++printed;
    return o.count == 0 || printed < o.count;
  };
  uint64_t lost = 0;
  for (int round = 1; !stopRequested; ++round) {
    while (reader->Poll(emit) == RegionReader::kMaxPerPoll && (o.count == 0 || printed < o.count)) {
    }
    std::fflush(stdout);
    if (!o.follow || (o.count != 0 && printed >= o.count)) break;
    SleepMillis(2);
    if (round % 500 != 0) continue;
    // About once a second: has a newer region of the type been registered?
    std::unique_ptr<MappedRegion> newer;
    if (quorl::tail::FetchRegion(o.bus, o.type, &newer).ok() &&
        !newer->SameFile(*region)) {
      reader->Poll(emit);
      lost += reader->Lost();
      std::fflush(stdout);
      std::fprintf(stderr, "quorl-tail: following a newer region of type %d\n", o.type);
      region = std::move(newer);
      reader = std::make_unique<RegionReader>(region->base() + 8, region->size() - 8);
    }
  }
  lost += reader->Lost();
  if (lost > 0) {
    std::fprintf(stderr, "quorl-tail: %llu packets were overwritten before they could be shown\n",
                 static_cast<unsigned long long>(lost));
  }
  return 0;
}
