#include "core/daemon.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bus/bus_server.h"
#include "bus/bus_socket.h"
#include "bus/protocol.h"
#include "config/settings.h"
#include "core/quorl.h"
#include "platform/files.h"
#include "platform/framework.h"
#include "platform/linux/fast_clock.h"
#include "platform/linux/linux_kernel.h"
#include "platform/linux/syslog_linux.h"
#include "platform/linux/tcp_stack.h"
#include "platform/syslog.h"
#include "shm/region_collector.h"
#include "shm/region_registry.h"

namespace quorl {

namespace {

void PostLifecycle(OObject& object, Selector selector) {
  Message msg;
  msg.target = EntryAddress{object.oid(), selector};
  PostMessage(msg);
}

std::string HostPort(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// The longest the loop goes on after a stop was asked for, to run the
// objects' Stop and Destroy entries and what they post.
constexpr uint64_t kStopTurnsNanos = 50 * 1000 * 1000;

// The card root, the verbosity and the log's destination; false (said on
// standard error) when syslog was asked for and standard output cannot go
// there.
bool SetUpLogging(const DaemonOptions& options) {
  if (!options.card.empty()) SetCardRoot(options.card.c_str());
  SetLogVerbose(options.verbose);
  if (options.syslog) {
    UseSyslog("quorl");
    // Console lines too: under --syslog nothing goes to standard output.
    if (!RouteStdoutToLog()) {
      std::fprintf(stderr, "quorl: cannot route standard output to syslog: %s\n",
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

// SIGHUP reads the settings files again. Each setting takes effect between
// two blocks: SenderID from the next block header, OutputOn and dump_profile
// from the next run of the pump, the host timeout at once.
void ReloadSettings(Quorl& q, LinuxIPStack& stack) {
  uint8_t senderId = q.framer.SenderId();
  ReadWavelanSettings(&senderId, &OutputOn);
  q.framer.SetSenderId(senderId);
  LoadStreamOutputSettings();
  stack.SetHostTimeout(HostTimeoutMs);
  SystemLogPrint(kLogError,
                 "quorl: SIGHUP: settings read again: SenderID %u, OutputOn %d, "
                 "HostTimeoutMs %d, dump_profile %d",
                 static_cast<unsigned>(senderId), static_cast<int>(OutputOn),
                 static_cast<int>(HostTimeoutMs), streamOutputSettings.dump_profile ? 1 : 0);
}

// Producers in other processes register their regions through the bus; a
// connection's regions end with it. A region goes to the registry alone: the
// registry tells the exchange, which feeds the multiplexer.
BusServer::Hooks MakeBusHooks(RegionRegistry& registry, Quorl& q, LinuxIPStack& stack) {
  BusServer::Hooks hooks;
  Quorl* quorl = &q;
  hooks.newOwner = [&registry] { return registry.NewOwner(); };
  hooks.registerRegion = [&registry](RCRegion* r, int32_t type, uint64_t owner,
                                     std::string* why) {
    switch (registry.Add(r, type, owner, why)) {
      case RegionAdd::kAdded:
      case RegionAdd::kKnown:
        return static_cast<int32_t>(bus::kBusOk);
      case RegionAdd::kRefused:
        return static_cast<int32_t>(bus::kBusIdTaken);
      default:
        return static_cast<int32_t>(bus::kBusLimit);
    }
  };
  hooks.removeOwner = [&registry](uint64_t owner) { registry.RemoveOwner(owner); };
  hooks.newest = [&registry](int32_t type) { return registry.Newest(type); };
  hooks.wake = [quorl] { quorl->Wake(); };
  hooks.setWakes = [&registry](uint64_t owner, bool wakes) { registry.SetWakes(owner, wakes); };
  hooks.describe = [&registry, quorl](const RCRegion* r, uint64_t, int32_t streamId,
                                      const StreamDescription& d, std::string* why) {
    RegionRegistry::Known known;
    const bool again = registry.Lookup(r, &known) && known.DescriptionOf(streamId) != nullptr;
    if (!registry.Describe(r, streamId, d)) {
      *why = "the region is no longer registered";
      return static_cast<int32_t>(bus::kBusNoRegion);
    }
    // The host's catalog is written again with it: at once for a stream's
    // first description (its packets are named from then on), coalesced for
    // a description that replaces one.
    if (again) {
      quorl->meta.SetRedescribed();
    } else {
      quorl->meta.SetJoined();
    }
    return static_cast<int32_t>(bus::kBusOk);
  };
  hooks.ownerInfo = [&registry](uint64_t owner, int64_t pid, const std::string& program) {
    registry.SetOwnerInfo(owner, {pid, program});
  };
  hooks.hostConnected = [&stack] { return stack.HostConnected(); };
  return hooks;
}

// A daemon that producer processes cannot reach is of no use to them: any
// bus failure ends it (false, said on standard error). Only the default
// path's directory is made.
bool OpenBus(BusServer& bus, const DaemonOptions& options) {
  std::string busPath = options.bus.empty() ? BusServer::DefaultPath() : options.bus;
  std::string busError;
  if (!options.bus.empty() && !bus::ChosenDirectoryExists(busPath, &busError)) {
    std::fprintf(stderr, "quorl: no bus at %s: %s; create it or choose another with --bus\n",
                 busPath.c_str(), busError.c_str());
    return false;
  }
  if (!bus.Listen(busPath)) {
    // Only a live socket in a directory this daemon may use means another
    // daemon: a directory of another user is refused before any socket in it
    // is looked at, and says so.
    if (bus.Served()) {
      std::fprintf(stderr,
                   "quorl: another daemon serves the bus at %s; stop it or choose another "
                   "with --bus\n",
                   busPath.c_str());
    } else {
      std::fprintf(stderr, "quorl: no bus at %s: %s; choose another with --bus\n",
                   busPath.c_str(), bus.Error().c_str());
    }
    return false;
  }
  return true;
}

// Init, then the built-in connection table, then Start. The collector starts
// first, so that it is ready before anyone publishes.
void StartObjects(LinuxKernel& kernel, const std::vector<OObject*>& objects) {
  for (OObject* o : objects) PostLifecycle(*o, kSelectorInit);
  kernel.RunUntilIdle();
  ConnectDaemonServices();
  kernel.RunUntilIdle();
  for (OObject* o : objects) PostLifecycle(*o, kSelectorStart);
}

// The stop. The host's connection ends with the process: closed now, and
// nothing of it completes as a failure. The loop then runs the objects' Stop
// and Destroy entries (in the reverse order of their start) and what they
// post, but does not wait for a queue that never empties (a pump, producers
// and timers that keep posting): at most kStopTurnsNanos.
void StopObjects(LinuxKernel& kernel, LinuxIPStack& stack, const std::vector<OObject*>& objects) {
  stack.Shutdown();
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) PostLifecycle(**it, kSelectorStop);
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    PostLifecycle(**it, kSelectorDestroy);
  }
  auto finishing = std::make_shared<bool>(true);
  const uint64_t until = ClockGettimeNanos() + kStopTurnsNanos;
  kernel.AddTurnHook([finishing, until, &kernel] {
    if (*finishing && (kernel.QueuedMessages() == 0 || ClockGettimeNanos() >= until)) {
      kernel.Stop();
    }
  });
  kernel.Run();
  *finishing = false;
  for (OObject* o : objects) kernel.UnregisterObject(o->oid());
}

// The objects of the process from their making to their unloading: 0, or
// the exit code of a bus that could not be opened. `announce` tells
// "listening" once it is due.
int ServeObjects(const DaemonOptions& options, LinuxKernel& kernel, LinuxIPStack& stack,
                 std::function<void()>& onHangup, std::function<void()> announce) {
  // Every region from a producer, in this process or another, belongs to the
  // registry; Quorl drains the ones it asks for.
  RegionRegistry registry;
  const ProducerMemorySettings memory = ReadProducerMemorySettings();
  RegionLimits limits;
  limits.totalBytes = memory.totalBytes;
  limits.regionBytes = memory.regionBytes;
  registry.SetLimits(limits);
  auto quorl = std::make_unique<Quorl>();
  quorl->UseRegistry(&registry);
  Quorl* q = quorl.get();
  auto collector = std::make_unique<RegionCollector>(&registry);
  std::vector<DaemonObject> producers;
  if (options.producers) producers = options.producers(&registry, [q] { q->Wake(); });

  std::vector<OObject*> objects;
  kernel.RegisterObject(collector.get(), RegionCollector::kEntryTable);
  objects.push_back(collector.get());
  for (auto& p : producers) {
    kernel.RegisterObject(p.object.get(), p.entries);
    objects.push_back(p.object.get());
  }
  kernel.RegisterObject(quorl.get(), Quorl::kEntryTable);
  objects.push_back(quorl.get());

  stack.SetHostTimeout(HostTimeoutMs);  // read by Quorl's constructor
  onHangup = [q, &stack] { ReloadSettings(*q, stack); };
  BusServer bus(kernel, MakeBusHooks(registry, *q, stack));
  if (!OpenBus(bus, options)) {
    for (OObject* o : objects) kernel.UnregisterObject(o->oid());
    return 1;
  }

  StartObjects(kernel, objects);
  kernel.AddTurnHook(std::move(announce));

  int err = kernel.Run();
  if (err != 0) std::fprintf(stderr, "quorl: event loop: %s\n", std::strerror(err));

  onHangup = nullptr;
  StopObjects(kernel, stack, objects);
  // Unload: Quorl lets go of what it drains, the producers and the collector
  // remove theirs; the bus and the registry go last.
  quorl.reset();
  producers.clear();
  collector.reset();
  return 0;
}

}  // namespace

void ConnectDaemonServices() {
  static const ServiceConnection kTable[] = {
      {kRequestRegionService, kCollectorRequestService},
      {kCollectorInfoService, kSharedMemRegionInfoService},
  };
  ConnectServices(kTable, sizeof kTable / sizeof kTable[0]);
}

int RunDaemon(const DaemonOptions& options) {
  // SIGINT, SIGTERM and SIGHUP arrive as a descriptor of the loop, so that
  // they are handled in an ordinary turn and not inside a signal handler.
  // Blocked first of all: from here on none of them ends the process
  // without the clean-up below (the bus socket file above all).
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!SetUpLogging(options)) return 1;

  LinuxKernel kernel;
  if (!kernel.Ok()) {
    std::fprintf(stderr, "quorl: cannot set up the event loop: %s\n", std::strerror(errno));
    return 1;
  }
  SetCurrentKernel(&kernel);

  int sigFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigFd < 0) {
    std::fprintf(stderr, "quorl: signalfd: %s\n", std::strerror(errno));
    SetCurrentKernel(nullptr);
    return 1;
  }
  std::function<void()> onHangup;
  kernel.WatchFd(sigFd, EPOLLIN, [&](uint32_t) {
    signalfd_siginfo info;
    bool stop = false;
    bool hangup = false;
    while (read(sigFd, &info, sizeof info) == sizeof info) {
      (info.ssi_signo == SIGHUP ? hangup : stop) = true;
    }
    if (hangup && onHangup) onHangup();
    if (stop) kernel.Stop();
  });
  auto release = [&](int code) {
    kernel.UnwatchFd(sigFd);
    close(sigFd);
    SetCurrentKernel(nullptr);
    return code;
  };

  TCPStackOptions stackOptions;
  stackOptions.bindAddress = options.bind;
  stackOptions.port = static_cast<uint16_t>(options.port);
  // "listening" is told once everything is up (the objects started, the
  // bus open): at the end of the loop's first turn.
  uint16_t boundPort = 0;
  bool announced = false;
  stackOptions.onBound = [&](uint16_t port) {
    boundPort = port;
    announced = false;
  };
  stackOptions.onNotice = [](bool error, const std::string& line) {
    SystemLogPrint(error ? kLogError : kLogPlain, "quorl: %s", line.c_str());
  };
  LinuxIPStack stack(kernel, stackOptions);
  if (!stack.Ok()) {
    std::fprintf(stderr, "quorl: --bind %s is not a numeric IPv4 or IPv6 address\n",
                 options.bind.c_str());
    return release(2);
  }
  // The first listen is made here, before anything runs: a daemon that
  // cannot serve says so and ends, rather than retrying for ever.
  if (int err = stack.OpenListener(kHostPort); err != 0) {
    std::fprintf(stderr, "quorl: cannot listen on %s: %s\n",
                 HostPort(options.bind, static_cast<uint16_t>(options.port)).c_str(),
                 std::strerror(err));
    return release(1);
  }
  RegisterIPStack(&stack);

  const int code = ServeObjects(options, kernel, stack, onHangup, [&] {
    if (announced || boundPort == 0) return;
    announced = true;
    std::printf("quorl: listening on %s\n", HostPort(options.bind, boundPort).c_str());
    std::fflush(stdout);
  });
  ResetFramework();
  RegisterIPStack(nullptr);
  return release(code);
}

}  // namespace quorl
