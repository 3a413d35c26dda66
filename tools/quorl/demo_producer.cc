/*
 * Runs synthetic packet streams from inside the daemon's own process. OnStart lays out one shared
 * region, a stream set followed by its rings, attaches a writer to each stream and publishes the
 * region through the registry, or through the subject when there is none. From then on a timer
 * message runs OnTimer, which writes the packets due by the clock, calls the wake function and
 * arms the next timer. Specs, writers and counters are matched by index, so they must keep the
 * same order.
 */
#include "tools/quorl/demo_producer.h"

#include <unistd.h>

#include <cstdio>

#include "demo/demo_payload.h"
#include "platform/kernel.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "streams/text_output.h"

namespace quorl {

namespace {
// Must equal the Timer row's number in kEntryTable, since the kernel finds the handler by it.
constexpr Selector kDemoTimerSelector = 5;
constexpr uint32_t kTickMicros = 1000;
}  // namespace

DemoProducer::DemoProducer(int32_t regionType, std::vector<DemoStream> streams,
                           RegionRegistry* registry)
    : type_(regionType), specs_(std::move(streams)), registry_(registry) {
  if (registry_ != nullptr) owner_ = registry_->NewOwner();
  serviceName_ = "DemoProducer" + std::to_string(type_) + ".RegisterRegion.SMMSharedMemRegion.S";
  // One buffer serves every binary stream, so it takes the largest packet size. The text stream's
  // size of 0 is covered by the floor of 64.
  size_t largest = 64;
  for (const DemoStream& s : specs_) largest = std::max<size_t>(largest, s.packetSize);
  scratch_.resize(largest);
}

DemoProducer::~DemoProducer() {
  // The body runs before the members are destroyed, so the registry drops this owner while region_
  // still exists.
  if (registry_ != nullptr) registry_->RemoveOwner(owner_);
}

namespace {

// A binary demo payload: its counter, then bytes derived from it
// (demo_payload.h), described as such.
StreamDescription Binary(const char* name, int32_t size) {
  // The counter takes 4 bytes, so a 32-byte packet is described with fill[28]; the size must be
  // above 4.
  return {name, Encoding::kStruct, "u32 counter; u8 fill[" + std::to_string(size - 4) + "]", ""};
}

DemoStream Samples() {
  DemoStream s{11, 32, 500, 32768};
  s.description = Binary("demo/samples", s.packetSize);
  return s;
}

}  // namespace

std::vector<std::unique_ptr<DemoProducer>> DemoProducer::MakeDefaultSet(RegionRegistry* registry) {
  std::vector<std::unique_ptr<DemoProducer>> set;
  // A text log and small fast samples.
  DemoStream log{demo::kDemoTextStreamId, 0, 20, 16384};
  log.description = {"demo/log", Encoding::kText, "", ""};
  set.push_back(
      std::make_unique<DemoProducer>(3, std::vector<DemoStream>{log, Samples()}, registry));
  // Mid-size records at two rates, one reported as kind 2.
  DemoStream records{20, 128, 200, 65536};
  records.description = Binary("demo/records", records.packetSize);
  DemoStream flags{21, 16, 1000, 32768, 1};
  flags.description = Binary("demo/flags", flags.packetSize);
  set.push_back(
      std::make_unique<DemoProducer>(4, std::vector<DemoStream>{records, flags}, registry));
  // Large frames at 30 Hz.
  DemoStream frames{30, 16000, 30, 262144};
  // A ring of 262144 bytes has room for at most 16 frames of 16000, about half a second at 30 Hz.
  frames.description = Binary("demo/frames", frames.packetSize);
  set.push_back(std::make_unique<DemoProducer>(6, std::vector<DemoStream>{frames}, registry));
  return set;
}

int32_t DemoProducer::OnInit(const OSystemEvent&) {
  subject_ = std::make_unique<OSubject>();
  // Entries 6 and 4 are the Ready and Control rows of kEntryTable; the numbers must change
  // together.
  subject_->SetReadyEntry(EntryAddress{oid(), 6});
  RegisterServiceEntry(EntryAddress{oid(), 4}, serviceName_.c_str());
  return kStatusOk;
}

int32_t DemoProducer::OnStart(const OSystemEvent&) {
  // The region must hold the set and every ring: for type 3 that is kSetSize + 16384 + 32768
  // bytes.
  uint32_t payload = layout::kSetSize;
  for (const DemoStream& s : specs_) payload += s.dataSize;
  region_.Create(payload);
  if (!region_.IsValid()) {
    std::printf("demo producer %d: no region\n", type_);
    return kStatusFail;
  }
  uint8_t* base = static_cast<uint8_t*>(region_.GetBase());
  PacketStreamSet* set = PacketStreamSet::At(base);
  set->Init(base + layout::kSetSize, base + payload);
  streams_.clear();
  streams_.reserve(specs_.size());
  for (const DemoStream& s : specs_) {
    PacketStream* stream = set->GetStream(set->NewStream(s.dataSize, 256));
    StreamWriter writer;
    // A failure here leaves running_ false and no timer armed, so nothing is written to a
    // half-built region.
    if (!writer.Attach(stream, base, region_.GetSize())) {
      std::printf("demo producer %d: no stream %d\n", type_, s.id);
      return kStatusFail;
    }
    stream->SetId(s.id);
    stream->SetKindFlag(s.kindFlag);
    streams_.push_back(std::move(writer));
    counters_.push_back(0);
  }
  region_.SetType(type_);
  if (registry_ != nullptr) {
    // Tells the registry whether this owner wakes the pump before the region is added, which is
    // why SetWake must come before Start.
    registry_->SetWakes(owner_, static_cast<bool>(wake_));
    std::string why;
    registry_->SetOwnerInfo(owner_, {static_cast<int64_t>(getpid()), "quorl-demo"});
    if (registry_->Add(region_.GetRCRegion(), type_, owner_, &why) != RegionAdd::kAdded) {
      std::printf("demo producer %d: region refused: %s\n", type_, why.c_str());
    }
    for (const DemoStream& s : specs_) {
      if (s.description.name.empty()) continue;
      registry_->Describe(region_.GetRCRegion(), s.id, s.description);
    }
  } else {
    subject_->SetData(region_.GetRCRegion());
    subject_->NotifyAll();
  }
  // Starting from the present clock makes the first tick count only the time since Start.
  lastMicros_ = NowMicros();
  running_ = true;
  Arm();
  return kStatusOk;
}

int32_t DemoProducer::OnStop(const OSystemEvent&) {
  // A timer message may still be pending; OnTimer then returns before Arm, which ends the chain.
  running_ = false;
  return kStatusOk;
}

int32_t DemoProducer::OnDestroy(const OSystemEvent&) { return kStatusOk; }

void DemoProducer::Arm() {
  TimerDescription desc;
  desc.words[1] = kTickMicros;
  uint32_t id;
  RequestTimerMessage(desc, oid(), kDemoTimerSelector, &id);
}

void DemoProducer::OnTimer() {
  if (!running_) return;
  // The clock wraps every 2^32 µs; the sum of differences does not.
  uint32_t now = NowMicros();
  // The subtraction is done in 32 bits and then added to a 64-bit sum: from 4294967000 to 704
  // gives 1000 µs. It holds while ticks are less than 2^32 µs (about 71 minutes) apart.
  elapsed_ += now - lastMicros_;
  lastMicros_ = now;
  uint64_t elapsed = elapsed_;
  bool wrote = false;
  for (size_t i = 0; i < streams_.size(); ++i) {
    const DemoStream& s = specs_[i];
    // Catch up to the packets due by now, a bounded number per tick.
    uint64_t due = elapsed * s.hz / 1000000;
    // Due is a total since Start, not a number per tick, so late ticks lose no packets: at 30 Hz,
    // 100000 µs makes 3 due. After a one-second stall at 1000 Hz the backlog drains in about 16
    // ticks of 64.
    for (int n = 0; counters_[i] < due && n < 64; ++n) {
      wrote = true;
      uint32_t c = ++counters_[i];
      if (s.id == demo::kDemoTextStreamId) {
        char line[96];
        // The longest line is under 60 characters, so it is never cut and len is the exact byte
        // count without the terminating null.
        int len = std::snprintf(line, sizeof line, "log %u: demo heartbeat, %u ms since start\n", c,
                                static_cast<unsigned>(elapsed / 1000));
        streams_[i].Write(reinterpret_cast<const uint8_t*>(line), len, NowMicros());
      } else {
        demo::FillBinary(scratch_.data(), s.packetSize, c);
        streams_[i].Write(scratch_.data(), s.packetSize, NowMicros());
      }
    }
  }
  // One wake after all streams are written covers the whole tick.
  if (wrote && wake_) wake_();
  Arm();
}

// Static functions with the signature the entry table needs, nested so that they reach private
// members. The cast in Self holds because the table is used with DemoProducer objects.
struct DemoProducer::Entries {
  static DemoProducer* Self(OObject* o) { return static_cast<DemoProducer*>(o); }
  static void Control(OObject* o, const Message& m) {
    Self(o)->subject_->ControlHandler(m, 0);
    EndOfEntry();
  }
  static void Timer(OObject* o, const Message&) {
    Self(o)->OnTimer();
    EndOfContinuation(0, 0);
  }
  static void Ready(OObject* o, const Message& m) {
    Self(o)->subject_->ReadyHandler(m);
    EndOfEntry();
  }
};

const EntryTableRow DemoProducer::kEntryTable[] = {
    {0, &LifecycleEntries::Init}, {1, &LifecycleEntries::Start},
    {2, &LifecycleEntries::Stop}, {3, &LifecycleEntries::Destroy},
    {4, &Entries::Control},       {5, &Entries::Timer},
    {6, &Entries::Ready},         {kEndOfEntryTable, nullptr},
};

}  // namespace quorl
