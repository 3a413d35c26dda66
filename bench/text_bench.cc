// StreamPrintf of every status line the module writes, into a stream laid out
// as the object's own, beside two baselines: vsnprintf of the same format and
// arguments into a buffer (formatting alone), and WriteStringNow of the
// finished text (the write and the clock alone). Also SystemLogPrint of the
// connection's ordinary line, which the log filters out unless verbose.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "bench/baseline_report.h"
#include "bench/bench_region.h"
#include "core/quorl.h"
#include "platform/syslog.h"
#include "streams/text_output.h"

namespace quorl::bench {
namespace {

char text[kPrintfBufferSize];

int Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n;
}

// One status line: how the module prints it, and the same format and
// arguments for vsnprintf.
struct Line {
  const char* name;
  int (*print)(StreamWriter*);
  int (*format)();
};

#define QUORL_LINE(name, ...)                                           \
  Line {                                                                \
    name, [](StreamWriter* s) { return StreamPrintf(s, __VA_ARGS__); }, \
        [] { return Format(__VA_ARGS__); }                              \
  }

const Line kLines[] = {
    QUORL_LINE("send_buffers", "QR:send buffers\n"),
    QUORL_LINE("copied", "QR:copied %lu bytes data, %d bufs outstanding\n", 1006ul, 1),
    QUORL_LINE("no_more_data", "QR:sb, no more data, returning\n"),
    QUORL_LINE("full_buffer", "QR:full buffer, sending data\n"),
    QUORL_LINE("sending", "QR:sending %d bytes data\n", 1024),
    QUORL_LINE("waiting", "QR:sb waiting for net ready\n"),
    QUORL_LINE("flushing", "QR:flushing\n"),
    QUORL_LINE("got_timer", "QR:got timer msg\n"),
    QUORL_LINE("got_net_ready", "QR:got net ready\n"),
    QUORL_LINE("profile", "%s:rate %f, time per event %g, total time pct %6.2f\n",
               "Quorl process packet", 51234.5, 2.25, 11.5),
};

// A stream like the object's own, and the kernel whose clock stamps lines.
struct OwnStream {
  OwnStream() : region(1, kOwnStreamSize, kOwnStreamSlots) {
    region.Stream(0)->SetId(kOwnStreamId);
  }
  ClockedKernel kernel;
  BenchSet region;
  StreamWriter* stream() { return region.Writer(0); }
};

void PrintLine(benchmark::State& state, const Line* line) {
  OwnStream own;
  for (auto _ : state) benchmark::DoNotOptimize(line->print(own.stream()));
}

void FormatLine(benchmark::State& state, const Line* line) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(line->format());
    benchmark::ClobberMemory();
  }
}

void WriteLine(benchmark::State& state, const Line* line) {
  OwnStream own;
  line->format();
  const std::string finished = text;
  for (auto _ : state) benchmark::DoNotOptimize(WriteStringNow(own.stream(), finished.c_str()));
}

void FilteredLog(benchmark::State& state) {
  SetLogVerbose(false);
  const char sendData[8] = {0x26, 0x00, 0x07, 0x01, 0x09, 0x00};
  for (auto _ : state) SystemLogPrint(kLogPlain, "sendData : %s", sendData);
}

void FormatLog(benchmark::State& state) {
  const char sendData[8] = {0x26, 0x00, 0x07, 0x01, 0x09, 0x00};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("sendData : %s", sendData));
    benchmark::ClobberMemory();
  }
}

void Register() {
  for (const Line& line : kLines) {
    benchmark::RegisterBenchmark((std::string("StreamPrintf/") + line.name).c_str(), PrintLine,
                                 &line);
    benchmark::RegisterBenchmark((std::string("vsnprintf/") + line.name).c_str(), FormatLine,
                                 &line);
    benchmark::RegisterBenchmark((std::string("WriteStringNow/") + line.name).c_str(), WriteLine,
                                 &line);
  }
  benchmark::RegisterBenchmark("SystemLogPrint/filtered", FilteredLog);
  benchmark::RegisterBenchmark("vsnprintf/filtered", FormatLog);
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  quorl::bench::Register();
  return quorl::bench::RunWithBaselines(argc, argv,
                                        {{"StreamPrintf/", "vsnprintf/"},
                                         {"StreamPrintf/", "WriteStringNow/"},
                                         {"SystemLogPrint/", "vsnprintf/"}});
}
