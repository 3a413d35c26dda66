// quorl-bridge: the daemon's streams live in Foxglove and Lichtblick, over
// the Foxglove WebSocket protocol (apps/foxglove/server.h).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/foxglove/daemon_source.h"
#include "apps/foxglove/nats_source.h"
#include "apps/foxglove/server.h"
#include "apps/nats/naming.h"
#include "net/wire_format.h"
#include "tools/common/cli.h"
#include "tools/recv/sinks.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) { g_stop = 1; }

constexpr quorl::cli::Tool kTool = {
    "quorl-bridge",
    "quorl-bridge [OPTIONS]",
    "Connects to a Quorl daemon as its host and serves its streams to live viewers over the "
    "Foxglove WebSocket protocol: open Foxglove or Lichtblick at ws://HOST:8765. Every stream is "
    "one channel (its name as the topic, JSON messages with a JSON Schema from its "
    "description), stamped with the robot's time, which the viewers show as their clock. Losses "
    "and a lost daemon appear as status lines in the viewer; the bridge reconnects by itself. "
    "Any number of viewers may connect; one that reads too slowly loses messages (and is told "
    "how many), never slowing the others. The daemon serves one host at a time: while the "
    "bridge is connected, quorl-recv is not. With --nats the streams come from NATS JetStream "
    "instead (what quorl-uplink stored): every robot's streams, topics ROBOT/NAME.",
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the WebSocket port cannot be listened on, "
    "--jsonl cannot be written or NATS cannot be read, 2 for bad usage.",
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quorl;
  std::string daemonHost = "127.0.0.1";
  int daemonPort = static_cast<int>(wire::kDefaultPort);
  std::string bind = "0.0.0.0";
  int wsPort = 8765;
  int64_t queueKb = 8192;
  std::string jsonlPath;
  bool quiet = false;
  std::string natsUrl, natsStream = "QUORL", natsCreds, since;
  std::vector<std::string> robots;

  CLI::App app;
  cli::Prepare(app, kTool);
  app.add_option("--host", daemonHost, "the daemon's host name or address (default 127.0.0.1)")
      ->type_name("HOST")
      ->group("Daemon");
  app.add_option("-p,--port", daemonPort, "the daemon's TCP port (default 54321)")
      ->type_name("PORT")
      ->check(cli::Whole(1, 65535))
      ->group("Daemon");
  app.add_option("--ws-port", wsPort,
                 "the WebSocket port viewers connect to (default 8765); 0 picks a free one")
      ->type_name("PORT")
      ->check(cli::Whole(0, 65535))
      ->group("Viewers");
  app.add_option("--bind", bind,
                 "numeric IPv4 or IPv6 address to listen on (default 0.0.0.0, every IPv4 "
                 "address; 127.0.0.1 for this machine only; :: for IPv6 too)")
      ->type_name("ADDR")
      ->group("Viewers");
  app.add_option("--queue-kb", queueKb,
                 "message bytes that may wait for one viewer, in KiB (default 8192); beyond "
                 "them its messages are dropped and it is told how many")
      ->type_name("KIB")
      ->check(cli::Whole(16, 1 << 22))
      ->group("Viewers");
  app.add_option("--jsonl", jsonlPath,
                 "also write every packet received from the daemon to FILE, as quorl-recv "
                 "--jsonl prints it (the same fields and loss lines)")
      ->type_name("FILE")
      ->group("Output");
  app.add_option("--nats", natsUrl,
                 "read the robots' streams from NATS JetStream at URL (nats://HOST:PORT; a "
                 "comma-separated list for a cluster) instead of from a daemon")
      ->type_name("URL")
      ->group("Fleet");
  app.add_option("--robot", robots, "with --nats: only this robot (repeat for more; default all)")
      ->type_name("NAME")
      ->group("Fleet");
  app.add_option("--since", since,
                 "with --nats: from this time on (RFC 3339 UTC, or an age such as 10m or 2h; "
                 "default: what is stored from now on)")
      ->type_name("TIME")
      ->group("Fleet");
  app.add_option("--stream", natsStream, "with --nats: the JetStream stream (default QUORL)")
      ->type_name("NAME")
      ->group("Fleet");
  app.add_option("--creds", natsCreds, "with --nats: a NATS credentials file")
      ->type_name("FILE")
      ->group("Fleet");
  app.add_flag("-q,--quiet", quiet, "no status lines on standard error (connected, lost)")
      ->group("Output");
  if (const int status = cli::Parse(app, kTool, argc, argv); status >= 0) return status;
  if (natsUrl.empty() && (!robots.empty() || !since.empty())) {
    std::fprintf(stderr, "quorl-bridge: --robot and --since need --nats\n");
    return 2;
  }
  for (const std::string& robot : robots) {
    if (std::string why; !quorl::nats::CheckRobotName(robot, &why)) {
      std::fprintf(stderr, "quorl-bridge: --robot: %s\n", why.c_str());
      return 2;
    }
  }
  if (std::string why; !quorl::nats::CheckStreamName(natsStream, &why)) {
    std::fprintf(stderr, "quorl-bridge: --stream: %s\n", why.c_str());
    return 2;
  }
  if (!natsUrl.empty() && !jsonlPath.empty()) {
    std::fprintf(stderr,
                 "quorl-bridge: --jsonl writes what a daemon sends; with --nats use "
                 "quorl-recv --nats --jsonl\n");
    return 2;
  }
  int64_t sinceNs = 0;
  if (!since.empty()) {
    std::string why;
    const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (!nats::ParseSince(since, nowNs, &sinceNs, &why)) {
      std::fprintf(stderr, "quorl-bridge: --since %s: %s\n", since.c_str(), why.c_str());
      return 2;
    }
  }

  std::FILE* jsonl = nullptr;
  if (!jsonlPath.empty()) {
    jsonl = std::fopen(jsonlPath.c_str(), "w");
    if (jsonl == nullptr) {
      std::fprintf(stderr, "quorl-bridge: cannot write %s: %s\n", jsonlPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const bool v6 = daemonHost.find(':') != std::string::npos;
  const std::string peer =
      (v6 ? "[" + daemonHost + "]" : daemonHost) + ":" + std::to_string(daemonPort);
  foxglove::ServerOptions server_options;
  server_options.bind = bind;
  server_options.port = static_cast<uint16_t>(wsPort);
  server_options.viewer.queueBytes = static_cast<size_t>(queueKb) << 10;
  server_options.viewer.controlBytes = std::max<size_t>(server_options.viewer.queueBytes, 16 << 20);
  server_options.hub.metadata = {
      {natsUrl.empty() ? "daemon" : "nats", natsUrl.empty() ? peer : natsUrl}};
  foxglove::Server server(server_options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "quorl-bridge: %s\n", error.c_str());
    return 1;
  }
  const bool bindV6 = bind.find(':') != std::string::npos;
  std::printf("quorl-bridge: listening on ws://%s:%u\n", (bindV6 ? "[" + bind + "]" : bind).c_str(),
              server.port());
  std::fflush(stdout);

  recv::JsonlSink sink(jsonl);
  foxglove::DaemonSourceOptions source_options;
  source_options.host = daemonHost;
  source_options.port = static_cast<uint16_t>(daemonPort);
  if (jsonl != nullptr) {
    source_options.observePacket = [&sink](const host::SessionPacket& p, uint64_t recvMicros) {
      sink.OnPacket(p, recvMicros);
    };
    source_options.observeLoss = [&sink](const host::LossEvent& e) { sink.OnLoss(e); };
  }
  if (!quiet) {
    source_options.log = [](const std::string& line) {
      std::fprintf(stderr, "quorl-bridge: %s\n", line.c_str());
    };
  }
  if (!natsUrl.empty()) {
    nats::ReaderConfig config;
    config.url = natsUrl;
    config.stream = natsStream;
    config.robots = robots;
    config.credsFile = natsCreds;
    config.hasSince = !since.empty();
    config.sinceNs = sinceNs;
    foxglove::NatsSource fleet(std::move(config), &server.feed());
    if (!fleet.Start(&error)) {
      std::fprintf(stderr, "quorl-bridge: %s\n", error.c_str());
      server.Stop();
      return 1;
    }
    if (!quiet) std::fprintf(stderr, "quorl-bridge: reading %s\n", natsUrl.c_str());
    while (g_stop == 0) poll(nullptr, 0, 100);
    fleet.Stop();
    server.Stop();
    return 0;
  }
  foxglove::DaemonSource source(std::move(source_options), &server.feed());
  source.Start();
  while (g_stop == 0) poll(nullptr, 0, 100);
  source.Stop();
  server.Stop();
  if (jsonl != nullptr) {
    sink.Finish(recv::Clock::now());
    if (std::fclose(jsonl) != 0) {
      std::fprintf(stderr, "quorl-bridge: writing %s failed: %s\n", jsonlPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
