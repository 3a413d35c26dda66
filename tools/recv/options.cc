#include "tools/recv/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <limits>

#include "apps/nats/naming.h"
#include "net/wire_format.h"
#include "tools/common/cli.h"

namespace quorl::recv {

std::string PeerName(const Options& options) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A stream of --text: a whole number is an id and must be one the wire can
// carry; anything else non-empty is a stream name.
CLI::Validator StreamChoice() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty()) return "must be a stream id or name, not an empty word";
        if (AllDigits(text) && (text.size() > 3 || std::stoi(text) > 255)) {
          return "must be a whole number from 0 to 255, not " + text + " (or a stream name)";
        }
        return "";
      },
      "");
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  *options = Options{};
  options->port = static_cast<uint16_t>(wire::kDefaultPort);
  options->maxPacket = wire::kMaxPacketSize;

  const cli::Tool tool{
      "quorl-recv",
      "quorl-recv [HOST] [OPTIONS]\nquorl-recv --replay=FILE [OPTIONS]\n"
      "quorl-recv --nats=URL [--robot=ROBOT...] [--since=TIME] [OPTIONS]",
      "Receive the telemetry stream of a Quorl daemon at HOST (default 127.0.0.1) and show it "
      "as a table of streams (the default), as text lines or as JSON lines.",
      "Exit status: 0 done; 1 could not connect, the connection broke or a file failed; 2 bad "
      "usage; 3 the byte stream broke the wire format."};
  CLI::App app;
  cli::Prepare(app, tool);
  app.get_help_ptr()->group("Other");
  app.get_option("--version")->group("Other");
  bool jsonl = false;
  std::vector<std::string> textStreams;
  auto* text = app.add_option("--text", textStreams,
                              "print the packets of these streams as text lines: ids (0-255) or "
                              "names such as demo/log")
                   ->delimiter(',')
                   ->expected(1, std::numeric_limits<int>::max())
                   ->check(StreamChoice())
                   ->type_name("STREAM[,STREAM...]")
                   ->group("Output");
  app.add_flag("--jsonl", jsonl, "print one JSON object per packet")
      ->excludes(text)
      ->group("Output");
  auto* list = app.add_flag(
                    "--list", options->list,
                    "print the daemon's streams as a table (id, name, encoding, layout, units, "
                    "producer, rate) or, with --jsonl, one JSON object per stream, then exit; the "
                    "rate is packets per second counted over the first second of robot time after "
                    "the catalog comes (at most 3 s of waiting)")
                    ->excludes(text)
                    ->group("Output");
  app.add_flag("-q,--quiet", options->quiet, "no table, summary or status lines; errors only")
      ->group("Output");
  auto* host = app.add_option("host", options->host, "the daemon's host name or address")
                   ->type_name("HOST")
                   ->group("Connection");
  auto* port = app.add_option("-p,--port", options->port,
                              "TCP port of the daemon, 1 to 65535 (default 54321)")
                   ->check(cli::Whole(1, 65535))
                   ->type_name("PORT")
                   ->group("Connection");
  auto* reconnect =
      app.add_flag("--reconnect", options->reconnect,
                   "when the daemon is not up or goes away, connect again")
          ->group("Connection");
  auto* record = app.add_option("--record", options->recordPath,
                                "store the received bytes in FILE")
                     ->type_name("FILE")
                     ->group("Recording");
  auto* replay = app.add_option("--replay", options->replayPath,
                                "decode FILE, recorded earlier, instead of connecting")
                     ->excludes(host)
                     ->excludes(port)
                     ->excludes(reconnect)
                     ->excludes(record)
                     ->type_name("FILE")
                     ->group("Recording");
  app.add_option("--mcap", options->mcapPath,
                 "also write every packet to FILE as MCAP (Foxglove, Lichtblick, PlotJuggler), "
                 "live or from --replay")
      ->type_name("FILE")
      ->group("Recording");
  app.add_option("--speed", options->speed,
                 "pace a replay by the packet timestamps, FACTOR times real time (default 0: as "
                 "fast as possible)")
      ->check(cli::Decimal(0, true))
      ->needs(replay)
      ->type_name("FACTOR")
      ->group("Recording");
  auto* mcap = app.get_option("--mcap");
  auto* nats = app.add_option("--nats", options->natsUrl,
                              "read from NATS JetStream at URL (the messages of quorl-uplink) "
                              "instead of a daemon")
                   ->excludes(host)
                   ->excludes(port)
                   ->excludes(reconnect)
                   ->excludes(record)
                   ->excludes(replay)
                   ->excludes(list)
                   ->type_name("URL")
                   ->group("JetStream");
  app.add_option("--robot", options->robots,
                 "with --nats: only this robot (repeat for more; default: every robot)")
      ->needs(nats)
      ->type_name("ROBOT")
      ->group("JetStream");
  app.add_option("--since", options->since,
                 "with --nats: start at TIME, RFC 3339 (2026-12-23T18:00:00Z) or an age (90s, 10m, "
                 "2h, 1d) (default: from now on)")
      ->needs(nats)
      ->type_name("TIME")
      ->group("JetStream");
  app.add_option("--stream", options->natsStream,
                 "with --nats: the JetStream stream (default QUORL)")
      ->needs(nats)
      ->type_name("NAME")
      ->group("JetStream");
  app.add_option("--creds", options->natsCreds, "with --nats: a NATS credentials file")
      ->needs(nats)
      ->check(CLI::Validator(CLI::ExistingFile).description(""))
      ->type_name("FILE")
      ->group("JetStream");
  list->excludes(mcap);
  auto* count = app.add_option("--count", options->count,
                               "stop after N packets (with --text: N printed packets), N at "
                               "least 1 (default: no limit)")
      ->check(cli::Whole(1, std::numeric_limits<int64_t>::max()))
      ->type_name("N")
      ->group("Stopping");
  count->excludes(list);
  app.add_option("--duration", options->duration,
                 "stop after SECONDS, a number above 0 (default: no limit)")
      ->check(cli::Decimal(0, false))
      ->type_name("SECONDS")
      ->group("Stopping");
  app.add_option("--max-packet", options->maxPacket,
                 "largest packet accepted, 1 to " + std::to_string(wire::kMaxPacketSize) +
                     " (default " + std::to_string(wire::kMaxPacketSize) +
                     ", the largest the daemon sends)")
      ->check(cli::Whole(1, wire::kMaxPacketSize))
      ->type_name("BYTES")
      ->group("Checks");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return ParseResult::kExit;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return ParseResult::kExit;
  } catch (const CLI::ParseError& e) {
    *error = cli::Explain(e);
    return ParseResult::kBadUsage;
  }
  if (options->host.empty()) {
    *error = "HOST is empty";
    return ParseResult::kBadUsage;
  }
  for (const std::string& robot : options->robots) {
    std::string why;
    if (!nats::CheckRobotName(robot, &why)) {
      *error = "--robot: " + why;
      return ParseResult::kBadUsage;
    }
  }
  if (std::string why; !nats::CheckStreamName(options->natsStream, &why)) {
    *error = "--stream: " + why;
    return ParseResult::kBadUsage;
  }
  if (!options->since.empty()) {
    int64_t ns = 0;
    std::string why;
    if (!nats::ParseSince(options->since, 0, &ns, &why)) {
      *error = "--since: " + why;
      return ParseResult::kBadUsage;
    }
  }
  if (jsonl) options->mode = Options::Mode::kJsonl;
  for (const std::string& stream : textStreams) {
    if (AllDigits(stream)) {
      options->textStreams.push_back(std::stoi(stream));
    } else {
      options->textNames.push_back(stream);
    }
  }
  if (!textStreams.empty()) options->mode = Options::Mode::kText;
  return ParseResult::kRun;
}

}  // namespace quorl::recv
