// The producer's region: a memfd sealed against shrinking and growing (the
// daemon refuses any other, since a region that can shrink could fault it),
// mapped shared, its header type written at creation so that it is in place
// long before the region is published. Only this process writes it: the
// memfd has mode 0600 and, once the library holds its writable mapping, is
// sealed against every further write (F_SEAL_FUTURE_WRITE), so the read-only
// descriptor a reader gets cannot be reopened writable. Each stream is
// written through a StreamWriter, which keeps its ring's positions in the
// library's own memory: a scribbled record cannot steer a write.
#include "quorl/producer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bus/protocol.h"
#include "net/wire_format.h"
#include "os/memfd.h"
#include "producer/bus_link.h"
#include "producer/clock.h"
#include "streams/format.h"
#include "streams/stream_description.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"

namespace quorl {

namespace {

// The public constant is the wire's limit: a larger packet would never leave.
static_assert(QUORL_MAX_PACKET_SIZE == wire::kMaxPacketSize);

constexpr int kPublishTimeoutMs = 2000;
constexpr int kTextBufferSize = 2048;
// A stream idle this long has its next packet announced with a wake-up, and
// wake-ups are at least this far apart.
constexpr uint64_t kIdleMicros = 50;
constexpr uint64_t kWakeGapMicros = 50;

// The writes' refusals can come at a packet's rate, so they are fixed
// descriptions: refusing allocates nothing.
const Status::Fixed kNoSuchStream{Status::Code::kNotFound, "no such stream"};
const Status::Fixed kAboveMaxPacket{Status::Code::kInvalidArgument,
                                    "a packet larger than 102400 bytes"};
const Status::Fixed kDoesNotFit{Status::Code::kInvalidArgument,
                                "a packet of a negative size or larger than the stream's data area"};

}  // namespace

struct Producer::Impl {
  Impl(int32_t t, int f, uint8_t* b, size_t s) : type(t), fd(f), base(b), size(s), link(t, f) {}
  ~Impl() {
    munmap(base, size);
    close(fd);
  }

  PacketStreamSet* Set() const { return PacketStreamSet::At(base + layout::kRegionHeaderSize); }
  StreamWriter* Writer(int index) {
    return index >= 0 && index < numStreams ? &writers[index] : nullptr;
  }
  void AfterWrite(int stream, uint64_t now);

  const int32_t type;
  const int fd;
  uint8_t* const base;
  const size_t size;
  producer::BusLink link;
  bool published = false;
  bool wakeups = true;
  uint64_t lastWake = 0;
  uint64_t lastWrite[layout::kMaxStreams] = {};
  int numStreams = 0;
  StreamWriter writers[layout::kMaxStreams];
  char text[kTextBufferSize];
};

void Producer::Impl::AfterWrite(int stream, uint64_t now) {
  link.Service(now);
  if (wakeups && link.Registered() && now - lastWrite[stream] >= kIdleMicros &&
      now - lastWake >= kWakeGapMicros) {
    link.Wake();
    lastWake = now;
  }
  lastWrite[stream] = now;
}

Producer::Producer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Producer::~Producer() = default;

Status Producer::Create(int32_t type, uint32_t dataBytes, std::unique_ptr<Producer>* producer) {
  producer->reset();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t wanted = layout::kRegionHeaderSize + layout::kSetSize + uint64_t{dataBytes};
  const uint64_t size = (wanted + page - 1) / page * page;
  if (size > bus::kMaxRegionSize) {
    return Status::InvalidArgument("a region of " + std::to_string(size) +
                                   " bytes is larger than the daemon takes (1 GiB)");
  }
  // Only the mapping made here writes the region from then on, and no seal
  // can be added or taken after (F_SEAL_SEAL).
  const SealedMemfd memfd = CreateSealedMemfd("quorl-producer", size, F_SEAL_SEAL);
  if (memfd.failed != nullptr) return Status::FromErrno(memfd.failed);
  const int fd = memfd.fd;
  uint8_t* base = static_cast<uint8_t*>(memfd.mapping);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(base + layout::kRegionTypeOffset))
      .store(type, std::memory_order_relaxed);
  uint8_t* payload = base + layout::kRegionHeaderSize;
  PacketStreamSet::At(payload)->Init(payload + layout::kSetSize, base + size);
  producer->reset(new Producer(std::make_unique<Impl>(type, fd, base, size)));
  return Status::Ok();
}

