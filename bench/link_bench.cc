// link_bench --build-dir DIR [--millis MS] [--rates 2mbit,10mbit,50mbit]
//            [--default-cc reno] [--queue 100ms]:
// staleness of the demo's streams straight from the daemon over a real
// shaped link (tests/support/shaped_link.h): the daemon with --demo in one
// network namespace, tests/support/age_probe in the other, the daemon's
// side shaped with tbf at each rate in turn. Needs root. --default-cc sets
// the congestion control that the daemon's namespace gives sockets that
// choose none (a stock kernel's is loss-based: cubic, or reno here);
// --queue bounds the shaper's queue (tbf's latency): a radio link's buffer
// may hold seconds.
//
// One line per rate and stream, then one per rate:
//   link=2mbit stream=30 received=N lost=N p50_ms=F p99_ms=F max_ms=F gap_ms=F
//   link=2mbit total received=N lost=N bytes=N seconds=F
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/build_dir_args.h"
#include "tests/support/child_process.h"
#include "tests/support/shaped_link.h"

using quorl::support::ChildProcess;
using quorl::support::ShapedLink;

int main(int argc, char** argv) {
  quorl::bench::BuildDirArgs args;
  args.millis = 15000;
  std::string rates = "2mbit,10mbit,50mbit";
  std::string defaultCc;
  std::string queue = "100ms";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rates") rates = argv[i + 1];
    if (std::string(argv[i]) == "--default-cc") defaultCc = argv[i + 1];
    if (std::string(argv[i]) == "--queue") queue = argv[i + 1];
  }
  if (!quorl::bench::ParseBuildDirArgs(argc, argv, "link_bench", &args)) return 2;
  std::stringstream list(rates);
  std::string rate;
  int status = 0;
  while (std::getline(list, rate, ',')) {
    std::string why;
    auto link = ShapedLink::Make(rate, queue, &why);
    if (link == nullptr) {
      std::fprintf(stderr, "link_bench: %s\n", why.c_str());
      return 1;
    }
    if (!defaultCc.empty() && link->SetDefaultCongestionControlA(defaultCc, &why) != 0) {
      std::fprintf(stderr, "link_bench: default congestion control %s: %s\n", defaultCc.c_str(),
                   why.c_str());
      return 1;
    }
    char dir[] = "/tmp/quorl-link-bench-XXXXXX";  // the bus wants a directory of its own
    if (mkdtemp(dir) == nullptr) {
      std::perror("link_bench: mkdtemp");
      return 1;
    }
    const std::string bus = std::string(dir) + "/bus.sock";
    std::string error;
    auto daemon = ChildProcess::Start(
        link->InA({args.buildDir + "/tools/quorl/quorl", "--demo", "--port", "54321", "--bind",
                   ShapedLink::kAddressA, "--bus", bus}),
        &error);
    if (daemon == nullptr) {
      std::fprintf(stderr, "link_bench: %s\n", error.c_str());
      return 1;
    }
    const double seconds = args.millis / 1000.0;
    auto probe = ChildProcess::Start(
        link->InB({args.buildDir + "/tests/support/age_probe", ShapedLink::kAddressA, "54321",
                   std::to_string(seconds), "3"}),
        &error);
    if (probe == nullptr) {
      std::fprintf(stderr, "link_bench: %s\n", error.c_str());
      return 1;
    }
    std::string line;
    while (probe->ReadLine(args.millis + 30000, &line)) {
      std::printf("link=%s %s\n", rate.c_str(), line.c_str());
      std::fflush(stdout);
    }
    int exit = 0;
    if (!probe->Wait(5000, &exit) || exit != 0) status = 1;
    daemon->Stop();
    unlink(bus.c_str());
    rmdir(dir);
  }
  return status;
}
