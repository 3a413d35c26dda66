// quorl: the telemetry output daemon.
//
// Its options, and with --demo the demo producers; the process itself is
// RunDaemon's (core/daemon.h): one thread, a LinuxKernel loop running the
// Quorl object, the region collector and the producers given. SIGINT and
// SIGTERM stop the loop; the objects then run Stop and Destroy, are unloaded,
// and the process exits 0.
#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

#include "core/daemon.h"
#include "net/wire_format.h"
#include "tools/common/cli.h"
#include "tools/quorl/demo_producer.h"

namespace {

// The demo producers as objects of the process, each waking the pump.
std::vector<quorl::DaemonObject> MakeDemos(quorl::RegionRegistry* registry,
                                           std::function<void()> wake) {
  std::vector<quorl::DaemonObject> objects;
  for (auto& d : quorl::DemoProducer::MakeDefaultSet(registry)) {
    d->SetWake(wake);
    objects.push_back({std::move(d), quorl::DemoProducer::kEntryTable});
  }
  return objects;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::DaemonOptions options;
  const quorl::cli::Tool tool{
      "quorl", "quorl [OPTIONS]",
      "The telemetry output daemon: carries packets from shared-memory ring buffers to one TCP "
      "host. Producers publish regions of packet streams on the bus; quorl frames every packet "
      "into blocks of at most 1024 bytes and sends them to the host connected to its port.",
      "SIGINT and SIGTERM stop it; SIGHUP reads the settings files again. Exit status: 0 "
      "stopped by a signal; 1 it could not start (the port or the bus could not be had, or "
      "another daemon serves the bus; the reason is on standard error); 2 bad usage."};
  CLI::App app;
  quorl::cli::Prepare(app, tool);
  app.add_option("--card", options.card,
                 "memory card root: paths \"/MS/...\" are read under DIR "
                 "(default: $QUORL_CARD, else /MS)")
      ->type_name("DIR");
  quorl::cli::AddListen(app, options.port, options.bind, quorl::wire::kDefaultPort);
  app.add_option("--bus", options.bus,
                 "Unix socket where producer processes register regions "
                 "(default: $XDG_RUNTIME_DIR/quorl/bus.sock, else /tmp/quorl-<uid>/bus.sock)")
      ->type_name("PATH");
  bool demo = false;
  app.add_flag("--demo", demo, "run the built-in demo producers (region types 3, 4 and 6)");
  app.add_flag("--verbose", options.verbose, "also log ordinary lines, not only errors");
  app.add_flag("--syslog", options.syslog,
               "log to syslog instead of standard error; console lines go there too");
  if (int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;
  if (demo) options.producers = MakeDemos;
  return quorl::RunDaemon(options);
}