Status Producer::AddStream(int32_t id, int32_t dataBytes, int* stream, int32_t slots,
                           uint8_t kindFlag) {
  *stream = -1;
  PacketStreamSet* set = impl_->Set();
  // Checked here rather than left to NewStream, which would print and hand
  // out a short stream: a library says no instead.
  if (impl_->published) {
    return Status::FailedPrecondition("a stream added after Publish (the daemon has the set)");
  }
  if (set->NumStreams() >= layout::kMaxStreams) {
    return Status::InvalidArgument("a region holds at most 28 streams");
  }
  if (slots < 1 || slots > layout::kMaxSlots) {
    return Status::InvalidArgument(std::to_string(slots) + " slots (1 to 256)");
  }
  if (dataBytes < 0 || int64_t{set->DataEnd()} - set->NextFree() < dataBytes) {
    return Status::InvalidArgument(
        std::to_string(dataBytes) + " data bytes",
        std::to_string(int64_t{set->DataEnd()} - set->NextFree()) + " are left in the region");
  }
  const int index = set->NewStream(dataBytes, slots);
  if (index != impl_->numStreams) return Status::InvalidArgument("the region has no room left");
  PacketStream* s = set->GetStream(index);
  s->SetId(id);
  s->SetKindFlag(kindFlag);
  if (!impl_->writers[index].Attach(s, impl_->base, impl_->size)) {
    return Status::InvalidArgument("the new stream's ring lies outside the region");
  }
  impl_->numStreams = index + 1;
  *stream = index;
  return Status::Ok();
}

Status Producer::Publish(const std::string& busPath) {
  impl_->published = true;
  std::string why;
  switch (impl_->link.Publish(busPath, kPublishTimeoutMs, &why)) {
    case QUORL_PUBLISHED: return Status::Ok();
    case QUORL_PENDING: return Status::Unavailable(why);
    default: return Status::Refused(why);
  }
}

Status Producer::Describe(int stream, const std::string& name, const std::string& encoding,
                          const std::string& layout, const std::string& units) {
  const PacketStream* s = stream >= 0 && stream < impl_->numStreams ? impl_->Set()->GetStream(stream)
                                                                     : nullptr;
  if (s == nullptr) return Status::NotFound("no stream " + std::to_string(stream) + " (add it first)");
  StreamDescription description;
  description.name = name;
  description.encoding = EncodingFromName(encoding);
  description.layout = layout;
  description.units = units;
  // Checked here, as the daemon checks it, so that a mistake is seen at
  // the call and not in a reply that comes later.
  if (DescriptionStatus valid = ValidateDescription(description); !valid.ok()) {
    return Status::InvalidArgument(valid.message);
  }
  bus::Description d;
  d.streamId = s->Id();
  d.name = name;
  d.encoding = encoding;
  d.layout = layout;
  d.units = units;
  std::vector<uint8_t> message(bus::kMaxDescribeSize);
  const size_t size = bus::EncodeDescribe(d, message.data());
  if (size == 0) {
    return Status::InvalidArgument("the description is longer than a bus message (12288 bytes)");
  }
  message.resize(size);
  impl_->link.SetDescription(d.streamId, std::move(message));
  return Status::Ok();
}

Status Producer::Write(int stream, const void* data, int32_t size, uint32_t timestamp) {
  StreamWriter* s = impl_->Writer(stream);
  if (s == nullptr) return Status(kNoSuchStream);
  if (size > QUORL_MAX_PACKET_SIZE) return Status(kAboveMaxPacket);
  if (s->Write(data, size, timestamp) != 1) return Status(kDoesNotFit);
  impl_->AfterWrite(stream, producer::MonotonicMicros());
  return Status::Ok();
}

Status Producer::WriteNow(int stream, const void* data, int32_t size) {
  StreamWriter* s = impl_->Writer(stream);
  if (s == nullptr) return Status(kNoSuchStream);
  if (size > QUORL_MAX_PACKET_SIZE) return Status(kAboveMaxPacket);
  const uint64_t now = producer::MonotonicMicros();
  if (s->Write(data, size, producer::PacketMicros(now)) != 1) return Status(kDoesNotFit);
  impl_->AfterWrite(stream, now);
  return Status::Ok();
}

int Producer::Printf(int stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = VPrintf(stream, format, args);
  va_end(args);
  return n;
}

int Producer::VPrintf(int stream, const char* format, va_list args) {
  const int n = std::vsnprintf(impl_->text, sizeof impl_->text, format, args);
  if (n < 0) return n;
  const int32_t length = n < kTextBufferSize ? n : kTextBufferSize - 1;
  (void)WriteNow(stream, impl_->text, length);
  return n;
}

void Producer::SetWakeups(bool on) {
  impl_->wakeups = on;
  impl_->link.SetWakes(on);
}
void Producer::Service() { impl_->link.Service(producer::MonotonicMicros()); }
int Producer::State() const { return impl_->link.State(); }
Status Producer::LastStatus() const {
  const std::string& why = impl_->link.Error();
  if (why.empty()) return Status::Ok();
  return impl_->link.State() == QUORL_PENDING ? Status::Unavailable(why) : Status::Refused(why);
}
int32_t Producer::Type() const { return impl_->type; }
int Producer::NumStreams() const { return impl_->numStreams; }
const void* Producer::Payload() const { return impl_->base + layout::kRegionHeaderSize; }
size_t Producer::PayloadSize() const { return impl_->size - layout::kRegionHeaderSize; }
uint32_t Producer::NowMicros() { return producer::PacketMicros(producer::MonotonicMicros()); }

}  // namespace quorl
