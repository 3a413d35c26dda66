// quorl-pub: a command-line producer.
//
// Creates a region of one stream, publishes it on the daemon's bus and
// writes packets into it: one per line of standard input, one per
// length-prefixed record (--binary), or synthetic ones at a fixed rate
// (--rate). Packets written while no daemon listens stay in the ring and
// the region is registered as soon as one does.
//
// Line ends are left out of the packets (--keep-newline keeps them): a
// packet is one record, and whoever shows it (quorl-recv, quorl-tail) ends
// its lines itself.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bus/bus_client.h"
#include "quorl/producer.h"
#include "tools/common/cli.h"
#include "tools/pub/pub_run.h"

namespace {

void OnSignal(int) { quorl::pub::stopRequested = 1; }

// Until the region is registered and the daemon has a host: the daemon
// sends only to a connected host, so a packet written before one connects
// is never seen. Each wait is told once. False on a signal, or when the
// daemon refuses the region or cannot tell (printed).
bool WaitForHost(quorl::Producer& p, const std::string& bus) {
  std::string told;
  const auto tell = [&told](const std::string& why) {
    if (why != told) std::fprintf(stderr, "quorl-pub: %s\n", why.c_str());
    told = why;
  };
  while (!quorl::pub::stopRequested) {
    p.Service();
    const int state = p.State();
    if (state == QUORL_REFUSED) {
      std::fprintf(stderr, "quorl-pub: %s\n", p.LastError().c_str());
      return false;
    }
    if (state == QUORL_PUBLISHED) {
      std::string error;
      const int host = quorl::bus::AskHostConnected(bus, 2000, &error);
      if (host == 1) return true;
      if (host == 0) {
        tell("waiting for a host to connect to the daemon");
      } else if (error.find("cannot tell") != std::string::npos) {
        std::fprintf(stderr, "quorl-pub: --wait-host: %s\n", error.c_str());
        return false;
      } else {
        tell("waiting for the daemon: " + error);  // it went away meanwhile
      }
    } else {
      tell("waiting for a daemon: " + p.LastError());
    }
    quorl::pub::SleepSeconds(0.1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using quorl::cli::Decimal;
  using quorl::cli::Whole;
  quorl::pub::Options o;
  const quorl::cli::Tool tool{
      "quorl-pub", "quorl-pub [OPTIONS]",
      "A command-line producer. Publishes a region with one stream on the quorl daemon's bus "
      "and turns each line of standard input into one packet of that stream (the line end is "
      "left out), each length-prefixed record with --binary, or writes synthetic packets with "
      "--rate. The daemon sends packets only to a host connected to it: what is written "
      "while no host is connected is gone without a word (--wait-host waits for one).",
      "Exit status: 0 done; 1 a packet was refused (too long), no daemon registered the region, "
      "or input failed; 2 bad usage."};
  CLI::App app;
  quorl::cli::Prepare(app, tool);
  app.add_option("--type", o.type,
                 "region type: 3, 4 or 6, the types the daemon sends to its host (default 3)")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            if (t == "3" || t == "4" || t == "6") return {};
            return "must be 3, 4 or 6 (the region types the daemon sends to its host), not " + t;
          },
          ""))
      ->type_name("T");
  app.add_option("--stream-id", o.streamId,
                 "the stream's id, 0 to 2147483647; the host sees its low byte (default 1)")
      ->check(Whole(0, INT32_MAX))
      ->type_name("ID");
  app.add_option("--bus", o.bus,
                 "the daemon's bus socket (default: $XDG_RUNTIME_DIR/quorl/bus.sock, else "
                 "/tmp/quorl-<uid>/bus.sock)")
      ->type_name("PATH");
  auto* binary = app.add_flag("--binary", o.binary,
                              "read records of a 4-byte little-endian length and that many bytes "
                              "instead of lines");
  auto* keep =
      app.add_flag("--keep-newline", o.keepNewline, "keep each line's line end in its packet");
  auto* rate = app.add_option("--rate", o.rate,
                              "write N synthetic packets per second instead of reading input")
                   ->check(Decimal(0, false))
                   ->type_name("N");
  app.add_option("--size", o.size,
                 "bytes per synthetic packet with --rate, 0 to " +
                     std::to_string(QUORL_MAX_PACKET_SIZE) +
                     ", the largest packet the daemon sends (default 64)")
      ->check(Whole(0, QUORL_MAX_PACKET_SIZE))
      ->type_name("BYTES");
  app.add_option("--count", o.count,
                 "stop after N packets, N at least 1 (default: no limit)")
      ->check(Whole(1, INT64_MAX))
      ->type_name("N");
  app.add_option("--duration", o.duration,
                 "stop after S seconds, a number above 0 (default: no limit)")
      ->check(Decimal(0, false))
      ->type_name("S");
  app.add_option("--buffer", o.buffer,
                 "bytes of the stream's ring, 1 to 268435456; also the longest line or record "
                 "(default 262144)")
      ->check(Whole(1, 1 << 28))
      ->type_name("BYTES");
  app.add_option("--slots", o.slots, "packets the ring holds at most, 1 to 256 (default 256)")
      ->check(Whole(1, 256))
      ->type_name("N");
  app.add_option("--kind-flag", o.kindFlag,
                 "the stream's kind flag, 0 to 255: 0 kind 1, else kind 2 (default 0)")
      ->check(Whole(0, 255))
      ->type_name("F");
  app.add_flag("--no-wake", o.noWake, "never wake the daemon after a write");
  app.add_option("--wait", o.wait,
                 "wait up to S seconds for a daemon before writing (default 0: write at once)")
      ->check(Decimal(0, true))
      ->type_name("S");
  app.add_flag("--wait-host", o.waitHost,
               "before writing, wait (without limit, and for a daemon too) until a host is "
               "connected to the daemon, which sends packets only to a connected host");
  app.add_flag("--stats", o.stats, "print the packets written and refused on exit");
  app.add_option("--name", o.name,
                 "describe the stream with this name, a topic such as imu/accel: 1 to 64 "
                 "printable bytes, no spaces (default: no description)")
      ->type_name("NAME");
  app.add_option("--encoding", o.encoding,
                 "the described stream's payloads: text, json, raw or struct (default: struct "
                 "with --layout, raw with --binary or --rate, else text)")
      ->check(CLI::Validator(
          [](std::string& e) -> std::string {
            if (e == "text" || e == "json" || e == "raw" || e == "struct") return {};
            return "must be text, json, raw or struct, not " + e;
          },
          ""))
      ->type_name("ENC");
  app.add_option("--layout", o.layout,
                 "a struct stream's fields, packed little-endian, such as "
                 "'u32 seq; f32 ax; f32 a[2]; char tag[8]'")
      ->type_name("FIELDS");
  app.add_option("--units", o.units,
                 "a struct stream's units, one per field separated by ';', such as '; m/s^2'")
      ->type_name("UNITS");
  binary->excludes(rate);
  keep->excludes(binary);
  keep->excludes(rate);
  if (int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;
  if (o.rate > 0 && o.size > o.buffer) {
    return quorl::cli::Refuse(tool, "--size: larger than --buffer (" + std::to_string(o.buffer) +
                                        ")");
  }

  if (o.name.empty() && (!o.encoding.empty() || !o.layout.empty() || !o.units.empty())) {
    return quorl::cli::Refuse(tool, std::string(!o.encoding.empty() ? "--encoding"
                                                : !o.layout.empty() ? "--layout"
                                                                    : "--units") +
                                        ": describes a stream, so it needs --name");
  }
  if (o.encoding.empty() && !o.name.empty()) {
    o.encoding = !o.layout.empty() ? "struct" : (o.binary || o.rate > 0) ? "raw" : "text";
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::string error;
  std::unique_ptr<quorl::Producer> p =
      quorl::Producer::Create(o.type, static_cast<uint32_t>(o.buffer), &error);
  if (p == nullptr) {
    std::fprintf(stderr, "quorl-pub: %s\n", error.c_str());
    return 1;
  }
  const int stream = p->AddStream(o.streamId, o.buffer, o.slots, static_cast<uint8_t>(o.kindFlag));
  if (!o.name.empty() && p->Describe(stream, o.name, o.encoding, o.layout, o.units, &error) != 1) {
    // The description's own words begin with the part they are about
    // ("layout: position 8: ..."), which is the option's name.
    return quorl::cli::Refuse(tool, "--" + error);
  }
  p->SetWakeups(!o.noWake);
  int state = p->Publish(o.bus, &error);
  const double waitUntil = quorl::pub::Seconds() + o.wait;
  while (state == QUORL_PENDING && quorl::pub::Seconds() < waitUntil &&
         !quorl::pub::stopRequested) {
    quorl::pub::SleepSeconds(0.05);
    p->Service();
    state = p->State();
  }
  if (state == QUORL_REFUSED) {
    std::fprintf(stderr, "quorl-pub: %s\n", p->LastError().c_str());
    return 1;
  }
  if (state == QUORL_PENDING && !o.waitHost) {
    std::fprintf(stderr,
                 "quorl-pub: %s; writing anyway, the region is registered once a daemon "
                 "listens\n",
                 error.c_str());
  }
  if (o.waitHost && !WaitForHost(*p, o.bus)) return quorl::pub::stopRequested ? 0 : 1;

  quorl::pub::Counts c;
  int rc = o.rate > 0 ? (quorl::pub::RunRate(*p, o, &c), 0) : quorl::pub::RunInput(*p, o, &c);
  if (rc == 0 && c.refused > 0) rc = 1;
  if (o.stats) {
    std::fprintf(stderr, "quorl-pub: %llu packets written, %llu refused\n",
                 static_cast<unsigned long long>(c.written),
                 static_cast<unsigned long long>(c.refused));
  }
  // A registration sent by a late retry may still await its answer.
  for (int i = 0; i < 20 && p->State() == QUORL_PENDING && !quorl::pub::stopRequested; ++i) {
    quorl::pub::SleepSeconds(0.05);
    p->Service();
  }
  if (rc == 0 && p->State() != QUORL_PUBLISHED) {
    std::fprintf(
        stderr, "quorl-pub: %s; the packets were not delivered\n",
        p->State() == QUORL_REFUSED ? p->LastError().c_str() : "no daemon registered the region");
    return 1;
  }
  return rc;
}
