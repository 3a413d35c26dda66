// The output pump: one bounded run drains the multiplexer into blocks.
#include <cstdio>

#include "config/settings.h"
#include "core/quorl.h"
#include "platform/kernel.h"
#include "streams/text_output.h"

namespace quorl {

namespace {
constexpr uint32_t kBudgetAfterChange = 1000000;
constexpr uint32_t kBudget = 5000000;
constexpr uint32_t kPacketsPerReading = 8;
// How long the status lines of runs that ended on a full block may wait to be
// written.
constexpr uint32_t kLineDelayMicros = 1000;

// A run's status lines: framing a packet writes four of them, which cost
// more than the packet's own copy, and the own stream holds only the last
// 256 lines anyway. So the own stream's writer gathers them while the run
// lasts (StreamWriter::SetGathering) and writes them when the run drained
// what there was, or once the first of them waited kLineDelayMicros: at
// full load that writes the last 256 lines a millisecond and numbers the
// rest as lost, instead of writing all of them. Lines outside the pump are
// written at once, after whatever was gathered, so their order stays.
class RunLines {
 public:
  explicit RunLines(StreamWriter* writer) : writer_(writer) {
    if (writer_ != nullptr) writer_->SetGathering(true);
  }
  ~RunLines() {
    if (writer_ == nullptr) return;
    writer_->SetGathering(false);
    if (writer_->Gathered() == 0) return;
    if (drained_ || (ended_ ? end_ : NowMicros()) - writer_->FirstGatheredStamp() >= kLineDelayMicros) {
      writer_->FlushGathered();
    }
  }
  RunLines(const RunLines&) = delete;
  RunLines& operator=(const RunLines&) = delete;
  // The run ends without waiting for a send: everything goes out now.
  void Drained() { drained_ = true; }
  // The run ends to wait for a send, at `now`, a reading just taken.
  void EndAt(uint32_t now) {
    ended_ = true;
    end_ = now;
  }

 private:
  StreamWriter* writer_;
  bool drained_ = false;
  bool ended_ = false;
  uint32_t end_ = 0;
};
}  // namespace

bool Quorl::PumpHasBuffers() {
  if (packetBuffer == nullptr && framer.HasBuffer()) {
    void* block = nullptr;
    if (AllocateMemoryBlock(kPacketBufferSize, &block) == 0 && block != nullptr) {
      packetBuffer = static_cast<uint8_t*>(block);
      info.data = packetBuffer;
      info.kind = 0;
    }
  }
  if (packetBuffer != nullptr && framer.HasBuffer()) return true;
  if (!reportedNoBuffers_) {
    // Said once: without a block or packet buffer there is nowhere to copy a
    // packet to, so the pump takes none.
    reportedNoBuffers_ = true;
    std::printf("Quorl: no %s buffer, output stays off\n", framer.HasBuffer() ? "packet" : "net");
    std::fflush(stdout);
  }
  return false;
}

void Quorl::ProcessBuffer() {
  bool tookPacket = false;
  RunLines lines(ownStream);
  // Regions whose producers went away leave once their last packets are out.
  if (exchange.Retiring() != 0) exchange.ReleaseRetired(NowMicros());
  if (OutputOn != 0) {
    // A run that ends waiting for a send (at full load, every run: one per
    // block) reads the clock at its start and once for its end: the
    // packet's profile scope, the run's and the status lines' delay all
    // take that reading.
    const uint32_t runStart = NowMicros();
    ProfileScope outer(pumpProfile, runStart);
    bool busy;
    {
      StampHold stamp(runStart);  // the lines of a kept block offered again
      busy = framer.SendBuffers() == 1;
    }
    if (busy) {
      const uint32_t now = NowMicros();
      outer.EndAt(now);
      lines.EndAt(now);
      return;
    }
    if (PumpHasBuffers()) {
      changedThisRun = regionsChanged;
      regionsChanged = false;
      // SendBuffers returned 0, so it offered no block: it only copied
      // queued chunks, and the run's first reading is still fresh.
      uint32_t loopStart = runStart;
      uint32_t budget = changedThisRun ? kBudgetAfterChange : kBudget;
      uint32_t lastReading = loopStart;
      const bool timeEach = streamOutputSettings.dump_profile;
      uint32_t untimed = 0;  // packets since the clock was last read
      // Writing meta records may take a while: the first packet's stamp is read anew then.
      if (connected && meta.Service(loopStart)) lastReading = NowMicros();
      for (;;) {
        // The meta stream's records go first: a host learns of a stream
        // before its packets, and of a loss as soon as it is counted.
        // A batched packet is framed from the multiplexer's own re-checked
        // copy; that stays intact until the multiplexer is next asked, which
        // happens only once the framer has copied every queued chunk.
        info.data = packetBuffer;
        if (!meta.Next(info, kPacketBufferSize) &&
            !mux->TakeNextPacket(info, kPacketBufferSize, packetBuffer)) {
          break;
        }
        tookPacket = true;
        // Unless profiling is on, the scope starts at the reading that ended
        // the previous packet (or began the loop), taken just before the
        // multiplexer was asked: one clock reading per packet in all.
        ProfileScope inner(packetProfile, lastReading);
        bool full;
        {
          // The packet's status lines are written within a fraction of a
          // microsecond of the scope's start, and carry that reading.
          StampHold stamp(inner.Start());
          full = framer.ProcessPacket(info) == 1;
        }
        if (full) {
          const uint32_t now = NowMicros();
          inner.EndAt(now);
          outer.EndAt(now);
          lines.EndAt(now);
          return;
        }
        // That one reading is the budget's, the end of the packet's profile
        // event and the next one's start; an elapsed time equal to the
        // budget still allows the next packet. Unless profiling times every
        // packet, the clock is read once per kPacketsPerReading packets: a
        // few of them take a microsecond or two, which is all the status
        // lines' stamps and the budget can be late by.
        uint32_t now = lastReading;
        if (timeEach || ++untimed == kPacketsPerReading) {
          now = NowMicros();
          untimed = 0;
        }
        inner.EndAt(now);
        lastReading = now;
        if (now - loopStart > budget) break;
      }
    }
  }
  if (framer.Flush() != 1) ArmTimer(PollAfter(!tookPacket));
  lines.Drained();
}

uint32_t Quorl::PollAfter(bool emptyRun) const {
  if (!emptyRun) return kPollMicros;
  const int32_t setting = streamOutputSettings.idle_poll_us;
  if (setting > 0) return static_cast<uint32_t>(setting);
  if (setting == 0 && exchange.Retiring() == 0 && registry_->AllWake(RegionExchange::kDrainedTypes)) {
    return kSafetyPollMicros;
  }
  return kPollMicros;
}

void Quorl::ResumeOutput() {
  if (!connected) return;
  timerPending = false;
  ProcessBuffer();
}

void Quorl::ArmTimer(uint32_t delayMicros) {
  const uint32_t due = NowMicros() + delayMicros;
  // A pending timer that expires no later serves; one due later does not,
  // and stays on its way (its run finds the pump already served).
  if (timerPending && static_cast<int32_t>(due - timerDue) >= 0) return;
  timerPending = true;
  timerDue = due;
  TimerDescription desc;
  desc.words[1] = delayMicros;
  uint32_t eventId = 0;
  int32_t status = RequestTimerMessage(desc, oid(), kTimerSelector, &eventId);
  if (status != 0) {
    std::printf("error :%d:\n", static_cast<int>(status));
    std::fflush(stdout);
  }
}

}  // namespace quorl
