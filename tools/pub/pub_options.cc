/*
 * Turns the command line into the Options that the rest of quorl-pub runs on. Checks on single
 * values and exclusions between options are attached to the options and apply during parsing.
 * Rules that compare values follow, because they must see the final values, defaults included. The
 * encoding's default is filled in last, as it depends on several other options.
 */
#include "tools/pub/pub_options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace quorl::pub {

// A const at namespace scope is local to its file unless declared extern. The header's declaration
// makes it visible to main, which refuses a bad stream description with it.
const cli::Tool kTool{
    "quorl-pub", "quorl-pub [OPTIONS]",
    "A command-line producer. Publishes a region with one stream on the quorl daemon's bus "
    "and turns each line of standard input into one packet of that stream (the line end is "
    "left out), each length-prefixed record with --binary, or writes synthetic packets with "
    "--rate. The daemon sends packets only to a host connected to it: what is written "
    "while no host is connected is gone without a word (--wait-host waits for one).",
    "Exit status: 0 done; 1 a packet was refused (too long), no daemon registered the region, "
    "or input failed; 2 bad usage."};

// Binds the options directly to *options, so whatever is not given keeps the value it had on
// entry. After a refusal the struct may be partly filled.
int ParseOptions(int argc, char** argv, Options* options) {
  using cli::Decimal;
  using cli::Whole;
  const cli::Tool& tool = kTool;
  Options& o = *options;
  CLI::App app;
  cli::Prepare(app, tool);
  app.add_option("--type", o.type,
                 "region type: 3, 4 or 6, the types the daemon sends to its host (default 3)")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            // An empty result accepts the value; other text is the error. The comparison is on the
            // text as typed, so 03 is refused although it equals 3.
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
  // A rate of 0 is how main knows to read input, so only numbers above 0 may be given.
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
  // 0 stands for "no limit" inside the program, which is why the option starts at 1.
  app.add_option("--count", o.count, "stop after N packets, N at least 1 (default: no limit)")
      ->check(Whole(1, INT64_MAX))
      ->type_name("N");
  app.add_option("--duration", o.duration,
                 "stop after S seconds, a number above 0 (default: no limit)")
      ->check(Decimal(0, false))
      ->type_name("S");
  // The upper limit, 1 << 28, still fits the 32-bit sizes that the producer calls take.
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
  // Not examined here: main passes it to Describe, and an error there is shown as bad usage of
  // this option.
  app.add_option("--layout", o.layout,
                 "a struct stream's fields, packed little-endian, such as "
                 "'u32 seq; f32 ax; f32 a[2]; char tag[8]'")
      ->type_name("FIELDS");
  app.add_option("--units", o.units,
                 "a struct stream's units, one per field separated by ';', such as '; m/s^2'")
      ->type_name("UNITS");
  // An exclusion works whichever option comes first. --keep-newline only has a meaning for line
  // input, so it clashes with both other sources.
  binary->excludes(rate);
  keep->excludes(binary);
  keep->excludes(rate);
  if (int status = cli::Parse(app, tool, argc, argv); status >= 0) return status;
  // Compared only with --rate, as --size has no other use. Defaults take part: --rate 10 --buffer
  // 32 is refused because the default size of 64 exceeds 32.
  if (o.rate > 0 && o.size > o.buffer) {
    return cli::Refuse(tool, "--size: larger than --buffer (" + std::to_string(o.buffer) + ")");
  }

  // The message names the first one given in the order encoding, layout, units: --layout and
  // --units without --name blame --layout.
  if (o.name.empty() && (!o.encoding.empty() || !o.layout.empty() || !o.units.empty())) {
    return cli::Refuse(tool, std::string(!o.encoding.empty() ? "--encoding"
                                         : !o.layout.empty() ? "--layout"
                                                             : "--units") +
                                 ": describes a stream, so it needs --name");
  }
  // A layout wins over the input mode: --binary with --layout gives struct, --binary alone raw.
  // Without a name the encoding stays empty, and main describes nothing.
  if (o.encoding.empty() && !o.name.empty()) {
    o.encoding = !o.layout.empty() ? "struct" : (o.binary || o.rate > 0) ? "raw" : "text";
  }

  return -1;
}

}  // namespace quorl::pub
