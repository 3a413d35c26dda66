// The daemon's process: the kernel loop, the TCP/IP stack and the objects it
// runs (Quorl, the region collector and whatever producers the caller adds),
// wired by a built-in connection table so that nothing needs configuring.
//
// The pieces, each a function of its own in daemon.cc: the bus hooks (a
// region from a producer process goes to the registry, which tells the
// exchange, which feeds the multiplexer), the reload on SIGHUP, the start
// (Init, the connection table, Start) and the stop (Stop, Destroy, unload).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/wire_format.h"
#include "platform/object.h"

namespace quorl {

class RegionRegistry;

// An object the process runs beside Quorl and the collector, with the entry
// table the kernel runs it by.
struct DaemonObject {
  std::unique_ptr<OObject> object;
  const EntryTableRow* entries = nullptr;
};

struct DaemonOptions {
  std::string card;  // empty: $QUORL_CARD, else /MS
  int port = static_cast<int>(wire::kDefaultPort);
  std::string bind = "0.0.0.0";
  std::string bus;  // empty: the default path
  bool verbose = false;
  bool syslog = false;
  // Producers of the process itself (the demo producers), made once the
  // registry exists; `registry` outlives them, and `wake` runs the pump.
  // Empty: none.
  std::function<std::vector<DaemonObject>(RegionRegistry* registry, std::function<void()> wake)>
      producers;
};

// Connects the daemon's objects by its built-in table: Quorl's region
// requests to the collector, and the collector's answers to Quorl. Quorl's
// own region is filed in the registry by Quorl itself, so its RegisterRegion
// subject is left unconnected: the collector would only file it a second
// time. Both objects must have run Init.
void ConnectDaemonServices();

// Runs until SIGINT or SIGTERM; returns the process's exit code.
int RunDaemon(const DaemonOptions& options);

}  // namespace quorl
