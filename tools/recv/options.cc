/*
 * Declares the command line with CLI11, parses it and turns it into Options. ParseOptions sets the
 * defaults, lets the Add functions register their options group by group, parses, and leaves to
 * Settle the checks and conversions that the parser cannot do. Most options are bound straight to
 * fields of Options; Raw holds the few that need converting. Crossing carries option pointers from
 * one Add function to the next, so a function that names another group's option must run after the
 * one that registers it.
 */
#include "tools/recv/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "apps/hub/request.h"
#include "apps/nats/naming.h"
#include "host/daemon_client.h"
#include "net/wire_format.h"
#include "tools/common/cli.h"
#include "tools/common/tls_client.h"
#include "tools/common/max_hz.h"

namespace quorl::recv {

// A colon in the host marks an IPv6 address, and the brackets keep its colons apart from the
// port's: "::1" with port 54321 gives "[::1]:54321".
std::string PeerName(const Options& options) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

namespace {

// Empty text is not a number. A sign is not a digit either, so "-1" counts as a stream name.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A stream of --text: a whole number is an id and must be one the wire can
// carry; anything else non-empty is a stream name.
CLI::Validator StreamChoice() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty()) return "must be a stream id or name, not an empty word";
        // The length is tested first because std::stoi throws on a number too large for int. "007"
        // passes as id 7, while "256" and the four-digit "0005" are refused. Settle relies on this
        // bound when it converts the ids.
        if (AllDigits(text) && (text.size() > 3 || std::stoi(text) > 255)) {
          return "must be a whole number from 0 to 255, not " + text + " (or a stream name)";
        }
        return "";
      },
      "");
}

// The options whose relations (excludes, needs) cross the groups.
struct Crossing {
  CLI::Option* text = nullptr;
  CLI::Option* list = nullptr;
  CLI::Option* host = nullptr;
  CLI::Option* port = nullptr;
  CLI::Option* reconnect = nullptr;
  CLI::Option* record = nullptr;
  CLI::Option* replay = nullptr;
  CLI::Option* mcap = nullptr;
  CLI::Option* nats = nullptr;
};

// What the command line says before it is checked and turned into Options.
struct Raw {
  // Kept apart from Options because both become a Mode, and the stream words are also split into
  // ids and names.
  bool jsonl = false;
  std::vector<std::string> textStreams;
};

void AddOutput(CLI::App& app, Options* options, Raw* raw, Crossing* x) {
  // The delimiter and the open upper count let streams be given as one list or as several words:
  // "5,demo/log" and "5 demo/log" are the same.
  x->text = app.add_option("--text", raw->textStreams,
                           "print the packets of these streams as text lines: ids (0-255) or "
                           "names such as demo/log")
                ->delimiter(',')
                ->expected(1, std::numeric_limits<int>::max())
                ->check(StreamChoice())
                ->type_name("STREAM[,STREAM...]")
                ->group("Output");
  // Excludes --text since a run has one output mode. --list is not excluded, because the two
  // together print the catalog as JSON.
  app.add_flag("--jsonl", raw->jsonl, "print one JSON object per packet")
      ->excludes(x->text)
      ->group("Output");
  x->list =
      app.add_flag("--list", options->list,
                   "print the daemon's streams as a table (id, name, encoding, layout, units, "
                   "producer, rate) or, with --jsonl, one JSON object per stream, then exit; the "
                   "rate is packets per second counted over the first second of robot time after "
                   "the catalog comes (at most 3 s of waiting)")
          ->excludes(x->text)
          ->group("Output");
  app.add_flag("-q,--quiet", options->quiet, "no table, summary or status lines; errors only")
      ->group("Output");
}

void AddConnection(CLI::App& app, Options* options, Crossing* x) {
  x->host = app.add_option("host", options->host, "the daemon's host name or address")
                ->type_name("HOST")
                ->group("Connection");
  x->port = app.add_option("-p,--port", options->port,
                           "TCP port of the daemon, 1 to 65535 (default 54321)")
                ->check(cli::Whole(1, 65535))
                ->type_name("PORT")
                ->group("Connection");
  x->reconnect = app.add_flag("--reconnect", options->reconnect,
                              "when the daemon is not up or goes away, connect again; through "
                              "quorl-hub, resume after the last packet received")
                     ->group("Connection");
}

void AddRecording(CLI::App& app, Options* options, Crossing* x) {
  x->record = app.add_option("--record", options->recordPath, "store the received bytes in FILE")
                  ->type_name("FILE")
                  ->group("Recording");
  // CLI11 looks at whether an option was given, not at its value, so the default HOST does not
  // conflict with a replay. An exclusion works in both directions and needs declaring on one side
  // only.
  x->replay = app.add_option("--replay", options->replayPath,
                             "decode FILE, recorded earlier, instead of connecting")
                  ->excludes(x->host)
                  ->excludes(x->port)
                  ->excludes(x->reconnect)
                  ->excludes(x->record)
                  ->type_name("FILE")
                  ->group("Recording");
  x->mcap = app.add_option("--mcap", options->mcapPath,
                           "also write every packet to FILE as MCAP (Foxglove, Lichtblick, "
                           "PlotJuggler), live or from --replay")
                ->type_name("FILE")
                ->group("Recording");
  app.add_option("--speed", options->speed,
                 "pace a replay by the packet timestamps, FACTOR times real time (default 0: as "
                 "fast as possible)")
      ->check(cli::Decimal(0, true))
      ->needs(x->replay)
      ->type_name("FACTOR")
      ->group("Recording");
}

