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

std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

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

std::unique_ptr<Producer> Producer::Create(int32_t type, uint32_t dataBytes, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t wanted = layout::kRegionHeaderSize + layout::kSetSize + uint64_t{dataBytes};
  const uint64_t size = (wanted + page - 1) / page * page;
  if (size > bus::kMaxRegionSize) {
    why = "a region of " + std::to_string(size) + " bytes is larger than the daemon takes (1 GiB)";
    return nullptr;
  }
  // Only the mapping made here writes the region from then on, and no seal
  // can be added or taken after (F_SEAL_SEAL).
  const SealedMemfd memfd = CreateSealedMemfd("quorl-producer", size, F_SEAL_SEAL);
  if (memfd.failed != nullptr) {
    why = Errno(memfd.failed);
    return nullptr;
  }
  const int fd = memfd.fd;
  uint8_t* base = static_cast<uint8_t*>(memfd.mapping);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(base + layout::kRegionTypeOffset))
      .store(type, std::memory_order_relaxed);
  uint8_t* payload = base + layout::kRegionHeaderSize;
  PacketStreamSet::At(payload)->Init(payload + layout::kSetSize, base + size);
  return std::unique_ptr<Producer>(new Producer(std::make_unique<Impl>(type, fd, base, size)));
}

int Producer::AddStream(int32_t id, int32_t dataBytes, int32_t slots, uint8_t kindFlag) {
  PacketStreamSet* set = impl_->Set();
  // Checked here rather than left to NewStream, which would print and hand
  // out a short stream: a library says no instead.
  if (impl_->published || set->NumStreams() >= layout::kMaxStreams || dataBytes < 0 || slots < 1 ||
      slots > layout::kMaxSlots || int64_t{set->DataEnd()} - set->NextFree() < dataBytes) {
    return -1;
  }
  const int index = set->NewStream(dataBytes, slots);
  if (index != impl_->numStreams) return -1;
  PacketStream* stream = set->GetStream(index);
  stream->SetId(id);
  stream->SetKindFlag(kindFlag);
  if (!impl_->writers[index].Attach(stream, impl_->base, impl_->size)) return -1;
  impl_->numStreams = index + 1;
  return index;
}

int Producer::Publish(const std::string& busPath, std::string* error) {
  impl_->published = true;
  return impl_->link.Publish(busPath, kPublishTimeoutMs, error);
}

int Producer::Describe(int stream, const std::string& name, const std::string& encoding,
                       const std::string& layout, const std::string& units, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  const PacketStream* s = stream >= 0 && stream < impl_->numStreams ? impl_->Set()->GetStream(stream)
                                                                     : nullptr;
  if (s == nullptr) {
    why = "no stream " + std::to_string(stream) + " (add it first)";
    return 0;
  }
  StreamDescription description;
  description.name = name;
  description.encoding = EncodingFromName(encoding);
  description.layout = layout;
  description.units = units;
  // Checked here, as the daemon checks it, so that a mistake is seen at
  // the call and not in a reply that comes later.
  if (DescriptionStatus valid = ValidateDescription(description); !valid.ok()) {
    why = valid.message;
    return 0;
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
    why = "the description is longer than a bus message (12288 bytes)";
    return 0;
  }
  message.resize(size);
  impl_->link.SetDescription(d.streamId, std::move(message));
  why.clear();
  return 1;
}

int Producer::Write(int stream, const void* data, int32_t size, uint32_t timestamp) {
  StreamWriter* s = impl_->Writer(stream);
  if (s == nullptr || size > QUORL_MAX_PACKET_SIZE) return 0;
  const int written = s->Write(data, size, timestamp);
  if (written == 1) impl_->AfterWrite(stream, producer::MonotonicMicros());
  return written;
}

int Producer::WriteNow(int stream, const void* data, int32_t size) {
  StreamWriter* s = impl_->Writer(stream);
  if (s == nullptr || size > QUORL_MAX_PACKET_SIZE) return 0;
  const uint64_t now = producer::MonotonicMicros();
  const int written = s->Write(data, size, producer::PacketMicros(now));
  if (written == 1) impl_->AfterWrite(stream, now);
  return written;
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
  WriteNow(stream, impl_->text, length);
  return n;
}

void Producer::SetWakeups(bool on) {
  impl_->wakeups = on;
  impl_->link.SetWakes(on);
}
void Producer::Service() { impl_->link.Service(producer::MonotonicMicros()); }
int Producer::State() const { return impl_->link.State(); }
const std::string& Producer::LastError() const { return impl_->link.Error(); }
int32_t Producer::Type() const { return impl_->type; }
int Producer::NumStreams() const { return impl_->numStreams; }
const void* Producer::Payload() const { return impl_->base + layout::kRegionHeaderSize; }
size_t Producer::PayloadSize() const { return impl_->size - layout::kRegionHeaderSize; }
uint32_t Producer::NowMicros() { return producer::PacketMicros(producer::MonotonicMicros()); }

}  // namespace quorl
