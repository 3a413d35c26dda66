/*
 * Keeps what a run loop such as RunReplay needs between packets: when to stop, how long to sleep,
 * the tick about once a second, and how a decoding result becomes an exit status. The loop asks
 * Stopping, calls MaybeTick, and passes each Intake result to Settle, where -1 means go on and any
 * other value ends the run. Messages go to stderr, apart from the output in out_.
 */
#include "tools/recv/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorl::recv {

volatile std::sig_atomic_t stopRequested = 0;

RunContext::RunContext(const Options& options, Intake* session, PacketSink* sink, std::FILE* out,
                       Clock::time_point start)
    : options_(options),
      session_(session),
      sink_(sink),
      out_(out),
      deadline_(options.duration > 0
                    ? start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.duration))
                    : Clock::time_point::max()),
      nextTick_(start + std::chrono::seconds(1)) {}

bool RunContext::Stopping(Clock::time_point now) const {
  return stopRequested != 0 || now >= deadline_ || sink_->Done();
}

int RunContext::WaitMillis(Clock::time_point now) const {
  const auto until = std::min(deadline_, nextTick_);
  // The cast cuts off fractions, so 0.4 ms left would give 0 and a busy loop; adding 1 sleeps just
  // past the deadline instead.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 1, 1000));
}

void RunContext::MaybeTick(Clock::time_point now) {
  if (now < nextTick_) return;
  sink_->Tick(now);
  std::fflush(out_);
  // Counted from now, so a late tick is not followed by a burst of missed ones.
  nextTick_ = now + std::chrono::seconds(1);
}

void RunContext::Status(const std::string& line) const {
  if (!options_.quiet) std::fprintf(stderr, "quorl-recv: %s\n", line.c_str());
}

void RunContext::Error(const std::string& line) const {
  std::fprintf(stderr, "quorl-recv: %s\n", line.c_str());
}

int RunContext::Settle(Intake::Result result) {
  // A reader that went away (`quorl-recv --jsonl | head`) ends the run
  // quietly; any other output failure is an error.
  if (std::fflush(out_) != 0 || std::ferror(out_)) {
    if (errno == EPIPE) return kExitDone;
    Error(std::string("writing the output failed: ") + std::strerror(errno));
    return kExitIo;
  }
  switch (result) {
    case Intake::Result::kGo:
      return -1;
    case Intake::Result::kDone:
      return kExitDone;
    case Intake::Result::kWireError:
      Error("wire format error on connection " + std::to_string(session_->connections()) + ": " +
            session_->wireError().Message());
      return kExitWireFormat;
    case Intake::Result::kFailed:
      Error(session_->failure());
      return kExitIo;
  }
  return kExitIo;
}

}  // namespace quorl::recv
