#include "tools/recv/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <limits>

#include "net/wire_format.h"

namespace quorl::recv {

const char* HelpText() {
  return R"(Usage: quorl-recv [HOST] [OPTIONS]
       quorl-recv --replay=FILE [OPTIONS]

Receive the telemetry stream of a Quorl daemon at HOST (default 127.0.0.1)
and show it as a table of streams (the default), as text lines or as JSON lines.

Output:
      --text=ID[,ID...]   print the packets of streams ID (0-255) as text lines
      --jsonl             print one JSON object per packet
  -q, --quiet             no table, summary or status lines; errors only
Connection:
  -p, --port=PORT         TCP port of the daemon (default 54321)
      --reconnect         when the daemon is not up or goes away, connect again
Recording:
      --record=FILE       store the received bytes in FILE
      --replay=FILE       decode FILE, recorded earlier, instead of connecting
      --speed=FACTOR      pace a replay by the packet timestamps, FACTOR times
                          real time (default 0: as fast as possible)
Stopping:
      --count=N           stop after N packets (with --text: N printed packets)
      --duration=SECONDS  stop after SECONDS
Checks:
      --max-packet=BYTES  largest packet accepted (default 102400)
Other:
  -h, --help              show this help and exit
      --version           show the version and exit

Exit status: 0 done; 1 could not connect, the connection broke or a file
failed; 2 bad usage; 3 the byte stream broke the wire format.
)";
}

std::string PeerName(const Options& options) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

ParseResult ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  *options = Options{};
  options->port = static_cast<uint16_t>(wire::kDefaultPort);
  options->max_packet = wire::kMaxPacketSize;

  CLI::App app{"quorl-recv", "quorl-recv"};
  app.set_help_flag();  // --help is ours: see HelpText
  bool help = false, version = false, jsonl = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  auto* host = app.add_option("host", options->host);
  auto* port = app.add_option("-p,--port", options->port)->check(CLI::Range(1, 65535));
  auto* text = app.add_option("--text", options->text_streams)
                   ->delimiter(',')
                   ->expected(1, std::numeric_limits<int>::max())
                   ->check(CLI::Range(0, 255));
  app.add_flag("--jsonl", jsonl)->excludes(text);
  app.add_flag("-q,--quiet", options->quiet);
  auto* reconnect = app.add_flag("--reconnect", options->reconnect);
  auto* record = app.add_option("--record", options->record_path);
  auto* replay = app.add_option("--replay", options->replay_path)
                     ->excludes(host)->excludes(port)->excludes(reconnect)->excludes(record);
  app.add_option("--speed", options->speed)->check(CLI::NonNegativeNumber)->needs(replay);
  app.add_option("--count", options->count)
      ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
  app.add_option("--duration", options->duration)->check(CLI::PositiveNumber);
  app.add_option("--max-packet", options->max_packet);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return ParseResult::kBadUsage;
  }
  if (help) {
    std::fputs(HelpText(), stdout);
    return ParseResult::kExit;
  }
  if (version) {
    std::puts("quorl-recv " QUORL_VERSION);
    return ParseResult::kExit;
  }
  if (options->host.empty()) {
    *error = "HOST is empty";
    return ParseResult::kBadUsage;
  }
  if (jsonl) options->mode = Options::Mode::kJsonl;
  if (!options->text_streams.empty()) options->mode = Options::Mode::kText;
  return ParseResult::kRun;
}

}  // namespace quorl::recv
