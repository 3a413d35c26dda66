// ConfigReader::Load of the example card's settings files, beside reading the
// same file whole with one read (the cost of the bytes alone).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/baseline_report.h"
#include "config/config_reader.h"
#include "platform/files.h"

namespace quorl::bench {
namespace {

// Registers two cases per settings file, one parsing it and one only reading its bytes, under
// names that differ only in prefix, so that the reporter can set each load beside its read.
const char* const kFiles[] = {"/MS/config/wavelan.cfg", "/MS/config/config.cfg",
                              "/MS/config/stream_output.cfg"};

void LoadFile(benchmark::State& state, const char* path) {
  SetCardRoot(QUORL_SOURCE_DIR "/card");
  size_t entries = 0;
  for (auto _ : state) {
    // A fresh reader per iteration keeps EntryCount to a single load; its construction and
    // destruction are timed too.
    ConfigReader reader;
    reader.Load(path);
    entries = reader.EntryCount();
  }
  // A run marked as failed is skipped by BaselineReporter, so it gets no ratio.
  if (entries == 0) state.SkipWithError("the file held no settings");
  state.counters["keys"] = static_cast<double>(entries);
}

void ReadWhole(benchmark::State& state, const char* path) {
  SetCardRoot(QUORL_SOURCE_DIR "/card");
  // Allocated outside the timed loop; the single read takes at most 65536 bytes.
  std::vector<char> buffer(1 << 16);
  long got = 0;
  for (auto _ : state) {
    const int fd = OpenReadOnly(path);
    got = ReadSome(fd, buffer.data(), buffer.size());
    CloseFile(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  if (got <= 0) state.SkipWithError("the file could not be read");
  state.counters["bytes"] = static_cast<double>(got);
}

void Register() {
  for (const char* path : kFiles) {
    // Drops the 11-character directory: "/MS/config/wavelan.cfg" gives "ConfigLoad/wavelan.cfg".
    const std::string name = std::string(path).substr(std::string("/MS/config/").size());
    benchmark::RegisterBenchmark(("ConfigLoad/" + name).c_str(), LoadFile, path);
    benchmark::RegisterBenchmark(("ReadWhole/" + name).c_str(), ReadWhole, path);
  }
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  // Must come first, because RunWithBaselines runs only what is already registered.
  quorl::bench::Register();
  return quorl::bench::RunWithBaselines(argc, argv, {{"ConfigLoad/", "ReadWhole/"}});
}