void AddJetStream(CLI::App& app, Options* options, Crossing* x) {
  // Takes the place of the daemon and of a recording as the source, so whatever belongs to those
  // is excluded. --mcap is left out of the exclusions and may be combined with it. The local
  // pointer serves the needs() calls below, which refuse --robot, --stream and --creds without
  // --nats.
  auto* nats = x->nats = app.add_option("--nats", options->natsUrl,
                              "read from NATS JetStream at URL (the messages of quorl-uplink) "
                              "instead of a daemon")
                   ->excludes(x->host)
                   ->excludes(x->port)
                   ->excludes(x->reconnect)
                   ->excludes(x->record)
                   ->excludes(x->replay)
                   ->excludes(x->list)
                   ->type_name("URL")
                   ->group("JetStream");
  app.add_option("--robot", options->robots,
                 "with --nats: only this robot (repeat for more; default: every robot)")
      ->needs(nats)
      ->type_name("ROBOT")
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
}

// What a client may ask of quorl-hub: where its backlog starts, which
// streams, pings for the clock and flight-recorder triggers.
void AddHub(CLI::App& app, Options* options, const Crossing& x) {
  // Unlike the other options here, this one is allowed with --nats, where the text follows
  // different rules; Settle picks the rules by whether a NATS URL was given.
  app.add_option("--since", options->since,
                 "through quorl-hub: first the hub's backlog from TIME on, an age (30s, 500ms, "
                 "2m) or a robot time in microseconds; with --nats: start at TIME, RFC 3339 "
                 "(2026-12-23T18:00:00Z) or an age (90s, 10m, 2h, 1d) (default: from now on)")
      ->excludes(x.replay)
      ->type_name("TIME")
      ->group("Connection");
  app.add_option("--streams", options->streams,
                 "receive only these streams: names, globs such as 'imu/*' or ids; quorl-hub "
                 "sends only these, from a daemon every stream still comes and is chosen here")
      ->delimiter(',')
      ->expected(1, std::numeric_limits<int>::max())
      ->excludes(x.replay)
      ->excludes(x.nats)
      ->type_name("STREAM[,STREAM...]")
      ->group("Connection");
  cli::AddMaxHz(app, &options->maxHz)->excludes(x.replay)->excludes(x.nats)->group("Connection");
  app.add_option("--max-kbps", options->maxKbps,
                 "through quorl-hub: a byte budget of N kbit/s for this client; when the streams "
                 "offer more, small low-rate streams keep coming first and the hub drops "
                 "packets of the others, counted as lost (a plain daemon refuses it)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{10'000'000}))
      ->excludes(x.replay)
      ->excludes(x.nats)
      ->type_name("N")
      ->group("Connection");
  // Requests to quorl-hub (tools/recv/hub_talk.h).
  app.add_flag("--ping", options->ping,
               "through quorl-hub: ping it once a second to place the robot's clock on this "
               "host's (\"t_host\" in --jsonl; the estimate in the summary)")
      ->excludes(x.nats)
      ->excludes(x.replay)
      ->group("Hub");
  // Kept in a local so that --pre and --post can require it: a window means nothing without a
  // trigger.
  auto* trigger = app.add_option("--trigger", options->trigger,
                                 "through quorl-hub: ask for a flight-recorder file of the window "
                                 "around now, tell its name and end (unless --count or "
                                 "--duration bounds the run)")
                      ->excludes(x.nats)
                      ->excludes(x.replay)
                      ->type_name("NAME")
                      ->group("Hub");
  app.add_option("--pre", options->triggerPre,
                 "with --trigger: the window begins AGE before now (default 30s)")
      ->needs(trigger)
      ->type_name("AGE")
      ->group("Hub");
  app.add_option("--post", options->triggerPost,
                 "with --trigger: the window ends AGE after now (default 10s)")
      ->needs(trigger)
      ->type_name("AGE")
      ->group("Hub");
  app.add_option("--compress", options->compress,
                 "through quorl-hub: receive the stream compressed with METHOD (zstd), unwrapped "
                 "here; a daemon refuses it")
      ->check(CLI::IsMember({"zstd"}))
      ->excludes(x.nats)
      ->excludes(x.replay)
      ->type_name("METHOD")
      ->group("Hub");
  // The TLS and token options are registered by shared code, so their exclusions are added
  // afterwards from the list it returns.
  for (CLI::Option* o : cli::AddTlsClient(app, &options->tls, &options->tokenFile, "Hub")) {
    o->excludes(x.nats)->excludes(x.replay);
  }
}

void AddLimits(CLI::App& app, Options* options, const Crossing& x) {
  // The upper bound is that of a signed 64-bit number, which always fits the unsigned count. A
  // value of 0 is refused, since in Options it stands for no limit.
  app.add_option("--count", options->count,
                 "stop after N packets (with --text: N printed packets), N at "
                 "least 1 (default: no limit)")
      ->check(cli::Whole(1, std::numeric_limits<int64_t>::max()))
      ->type_name("N")
      ->group("Stopping")
      ->excludes(x.list);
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
}

// The checks CLI11 cannot make, then the parsed words turned into Options.
Status Settle(const Raw& raw, Options* options) {
  if (options->host.empty()) return Status::InvalidArgument("HOST is empty");
  for (const std::string& robot : options->robots) {
    if (std::string why; !nats::CheckRobotName(robot, &why)) {
      return Status::InvalidArgument("--robot", why);
    }
  }
  // Checked even without --nats, when it still holds its default name.
  if (std::string why; !nats::CheckStreamName(options->natsStream, &why)) {
    return Status::InvalidArgument("--stream", why);
  }
  // Recorded separately so that later code can tell a chosen set of streams from none at all.
  options->hasStreams = !options->streams.empty();
  if (std::string why;
      !options->tokenFile.empty() && !host::ReadTokenFile(options->tokenFile, &options->token, &why)) {
    return Status::InvalidArgument("--token-file", why);
  }
  // Without --nats the text must be one a hub accepts, an age or a robot time in microseconds;
  // with --nats it is parsed by the NATS rules in the other branch.
  if (!options->since.empty() && options->natsUrl.empty()) {
    if (host::SinceValue(options->since).empty()) {
      return Status::InvalidArgument("--since: must be an age such as 30s, 500ms or 2m, or a "
                                     "robot time in microseconds, not " + options->since);
    }
  } else if (!options->since.empty()) {
    // Only the form of the text is tested, with 0 in place of the current time, and the result is
    // thrown away. RunNats parses it again with the real clock, so that an age counts from the
    // start of reading.
    int64_t ns = 0;
    if (std::string why; !nats::ParseSince(options->since, 0, &ns, &why)) {
      return Status::InvalidArgument("--since", why);
    }
  }
  // Walks over pointers so that one loop serves both ages and the address tells which option to
  // name in the message. An empty age was not given and is skipped.
  for (const std::string* age : {&options->triggerPre, &options->triggerPost}) {
    uint64_t us = 0;
    if (!age->empty() && !hub::ParseAge(*age, &us)) {
      return Status::InvalidArgument((age == &options->triggerPre ? "--pre: " : "--post: ") +
                                     *age + " is not an age like 30s (us, ms, s or m)");
    }
  }
  if (!options->trigger.empty()) {
    // The hub's own rule for a name, so that a bad one fails here.
    hub::Request request;
    // Building the request with the JSON library escapes quotes and backslashes, so the name
    // reaches the check as typed. The parsed request itself is not used.
    if (std::string why; !hub::ParseRequest(
            nlohmann::json{{"trigger", options->trigger}}.dump(), &request, &why)) {
      return Status::InvalidArgument("--trigger", why);
    }
  }
  if (raw.jsonl) options->mode = Options::Mode::kJsonl;
  // Sorts the words by the same test as StreamChoice: "5,demo/log" puts 5 into textStreams and
  // "demo/log" into textNames.
  for (const std::string& stream : raw.textStreams) {
    if (AllDigits(stream)) {
      options->textStreams.push_back(std::stoi(stream));
    } else {
      options->textNames.push_back(stream);
    }
  }
  if (!raw.textStreams.empty()) options->mode = Options::Mode::kText;
  return Status::Ok();
}

}  // namespace

Status ParseOptions(int argc, char** argv, Options* options) {
  *options = Options{};
  // These two defaults come from the wire format, and must be set before parsing, which overwrites
  // them only when the option is given.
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
  Raw raw;
  // Both this and raw must live until the parse is over, as the registered options write into raw
  // through references.
  Crossing x;
  AddOutput(app, options, &raw, &x);
  AddConnection(app, options, &x);
  AddRecording(app, options, &x);
  AddJetStream(app, options, &x);
  AddHub(app, options, x);
  // Declared here because --list is registered before --mcap exists.
  x.list->excludes(x.mcap);
  AddLimits(app, options, x);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    options->printed = true;
    return Status::Ok();
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    options->printed = true;
    return Status::Ok();
  } catch (const CLI::ParseError& e) {
    return Status::InvalidArgument(cli::Explain(e));
  }
  // Reached only after a full parse: --help and --version return earlier, so they work without the
  // checks in Settle.
  return Settle(raw, options);
}

}  // namespace quorl::recv
