// quorl: the telemetry output daemon.
//
// One process, one thread: a LinuxKernel loop running the Quorl object, the
// region collector and (with --demo) the demo producers. SIGINT and SIGTERM
// stop the loop; the objects then run Stop and Destroy, are unloaded, and the
// process exits 0.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/quorl.h"
#include "platform/files.h"
#include "platform/framework.h"
#include "platform/linux/linux_kernel.h"
#include "platform/linux/syslog_linux.h"
#include "platform/linux/tcp_stack.h"
#include "platform/syslog.h"
#include "tools/quorl/daemon.h"

int main(int argc, char** argv) {
  quorl::DaemonOptions options;
  CLI::App app{
      "quorl: carries telemetry packets from shared-memory ring buffers to one TCP host.\n"
      "Producers publish regions of packet streams; quorl frames every packet into blocks of\n"
      "at most 1024 bytes and sends them to the host connected to its port."};
  app.option_defaults()->always_capture_default();
  app.add_option("--card", options.card,
                 "memory card root: paths \"/MS/...\" are read under DIR "
                 "(default: $QUORL_CARD, else /MS)")
      ->type_name("DIR");
  app.add_option("--port", options.port, "TCP port to listen on; 0 picks a free port and prints it")
      ->check(CLI::Range(0, 65535))
      ->type_name("N");
  app.add_option("--bind", options.bind, "address to listen on (IPv4 or IPv6 literal)")
      ->type_name("ADDR");
  app.add_option("--bus", options.bus,
                 "Unix socket where producer processes register regions "
                 "(default: $XDG_RUNTIME_DIR/quorl/bus.sock, else /tmp/quorl-<uid>/bus.sock)")
      ->type_name("PATH");
  app.add_flag("--demo", options.demo, "run the built-in demo producers (region types 3, 4 and 6)");
  app.add_flag("--verbose", options.verbose, "also log ordinary lines, not only errors");
  app.add_flag("--syslog", options.syslog, "log to syslog instead of standard error");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quorl: %s (see --help)\n", e.what());
    return 2;
  }
  return quorl::RunDaemon(options);
}
