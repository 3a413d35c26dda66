// Decoding a recording as if its bytes arrived live.
#include <poll.h>

#include <algorithm>

#include "host/recording.h"
#include "tools/recv/run.h"

namespace quorl::recv {

namespace {

// Paces packets by their timestamps: a packet is let through when as much
// (real time × speed) has passed since the connection's first packet as its
// timestamp is past that packet's. Timestamps wrap every 2^32 µs, and
// packets of different streams may arrive older than one before them; an
// older packet goes at once and does not move the clock back.
class Pacer {
 public:
  Pacer(RunContext* context, double speed) : context_(context), speed_(speed) {}

  void Restart() { started_ = false; }

  // False when the run ends while waiting.
  bool Wait(uint32_t timestamp) {
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      newest_ = timestamp;
      aheadMicros_ = 0;
      origin_ = now;
      return true;
    }
    const uint32_t forward = timestamp - newest_;
    if (forward < 0x80000000u) {
      aheadMicros_ += forward;
      newest_ = timestamp;
    }
    const auto due = origin_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::micro>(
                                       static_cast<double>(aheadMicros_) / speed_));
    for (auto t = Clock::now(); t < due; t = Clock::now()) {
      if (context_->Stopping(t)) return false;
      context_->MaybeTick(t);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - t).count();
      poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left + 1, context_->WaitMillis(t))));
    }
    return true;
  }

 private:
  RunContext* context_;
  double speed_;
  bool started_ = false;
  uint32_t newest_ = 0;
  uint64_t aheadMicros_ = 0;
  Clock::time_point origin_;
};

}  // namespace

int RunReplay(RunContext* context) {
  const Options& o = context->options();
  host::RecordingReader reader;
  if (Status opened = reader.Open(o.replayPath); !opened.ok()) {
    context->Error(opened.Message());
    return kExitIo;
  }
  Pacer pacer(context, o.speed);
  if (o.speed > 0) {
    context->session().SetBeforePacket(
        [&pacer](const host::Packet& p) { return pacer.Wait(p.timestamp); });
  }
  bool any = false;
  auto noteCut = [&] {
    if (any && context->session().InsideRecord()) {
      context->Status("connection " + std::to_string(context->session().connections()) +
                      " of the recording ends inside a packet record");
    }
  };
  for (;;) {
    const auto now = Clock::now();
    if (context->Stopping(now)) return kExitDone;
    context->MaybeTick(now);
    host::RecordingReader::Entry entry;
    if (Status read = reader.Next(&entry); !read.ok()) {
      context->Error(read.Message());
      return kExitIo;
    }
    int status = -1;
    switch (entry.kind) {
      case host::RecordingReader::Entry::Kind::kEnd:
        noteCut();
        return kExitDone;
      case host::RecordingReader::Entry::Kind::kConnection:
        noteCut();
        any = true;
        pacer.Restart();
        status = context->Settle(context->session().BeginConnection(reader.source(), entry.micros));
        break;
      case host::RecordingReader::Entry::Kind::kData:
        status = context->Settle(context->session().Feed(entry.data, entry.size));
        break;
    }
    if (status >= 0) return status;
  }
}

}  // namespace quorl::recv
