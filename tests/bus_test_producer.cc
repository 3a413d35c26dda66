// A producer process for the bus tests, well-behaved or hostile.
//
//   bus_test_producer good BUS TYPE ID [COUNT]
//       one stream of id ID in a region of TYPE; demo payloads (a counter,
//       then bytes derived from it) at about 2000 packets per second, COUNT
//       of them (0 or absent: until SIGTERM or SIGKILL). Prints "state=N"
//       (QUORL_PUBLISHED 1, QUORL_PENDING 0) whenever the registration
//       changes.
//   bus_test_producer hostile BUS KIND [ID]
//       registers a region with streams ID - 1 and ID (default 201; the
//       first is 77 for "scribble"), spoiled as KIND says (see Spoil), and
//       prints the
//       daemon's answer as "status=S text=...". Then waits for SIGTERM;
//       "scribble" first writes valid packets on stream 77, and on SIGUSR1
//       writes random bytes over its whole region, without end.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bus/bus_client.h"
#include "demo/demo_payload.h"
#include "quorl/producer.h"
#include "streams/format.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t scribble = 0;

void SleepMicros(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

void SetWord(uint8_t* base, size_t offset, int32_t v) { std::memcpy(base + offset, &v, 4); }

int Good(const std::string& bus, int32_t type, int32_t id, uint64_t count) {
  std::unique_ptr<quorl::Producer> p;
  int s = -1;
  quorl::Status made = quorl::Producer::Create(type, 1 << 20, &p);
  if (made.ok()) made = p->AddStream(id, 1 << 20, &s);
  if (!made.ok()) {
    std::fprintf(stderr, "bus_test_producer: %s\n", made.Message().c_str());
    return 1;
  }
  (void)p->Publish(bus);  // the state line says how it went
  int state = p->State();
  std::printf("state=%d\n", state);
  std::fflush(stdout);
  std::vector<uint8_t> packet(512);
  for (uint32_t c = 1; !stopRequested && (count == 0 || c <= count); ++c) {
    const size_t size = 16 + (c * 37) % 400;
    quorl::demo::FillBinary(packet.data(), size, c);
    (void)p->WriteNow(s, packet.data(), static_cast<int32_t>(size));  // never too large
    if (p->State() != state) {
      state = p->State();
      std::printf("state=%d\n", state);
      std::fflush(stdout);
    }
    SleepMicros(500);
  }
  return 0;
}

void Answer(int32_t status, const std::string& text) {
  std::printf("status=%d text=%s\n", status, text.c_str());
  std::fflush(stdout);
}

// A raw memfd of `size` bytes, type 3 in its header, sealed with `seals`,
// registered as `type`.
int RegisterRaw(const std::string& bus, size_t size, int seals, int32_t headerType, int32_t type,
                int32_t numStreams) {
  int fd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  pwrite(fd, &headerType, 4, 0);
  pwrite(fd, &numStreams, 4, 8 + quorl::layout::kSetNumStreamsOffset);
  if (seals != 0) fcntl(fd, F_ADD_SEALS, seals);
  std::string error;
  int sock = quorl::bus::Connect(bus, &error);
  quorl::bus::Reply reply;
  int passed = -1;
  if (sock < 0 ||
      !quorl::bus::Call(sock, {quorl::bus::kRegister, type}, fd, 2000, &reply, &passed, &error)) {
    Answer(-1, error);
    return 1;
  }
  Answer(reply.status, reply.text);
  while (!stopRequested) SleepMicros(10000);
  return 0;
}

// Lays out a valid region with two streams (ids 200, 201) holding a few
// packets, then spoils it before it is published.
void Spoil(const std::string& kind, uint8_t* payload, size_t bytes, std::mt19937& rng) {
  using namespace quorl::layout;
  const size_t r0 = RecordOffset(0), r1 = RecordOffset(1);
  if (kind == "garbage-set") {
    for (size_t i = 0; i + 4 <= kSetSize; i += 4) SetWord(payload, i, static_cast<int32_t>(rng()));
  } else if (kind == "streams-1000") {
    SetWord(payload, kSetNumStreamsOffset, 1000);
  } else if (kind == "slots-0") {
    SetWord(payload, r0 + kStreamNumSlotsOffset, 0);
  } else if (kind == "slots-300") {
    SetWord(payload, r0 + kStreamNumSlotsOffset, 300);
    SetWord(payload, r0 + kStreamNewestOffset, 299);
  } else if (kind == "outside") {
    SetWord(payload, r0 + kStreamDataStartOffset, -1000000);
    SetWord(payload, r0 + kStreamDataEndOffset, 1 << 30);
    for (int32_t k = 0; k < kMaxSlots; ++k) {
      SetWord(payload, r1 + SlotFieldOffset(k, kSlotOffsetOffset), static_cast<int32_t>(bytes) + k);
      SetWord(payload, r1 + SlotFieldOffset(k, kSlotSizeOffset), 1 << 20);
    }
    SetWord(payload, r1 + kStreamNewestOffset, 1 << 30);
  }
}

int Hostile(const std::string& bus, const std::string& kind, int32_t id) {
  if (kind == "unsealed") return RegisterRaw(bus, 1 << 20, 0, 3, 3, 0);
  if (kind == "wrongtype") return RegisterRaw(bus, 1 << 20, F_SEAL_SHRINK, 4, 3, 0);
  // A region too short for the records its header claims.
  if (kind == "short") return RegisterRaw(bus, 4096, F_SEAL_SHRINK | F_SEAL_GROW, 3, 3, 28);

  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  std::unique_ptr<quorl::Producer> p;
  int a = -1;
  int b = -1;
  if (!quorl::Producer::Create(3, 1 << 20, &p).ok() ||
      !p->AddStream(kind == "scribble" ? 77 : id - 1, 1 << 19, &a).ok() ||
      !p->AddStream(id, 1 << 19, &b).ok()) {
    return 1;
  }
  uint8_t packet[256];
  for (uint32_t c = 1; c <= 5; ++c) {
    quorl::demo::FillBinary(packet, sizeof packet, c);
    if (!p->WriteNow(a, packet, sizeof packet).ok() || !p->WriteNow(b, packet, sizeof packet).ok()) {
      return 1;
    }
  }
  // The test's own region: writing into it behind the library's back is
  // what a hostile producer does.
  uint8_t* payload = static_cast<uint8_t*>(const_cast<void*>(p->Payload()));
  Spoil(kind, payload, p->PayloadSize(), rng);
  const quorl::Status published = p->Publish(bus);
  Answer(published.ok() ? 0 : -1, published.Message());
  if (kind != "scribble") {
    while (!stopRequested) SleepMicros(10000);
    return 0;
  }
  // Valid packets until told, then garbage over every byte, header included.
  for (uint32_t c = 6; !stopRequested && !scribble; ++c) {
    quorl::demo::FillBinary(packet, sizeof packet, c);
    (void)p->WriteNow(a, packet, sizeof packet);  // fits: it did before
    SleepMicros(1000);
  }
  uint8_t* region = payload - quorl::layout::kRegionHeaderSize;
  const size_t size = p->PayloadSize() + quorl::layout::kRegionHeaderSize;
  while (!stopRequested) {
    for (size_t i = 0; i + 4 <= size; i += 4) SetWord(region, i, static_cast<int32_t>(rng()));
  }
  return 0;
}

void OnTerm(int) { stopRequested = 1; }
void OnUsr1(int) { scribble = 1; }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, OnTerm);
  signal(SIGUSR1, OnUsr1);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 4 && a[0] == "good") {
    return Good(a[1], std::stoi(a[2]), std::stoi(a[3]), a.size() > 4 ? std::stoull(a[4]) : 0);
  }
  if ((a.size() == 3 || a.size() == 4) && a[0] == "hostile") {
    return Hostile(a[1], a[2], a.size() == 4 ? std::stoi(a[3]) : 201);
  }
  std::fprintf(stderr,
               "usage: bus_test_producer good BUS TYPE ID [COUNT] | hostile BUS KIND [ID]\n");
  return 2;
}
