// The C++ side of bench/python_bench.py: the same work the Python package
// does, done by a C++ program through the same libraries, so that the two
// figures come from the same run.
//
//   python_bench_peer make FILE PACKETS   a recording of PACKETS 64-byte packets of a
//                                          struct stream ("bench/imu", layout below)
//   python_bench_peer decode FILE         decodes it through the host's C interface,
//                                          polling in bulk, with and without fields
//   python_bench_peer write BUS SIZE N    a producer publishes to BUS and writes N
//                                          packets of SIZE bytes
//
// Each prints one line of key=value pairs.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/quorl_host.h"
#include "host/test_encoder.h"
#include "net/meta_format.h"
#include "quorl/producer.h"

namespace {

constexpr const char* kLayout = "u32 seq; f32 v[15]";  // 64 bytes
constexpr uint8_t kWire = 77;

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

quorl::host::testing::TestPacket Meta(std::vector<uint8_t> buf, size_t n) {
  buf.resize(n);
  return {quorl::meta::kStreamId, 0, buf};
}

int Make(const char* path, long packets) {
  char err[256];
  quorl_host_recorder* w = quorl_host_recorder_create(path, "bench:0", 0, err, sizeof err);
  if (w == nullptr || quorl_host_recorder_begin(w, 1) != QUORL_HOST_OK) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  using quorl::host::testing::TestPacket;
  const quorl::meta::CatalogEntry entry{kWire, kWire, 3, 1, "bench", "bench/imu", "struct", kLayout,
                                        ""};
  std::vector<uint8_t> buf(4096);
  std::vector<TestPacket> chunk = {
      Meta(buf, quorl::meta::EncodeCatalog(1, 0, 1, &entry, 1, buf.data(), buf.size())),
      Meta(buf, quorl::meta::EncodeClock(1000, 1'700'000'000'000'000'000, buf.data(), buf.size()))};
  uint8_t payload[64] = {};
  for (long i = 0; i < packets; ++i) {
    const uint32_t seq = static_cast<uint32_t>(i);
    std::memcpy(payload, &seq, 4);
    for (int k = 0; k < 15; ++k) {
      const float v = static_cast<float>(i % 1000) * 0.25f + static_cast<float>(k);
      std::memcpy(payload + 4 + 4 * k, &v, 4);
    }
    chunk.push_back({kWire, static_cast<uint32_t>(1000 + i), {payload, payload + 64}});
    if (chunk.size() == 4096 || i + 1 == packets) {
      // Blocks end at every chunk: the daemon, too, flushes blocks whenever
      // it runs out of packets.
      const std::vector<uint8_t> bytes =
          quorl::host::testing::Blocks(quorl::host::testing::Records(chunk), 1);
      if (quorl_host_recorder_write(w, bytes.data(), bytes.size()) != QUORL_HOST_OK) {
        std::fprintf(stderr, "%s\n", quorl_host_recorder_error(w));
        return 1;
      }
      chunk.clear();
    }
  }
  return quorl_host_recorder_close(w, err, sizeof err) == QUORL_HOST_OK ? 0 : 1;
}

// Packets per second through recording_next + poll, with `flags`.
double Decode(const char* path, int flags, long* count) {
  char err[256];
  quorl_host_recording* r = quorl_host_recording_open(path, err, sizeof err);
  quorl_host* h = quorl_host_create(0, flags, err, sizeof err);
  if (r == nullptr || h == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(1);
  }
  static quorl_host_packet packets[4096];
  static uint8_t arena[4 << 20];
  int what = -1;
  uint64_t micros;
  uint64_t check = 0;
  *count = 0;
  const double t0 = Seconds();
  while (what != QUORL_HOST_REC_END) {
    if (quorl_host_recording_next(r, h, &what, &micros) != QUORL_HOST_OK) {
      std::fprintf(stderr, "%s\n", quorl_host_recording_error(r));
      std::exit(1);
    }
    size_t n;
    while (quorl_host_poll(h, packets, 4096, arena, sizeof arena, &n) == QUORL_HOST_OK && n > 0) {
      for (size_t i = 0; i < n; ++i) check += arena[packets[i].payload_offset];
      *count += static_cast<long>(n);
    }
  }
  const double dt = Seconds() - t0;
  quorl_host_destroy(h);
  quorl_host_recording_close(r);
  if (check == 1) std::puts("");  // keeps the reads
  return static_cast<double>(*count) / dt;
}

int Write(const char* bus, int size, long n) {
  char err[256];
  quorl_producer* p = quorl_producer_create(3, 1 << 20, err, sizeof err);
  if (p == nullptr) return 1;
  const int s = quorl_producer_add_stream(p, 88, 512 * 1024, 256, 0);
  if (s < 0 || quorl_producer_publish(p, bus, err, sizeof err) != QUORL_PUBLISHED) {
    std::fprintf(stderr, "publish: %s\n", err);
    return 1;
  }
  std::vector<uint8_t> payload(static_cast<size_t>(size), 7);
  long ok = 0;
  const double t0 = Seconds();
  for (long i = 0; i < n; ++i) ok += quorl_producer_write_now(p, s, payload.data(), size);
  const double dt = Seconds() - t0;
  quorl_producer_destroy(p);
  std::printf("cpp_writes_per_s=%.0f size=%d written=%ld\n", static_cast<double>(ok) / dt, size, ok);
  return ok == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return Make(argv[2], std::atol(argv[3]));
  if (mode == "decode" && argc == 3) {
    long with = 0, without = 0;
    const double a = Decode(argv[2], QUORL_HOST_FIELDS, &with);
    const double b = Decode(argv[2], 0, &without);
    std::printf("cpp_fields_pkts_per_s=%.0f cpp_plain_pkts_per_s=%.0f packets=%ld\n", a, b, with);
    return 0;
  }
  if (mode == "write" && argc == 5) return Write(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: python_bench_peer make FILE PACKETS | decode FILE | write BUS SIZE N\n");
  return 2;
}
