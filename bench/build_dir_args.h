// The command line of the benches that start the built programs:
// `--build-dir DIR [--millis MS]`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorl::bench {

struct BuildDirArgs {
  std::string buildDir;  // where tools/ and bench/ were built
  int millis = 0;        // how long each case measures
};

// Reads the two options over the defaults in *a. False, after the usage
// line of `name` on stderr, when there is no build directory or the time is
// not positive.
inline bool ParseBuildDirArgs(int argc, char** argv, const char* name, BuildDirArgs* a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--build-dir") a->buildDir = argv[i + 1];
    if (key == "--millis") a->millis = std::atoi(argv[i + 1]);
  }
  if (a->buildDir.empty() || a->millis <= 0) {
    std::fprintf(stderr, "usage: %s --build-dir DIR [--millis MS]\n", name);
    return false;
  }
  return true;
}

}  // namespace quorl::bench
