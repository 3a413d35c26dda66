// quorl-bridge: the daemon's streams live in Foxglove and Lichtblick, over
// the Foxglove WebSocket protocol (apps/foxglove/server.h).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "apps/foxglove/daemon_source.h"
#include "apps/foxglove/nats_source.h"
#include "apps/foxglove/server.h"
#include "apps/nats/naming.h"
#include "host/daemon_client.h"
#include "host/jsonl_sink.h"
#include "tools/common/cli.h"
#include "tools/common/compress.h"
#include "tools/common/max_hz.h"
#include "tools/common/max_kbps.h"
#include "tools/common/tls_client.h"

namespace {

// Written by the handler and read by the wait loops of RunFleet and RunDaemon; volatile
// sig_atomic_t is a type a handler may write while it interrupts the reader. Those loops call poll
// without descriptors as a 100 ms sleep, so a signal that does not cut the sleep short is still
// noticed after it.
volatile std::sig_atomic_t g_stop = 0;
// Sets the flag and nothing more: joining threads and closing files must not happen inside a
// signal handler, so the run functions do that once their loop has ended.
extern "C" void OnSignal(int) { g_stop = 1; }

constexpr quorl::cli::Tool kTool = {
    "quorl-bridge",
    "quorl-bridge [OPTIONS]",
    "Connects to a Quorl daemon as its host and serves its streams to live viewers over the "
    "Foxglove WebSocket protocol: open Foxglove or Lichtblick at ws://HOST:8765 (wss:// with "
    "--tls-cert, then only TLS is served, client certificates too with --client-ca; the page at "
    "http:// or https://HOST:8765 likewise). Every stream is "
    "one channel (its name as the topic, JSON messages with a JSON Schema from its "
    "description), stamped with the robot's time, which the viewers show as their clock. Losses "
    "and a lost daemon appear as status lines in the viewer; the bridge reconnects by itself. "
    "Any number of viewers may connect; one that reads too slowly loses messages (and is told "
    "how many), never slowing the others. The daemon serves one host at a time: while the "
    "bridge is connected, quorl-recv is not. With --nats the streams come from NATS JetStream "
    "instead (what quorl-uplink stored): every robot's streams, topics ROBOT/NAME.",
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the WebSocket port cannot be listened on, "
    "a TLS or token file cannot be used, --jsonl cannot be written or NATS cannot be read, 2 for bad "
    "usage.",
};

// The command line, checked.
struct BridgeOptions {
  std::string daemonHost = "127.0.0.1";
  int daemonPort = quorl::host::kDaemonPort;
  std::string bind = "0.0.0.0";
  int wsPort = 8765;
  // In KiB; the option's check holds it to 16 up to 4194304 (1 << 22, which is 4 GiB), and main
  // turns it into bytes.
  int64_t queueKb = 8192;
  std::string jsonlPath;
  // After Parse, tlsCert and tlsKey are both set or both empty, and clientCa is set only together
  // with them.
  std::string tlsCert, tlsKey, clientCa;
  bool quiet = false;
  // A non-empty natsUrl selects RunFleet over RunDaemon. since keeps the text as typed: the daemon
  // side passes it on unchanged, while the NATS side uses sinceNs, which Parse works out from it.
  std::string natsUrl, natsStream = "QUORL", natsCreds, since;
  std::vector<std::string> robots, streams;
  std::vector<quorl::host::RateCapRequest> maxHz;
  bool reconnect = false;
  bool compress = false;
  uint64_t maxKbps = 0;
  // Toward a hub: its TLS (--hub-tls-*) and token (--hub-token-file).
  quorl::host::TlsFiles hubTls;
  std::string hubTokenFile, hubToken;
  int64_t sinceNs = 0;  // --since with --nats
};

// Parses and checks argv; a status to exit with, or -1 to run.
int Parse(int argc, char** argv, BridgeOptions* o) {
  using namespace quorl;
  // Options write straight into *o during parsing, so one that is not given keeps its initial
  // value from BridgeOptions. app is local, and the Option pointers kept below die with it.
  CLI::App app;
  cli::Prepare(app, kTool);
  app.add_option("--host", o->daemonHost, "the daemon's host name or address (default 127.0.0.1)")
      ->type_name("HOST")
      ->group("Daemon");
  app.add_option("-p,--port", o->daemonPort, "the daemon's TCP port (default 54321)")
      ->type_name("PORT")
      ->check(cli::Whole(1, 65535))
      ->group("Daemon");
  app.add_option("--streams", o->streams,
                 "only these streams: names, globs such as 'imu/*' or ids; quorl-hub sends only "
                 "these, from a daemon every stream still comes and is chosen here")
      ->delimiter(',')
      ->expected(1, std::numeric_limits<int>::max())
      ->type_name("STREAM[,STREAM...]")
      ->group("Daemon");
  cli::AddMaxHz(app, &o->maxHz)->group("Daemon");
  cli::AddCompress(app, &o->compress)->group("Daemon");
  cli::AddMaxKbps(app, &o->maxKbps)->group("Daemon");
  // The plain --tls-cert and --tls-key are the viewers' side (wss://).
  const std::vector<CLI::Option*> hubTls =
      cli::AddTlsClient(app, &o->hubTls, &o->hubTokenFile, "Daemon", "hub-");
  app.add_flag("--reconnect", o->reconnect,
               "the bridge always connects again; with this, through quorl-hub, it resumes "
               "after the last packet it had, without a gap or a duplicate while the hub's "
               "backlog holds them")
      ->group("Daemon");
  app.add_option("--ws-port", o->wsPort,
                 "the WebSocket port viewers connect to (default 8765); 0 picks a free one")
      ->type_name("PORT")
      ->check(cli::Whole(0, 65535))
      ->group("Viewers");
  app.add_option("--bind", o->bind,
                 "numeric IPv4 or IPv6 address to listen on (default 0.0.0.0, every IPv4 "
                 "address; 127.0.0.1 for this machine only; :: for IPv6 too)")
      ->type_name("ADDR")
      ->group("Viewers");
  app.add_option("--queue-kb", o->queueKb,
                 "message bytes that may wait for one viewer, in KiB (default 8192); beyond "
                 "them its messages are dropped and it is told how many")
      ->type_name("KIB")
      ->check(cli::Whole(16, 1 << 22))
      ->group("Viewers");
  app.add_option("--tls-cert", o->tlsCert,
                 "serve TLS only (TLS 1.2 or newer; wss:// and https://) with this PEM "
                 "certificate (its chain may follow it in the file); needs --tls-key")
      ->type_name("FILE")
      ->group("Viewers");
  app.add_option("--tls-key", o->tlsKey, "the PEM private key of --tls-cert")
      ->type_name("FILE")
      ->group("Viewers");
  app.add_option("--client-ca", o->clientCa,
                 "with --tls-cert: serve only viewers whose certificate this PEM CA signed "
                 "(mutual TLS); others are refused in the TLS handshake")
      ->type_name("FILE")
      ->group("Viewers");
  app.add_option("--jsonl", o->jsonlPath,
                 "also write every packet received from the daemon to FILE, as quorl-recv "
                 "--jsonl prints it (the same fields and loss lines)")
      ->type_name("FILE")
      ->group("Output");
  app.add_option("--nats", o->natsUrl,
                 "read the robots' streams from NATS JetStream at URL (nats://HOST:PORT; a "
                 "comma-separated list for a cluster) instead of from a daemon")
      ->type_name("URL")
      ->group("Fleet");
  app.add_option("--robot", o->robots, "with --nats: only this robot (repeat for more; default all)")
      ->type_name("NAME")
      ->group("Fleet");
  // Its two readings depend on whether --nats is given, so the text is checked after parsing, when
  // both options are known.
  app.add_option("--since", o->since,
                 "through quorl-hub: first the hub's backlog from TIME on, an age (30s, 500ms, "
                 "2m) or a robot time in microseconds; with --nats: from this time on (RFC 3339 "
                 "UTC, or an age such as 10m or 2h; default: what is stored from now on)")
      ->type_name("TIME")
      ->group("Fleet");
  app.add_option("--stream", o->natsStream, "with --nats: the JetStream stream (default QUORL)")
      ->type_name("NAME")
      ->group("Fleet");
  app.add_option("--creds", o->natsCreds, "with --nats: a NATS credentials file")
      ->type_name("FILE")
      ->group("Fleet");
  app.add_flag("-q,--quiet", o->quiet, "no status lines on standard error (connected, lost)")
      ->group("Output");
  // 0 (help or version was printed) and 2 (bad usage) both end the run here. The checks below
  // compare options with each other, which needs the whole line parsed first.
  if (const int status = cli::Parse(app, kTool, argc, argv); status >= 0) return status;
  if (o->tlsCert.empty() != o->tlsKey.empty()) {
    std::fprintf(stderr, "quorl-bridge: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // The pair check above has passed, so testing tlsCert alone also settles that the key is there.
  if (!o->clientCa.empty() && o->tlsCert.empty()) {
    std::fprintf(stderr, "quorl-bridge: --client-ca needs --tls-cert and --tls-key\n");
    return 2;
  }
  if (o->natsUrl.empty() && !o->robots.empty()) {
    std::fprintf(stderr, "quorl-bridge: --robot needs --nats\n");
    return 2;
  }
  if (!o->natsUrl.empty() && !o->maxHz.empty()) {
    std::fprintf(stderr, "quorl-bridge: --max-hz is a request to quorl-hub, not to --nats\n");
    return 2;
  }
  // 0 is the initial value and counts as no cap requested.
  if (!o->natsUrl.empty() && o->maxKbps != 0) {
    std::fprintf(stderr, "quorl-bridge: --max-kbps is a request to quorl-hub, not to --nats\n");
    return 2;
  }
  // Asks whether each option appeared, not what value it holds, so the error can name the very
  // option that was typed.
  for (const CLI::Option* given : hubTls) {
    if (!o->natsUrl.empty() && given->count() > 0) {
      std::fprintf(stderr, "quorl-bridge: %s is for a connection to quorl-hub, not to --nats\n",
                   given->get_name().c_str());
      return 2;
    }
  }
  // An unusable token file exits with 1 and not 2, as the footer of kTool promises: the command
  // line itself was well formed.
  if (std::string why; !o->hubTokenFile.empty() &&
                       !host::ReadTokenFile(o->hubTokenFile, &o->hubToken, &why)) {
    std::fprintf(stderr, "quorl-bridge: --hub-token-file %s\n", why.c_str());
    return 1;
  }
  if (!o->natsUrl.empty() && o->compress) {
    std::fprintf(stderr, "quorl-bridge: --compress is a request to quorl-hub, not to --nats\n");
    return 2;
  }
  if (!o->natsUrl.empty() && !o->streams.empty()) {
    std::fprintf(stderr, "quorl-bridge: --streams chooses a daemon's or a hub's streams, not "
                         "those of --nats\n");
    return 2;
  }
  for (const std::string& robot : o->robots) {
    if (std::string why; !quorl::nats::CheckRobotName(robot, &why)) {
      std::fprintf(stderr, "quorl-bridge: --robot: %s\n", why.c_str());
      return 2;
    }
  }
  // Runs with or without --nats, so a malformed --stream is refused even when a daemon is the
  // source.
  if (std::string why; !quorl::nats::CheckStreamName(o->natsStream, &why)) {
    std::fprintf(stderr, "quorl-bridge: --stream: %s\n", why.c_str());
    return 2;
  }
  if (!o->natsUrl.empty() && !o->jsonlPath.empty()) {
    std::fprintf(stderr,
                 "quorl-bridge: --jsonl writes what a daemon sends; with --nats use "
                 "quorl-recv --nats --jsonl\n");
    return 2;
  }
  // Toward a daemon or hub this is only a test of the form: an empty result from SinceValue means
  // the text was not understood. RunDaemon later hands over the original text, not the converted
  // value.
  if (!o->since.empty() && o->natsUrl.empty() && host::SinceValue(o->since).empty()) {
    std::fprintf(stderr,
                 "quorl-bridge: --since: must be an age such as 30s, 500ms or 2m, or a robot "
                 "time in microseconds, not %s\n",
                 o->since.c_str());
    return 2;
  }
  // An age such as 10m needs a reference point, so the current wall clock goes in as nanoseconds
  // since the epoch. It is taken once, here, so the start time does not move while the connection
  // is being made.
  if (!o->since.empty() && !o->natsUrl.empty()) {
    std::string why;
    const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (!nats::ParseSince(o->since, nowNs, &o->sinceNs, &why)) {
      std::fprintf(stderr, "quorl-bridge: --since %s: %s\n", o->since.c_str(), why.c_str());
      return 2;
    }
  }
  return -1;
}

// Runs the NATS side until a stop signal and returns the process's exit status. The server must
// already be started; it is stopped here on both the failing and the normal path.
int RunFleet(const BridgeOptions& o, quorl::foxglove::Server* server) {
  using namespace quorl;
  nats::ReaderConfig config;
  config.url = o.natsUrl;
  config.stream = o.natsStream;
  config.robots = o.robots;
  config.credsFile = o.natsCreds;
  // A separate flag tells "no --since" apart from a start time, so sinceNs being 0 does not have
  // to carry that meaning.
  config.hasSince = !o.since.empty();
  config.sinceNs = o.sinceNs;
  // config is moved from here on and must not be read again. The source keeps working against the
  // server's feed, so the server has to outlive it.
  foxglove::NatsSource fleet(std::move(config), &server->feed());
  std::string error;
  if (!fleet.Start(&error)) {
    std::fprintf(stderr, "quorl-bridge: %s\n", error.c_str());
    server->Stop();
    return 1;
  }
  if (!o.quiet) std::fprintf(stderr, "quorl-bridge: reading %s\n", o.natsUrl.c_str());
  while (g_stop == 0) poll(nullptr, 0, 100);
  // The source goes first because it feeds the server; the reverse order would leave it running
  // against a stopped one.
  fleet.Stop();
  server->Stop();
  return 0;
}

// Runs the daemon or hub side until a stop signal or until the noHub callback fires. Returns 0
// normally, 2 when noHub left a message and 1 when closing the JSONL file fails. jsonl may be
// null; if not, this function takes over closing it.
int RunDaemon(const BridgeOptions& o, std::FILE* jsonl, quorl::foxglove::Server* server) {
  using namespace quorl;
  // Built even when jsonl is null, but then never attached as observer nor finished, so it is left
  // idle.
  host::JsonlSink sink(jsonl);
  foxglove::DaemonSourceOptions source_options;
  source_options.host = o.daemonHost;
  // The value fits in 16 bits because the check on --port allows only 1 to 65535.
  source_options.port = static_cast<uint16_t>(o.daemonPort);
  // The values are matched by position, so their order must follow the declaration of requests.
  // The first one says whether --streams was given at all.
  source_options.requests = {!o.streams.empty(), o.streams, o.since, o.reconnect, o.compress,
                             o.maxHz, o.maxKbps};
  source_options.tls = o.hubTls;
  source_options.token = o.hubToken;
  if (jsonl != nullptr) source_options.observe = &sink;
  if (!o.quiet) {
    source_options.log = [](const std::string& line) {
      std::fprintf(stderr, "quorl-bridge: %s\n", line.c_str());
    };
  }
  // A daemon asked for --since, --max-hz, --max-kbps or --compress ends the
  // run with bad usage. The message is written on the source's thread and
  // read here once Stop joined it.
  std::string noHub;
  // Atomic because the source's thread sets it while this thread polls it. It is stored after
  // noHub is written, so the loop cannot end on it before the message is complete.
  std::atomic<bool> ended{false};
  // Captures two locals by reference. They are declared before source and so destroyed after it,
  // which keeps them valid for as long as the callback can be called; keep that order.
  source_options.noHub = [&noHub, &ended](const std::string& why) {
    noHub = why;
    ended.store(true);
  };
  foxglove::DaemonSource source(std::move(source_options), &server->feed());
  source.Start();
  while (g_stop == 0 && !ended.load()) poll(nullptr, 0, 100);
  // Must come before noHub is read and before the sink is finished, since the source's thread may
  // touch both until it is joined.
  source.Stop();
  server->Stop();
  // Looks at the message and not at what ended the loop: if the callback fires while Stop is
  // joining after SIGINT, the status is still 2.
  if (!noHub.empty()) {
    // With --quiet no log callback was installed, so the reason for the failing status is printed
    // here.
    if (o.quiet) std::fprintf(stderr, "quorl-bridge: %s\n", noHub.c_str());
    return 2;
  }
  // Finish runs while the file is still open, with the current time as the end of the run. fclose
  // then writes out what stdio still buffers, so a full disk may show up only at this point; hence
  // its result decides the exit status.
  if (jsonl != nullptr) {
    sink.Finish(host::PacketSink::Clock::now());
    if (std::fclose(jsonl) != 0) {
      std::fprintf(stderr, "quorl-bridge: writing %s failed: %s\n", o.jsonlPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

}  // namespace

// The order lets failures come early: options, then the JSONL file, then the listening port, and
// only then a source. As the daemon serves one host at a time, a port that is already taken ends
// the run before the bridge has claimed that place.
int main(int argc, char** argv) {
  using namespace quorl;
  BridgeOptions o;
  if (const int status = Parse(argc, argv, &o); status >= 0) return status;

  // Stays null without --jsonl. Parse refuses --jsonl with --nats, which is why RunFleet is not
  // given the file.
  std::FILE* jsonl = nullptr;
  if (!o.jsonlPath.empty()) {
    // Mode "w" empties an existing file, so each run starts a new record.
    jsonl = std::fopen(o.jsonlPath.c_str(), "w");
    if (jsonl == nullptr) {
      std::fprintf(stderr, "quorl-bridge: cannot write %s: %s\n", o.jsonlPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  // Installed before the server starts, so a signal during startup is not lost: g_stop is already
  // set when the run function first tests it.
  quorl::cli::CatchStopSignals(OnSignal);

  const bool v6 = o.daemonHost.find(':') != std::string::npos;
  const std::string peer =
      (v6 ? "[" + o.daemonHost + "]" : o.daemonHost) + ":" + std::to_string(o.daemonPort);
  foxglove::ServerOptions server_options;
  server_options.bind = o.bind;
  server_options.port = static_cast<uint16_t>(o.wsPort);
  // KiB to bytes: the default 8192 gives 8388608.
  server_options.viewer.queueBytes = static_cast<size_t>(o.queueKb) << 10;
  // Never below 16 MiB, however small the message queue: the default of 8 MiB gives 16777216 here,
  // while --queue-kb 32768 makes both limits 33554432.
  server_options.viewer.controlBytes = std::max<size_t>(server_options.viewer.queueBytes, 16 << 20);
  server_options.hub.metadata = {
      {o.natsUrl.empty() ? "daemon" : "nats", o.natsUrl.empty() ? peer : o.natsUrl}};
  // Matched by position: certificate, key, client CA. All three are empty without the TLS options,
  // and the line printed below then says ws and not wss.
  server_options.tls = {o.tlsCert, o.tlsKey, o.clientCa};
  if (!o.quiet) {
    server_options.log = [](const std::string& line) {
      std::fprintf(stderr, "quorl-bridge: %s\n", line.c_str());
    };
  }
  foxglove::Server server(server_options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "quorl-bridge: %s\n", error.c_str());
    return 1;
  }
  const bool bindV6 = o.bind.find(':') != std::string::npos;
  // Asks the server for its port because --ws-port 0 leaves the choice open until it listens. This
  // line goes to standard output and is printed even with --quiet.
  std::printf("quorl-bridge: listening on %s://%s:%u\n", o.tlsCert.empty() ? "ws" : "wss",
              (bindV6 ? "[" + o.bind + "]" : o.bind).c_str(), server.port());
  // Standard output is fully buffered when it is a pipe; without the flush a program waiting for
  // the port would see nothing until the bridge exits.
  std::fflush(stdout);
  // Both run functions block until the end and stop the server themselves; server is a local here
  // and outlives either call.
  return o.natsUrl.empty() ? RunDaemon(o, jsonl, &server) : RunFleet(o, &server);
}
