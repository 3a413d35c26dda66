// quorl-hub: the daemon's one host, serving any number of clients
// (hub/hub.h); requests per hub/request.h.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "hub/hub.h"
#include "hub/request.h"
#include "tools/common/cli.h"

namespace {

// "HOST", "HOST:PORT" or "[V6]:PORT"; false when the port is not 1 to 65535.
bool SplitDaemon(const std::string& text, std::string* host, uint16_t* port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (const size_t colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    *host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    *host = text;
  }
  if (host->empty()) return false;
  if (portText.empty()) return true;
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int p = std::stoi(portText);
  if (p < 1 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::hub::HubOptions options;
  const quorl::cli::Tool tool{
      "quorl-hub", "quorl-hub [OPTIONS]",
      "Serves the daemon's streams to any number of hosts: quorl-hub is the daemon's one host "
      "and sends each of its clients the daemon's wire format, from a backlog of the last "
      "minutes. A client may send requests, one JSON object per line: {\"streams\": "
      "[\"imu/*\", 20]} to receive only those streams, {\"since\": \"30s\"} to receive the "
      "backlog from then on first.",
      "SIGINT and SIGTERM stop it. Exit status: 0 stopped by a signal; 1 it could not start "
      "(the port could not be had; the reason is on standard error); 2 bad usage."};
  CLI::App app;
  quorl::cli::Prepare(app, tool);
  std::string daemon = "127.0.0.1:54321", backlog = "60s";
  uint64_t backlogMib = 256, queueKib = 8192;
  app.add_option("--port", options.port,
                 "TCP port to listen on, 0 to 65535; 0 picks a free port and prints it "
                 "(default 54322)")
      ->check(quorl::cli::Whole(0, 65535))
      ->type_name("N");
  app.add_option("--bind", options.bind,
                 "numeric IPv4 or IPv6 address to listen on (default 0.0.0.0; :: serves both)")
      ->type_name("ADDR");
  app.add_option("--daemon", daemon,
                 "the daemon to serve, HOST[:PORT] or [IPV6]:PORT (default 127.0.0.1:54321)")
      ->type_name("HOST:PORT");
  app.add_option("--backlog", backlog, "how long the backlog holds packets: us, ms, s or m "
                                       "(default 60s)")
      ->type_name("AGE");
  app.add_option("--backlog-mib", backlogMib,
                 "the backlog's memory in MiB, 1 to 65536; the oldest packets go first "
                 "(default 256)")
      ->check(quorl::cli::Whole(1, 65536))
      ->type_name("N");
  app.add_option("--client-queue-kib", queueKib,
                 "how far in KiB a client may fall behind before the hub drops its oldest "
                 "packets, 64 to 1048576 (default 8192)")
      ->check(quorl::cli::Whole(64, 1048576))
      ->type_name("N");
  app.add_option("--max-clients", options.maxClients,
                 "clients served at once, 1 to 1024; more are closed at once (default 64)")
      ->check(quorl::cli::Whole(1, 1024))
      ->type_name("N");
  if (int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;
  if (!SplitDaemon(daemon, &options.daemonHost, &options.daemonPort)) {
    return quorl::cli::Refuse(tool, "--daemon " + daemon + " is not HOST[:PORT]");
  }
  if (!quorl::hub::ParseAge(backlog, &options.backlogUs) || options.backlogUs == 0) {
    return quorl::cli::Refuse(tool, "--backlog " + backlog + " is not an age like 60s");
  }
  options.backlogBytes = static_cast<size_t>(backlogMib) << 20;
  options.clientQueueBytes = static_cast<size_t>(queueKib) << 10;
  options.name = quorl::cli::VersionLine("quorl-hub");
  return quorl::hub::RunHub(options);
}
