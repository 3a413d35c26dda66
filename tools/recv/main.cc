// quorl-recv: the host's receiver of the daemon's telemetry stream.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "host/recording.h"
#include "tools/common/cli.h"
#include "tools/recv/mcap_sink.h"
#include "tools/recv/nats_source.h"
#include "tools/recv/options.h"
#include "tools/recv/run.h"
#include "tools/recv/intake.h"
#include "tools/recv/sinks.h"

namespace {

// Wires up one run and turns its outcome into the exit status. Options choose the recording, the
// sink (wrapped by the MCAP sink if asked for) and the one source that drives it: NATS, live or
// replay. Afterwards the clock summary, Finish and the recorder's Close follow in that order, and
// a later failure replaces the status only while it is still kExitDone. The signal handler just
// sets a flag.
extern "C" void OnSignal(int) { quorl::recv::stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace quorl::recv;
  Options options;
  if (quorl::Status parsed = ParseOptions(argc, argv, &options); !parsed.ok()) {
    std::fprintf(stderr, "quorl-recv: %s (see quorl-recv --help)\n", parsed.Message().c_str());
    return kExitUsage;
  }
  if (options.printed) return kExitDone;
  quorl::cli::CatchStopSignals(OnSignal);
  // Static because stdout goes on using the buffer after main returns, until the process's final
  // flush.
  static char outBuffer[1 << 16];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

  const auto start = Clock::now();
  quorl::host::RecordingWriter recorder;
  if (!options.recordPath.empty()) {
    if (quorl::Status s = recorder.Open(options.recordPath, PeerName(options), WallMicros());
        !s.ok()) {
      std::fprintf(stderr, "quorl-recv: %s\n", s.Message().c_str());
      return kExitIo;
    }
  }
  std::unique_ptr<PacketSink> sink = MakeSink(options, stdout, isatty(STDOUT_FILENO) == 1, start);
  McapSink* mcap = nullptr;
  if (!options.mcapPath.empty()) {
    std::unique_ptr<McapSink> file;
    if (quorl::Status s = McapSink::Open(
            options.mcapPath, std::move(sink), {},
            [](const std::string& line) { std::fprintf(stderr, "quorl-recv: %s\n", line.c_str()); },
            &file);
        !s.ok()) {
      std::fprintf(stderr, "quorl-recv: %s\n", s.Message().c_str());
      return kExitIo;
    }
    // The raw pointer is taken before ownership moves into `sink`; it stays valid to the end of
    // main, where failure() is read.
    mcap = file.get();
    sink = std::move(file);
  }
  Intake session(options, sink.get(), recorder.isOpen() ? &recorder : nullptr,
                  [&options](const std::string& line) {
                    if (!options.quiet) std::fprintf(stderr, "quorl-recv: %s\n", line.c_str());
                  });
  RunContext context(options, &session, sink.get(), stdout, start);

  // A NATS URL wins over a replay path, and that source feeds the sink directly, without the
  // intake or the context.
  int status = !options.natsUrl.empty()     ? RunNats(options, sink.get(), stdout, start)
               : options.replayPath.empty() ? RunLive(&context)
                                             : RunReplay(&context);

  // Must come before Finish, while the sink can still take a line for its summary; one it declines
  // goes to stderr.
  if (const std::string clock = session.ClockSummary(); !clock.empty()) {
    if (!sink->AddSummaryLine(clock) && !options.quiet) {
      std::fprintf(stderr, "quorl-recv: %s\n", clock.c_str());
    }
  }
  sink->Finish(Clock::now());
  if (status == kExitDone) status = session.talk().status();
  std::fflush(stdout);
  // failure() has its final value only after Finish has joined the writer thread.
  if (mcap != nullptr && !mcap->failure().empty() && status == kExitDone) status = kExitIo;
  if (quorl::Status s = recorder.Close(); !s.ok()) {
    std::fprintf(stderr, "quorl-recv: %s\n", s.Message().c_str());
    if (status == kExitDone) status = kExitIo;
  }
  return status;
}
