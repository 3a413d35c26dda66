// Writes the seed corpus of region_fuzz (mux/fuzz_corpus/) into the folder
// named on the command line: regions laid out and filled by the real writer,
// so the fuzzer starts from what producers actually store. Writes after the
// payload are the word changes a writer made after the snapshot.
//
//   build/fuzz/mux/region_fuzz_seeds mux/fuzz_corpus
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"

namespace {

using quorl::PacketStreamSet;
using quorl::layout::RecordOffset;

struct Region {
  std::vector<uint8_t> bytes;
  std::map<quorl::PacketStream*, quorl::StreamWriter> writers;  // one per stream, kept
  PacketStreamSet* set() { return PacketStreamSet::At(bytes.data()); }
};

// `records` records followed by `data` bytes of data area.
Region MakeRegion(int records, int32_t data) {
  Region r;
  r.bytes.assign(RecordOffset(records) + static_cast<size_t>(data), 0);
  r.set()->Init(r.bytes.data() + RecordOffset(records), r.bytes.data() + r.bytes.size());
  return r;
}

void Fill(Region& r, quorl::PacketStream* s, int count, int32_t size, uint32_t stamp) {
  auto [at, fresh] = r.writers.try_emplace(s);
  if (fresh && !at->second.Attach(s, r.bytes.data(), r.bytes.size())) return;
  std::vector<uint8_t> p(static_cast<size_t>(size));
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i + k);
    at->second.Write(p.data(), size, stamp + static_cast<uint32_t>(i) * 10);
  }
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The seed: header, payload `before`, then a write for every word of `after`
// that differs.
bool Save(const std::string& dir, const char* name, const std::vector<uint8_t>& before,
          const std::vector<uint8_t>& after, uint8_t maxLenChoice) {
  std::vector<uint8_t> out;
  Put32(&out, static_cast<uint32_t>(before.size()));
  out.push_back(maxLenChoice);
  out.insert(out.end(), before.begin(), before.end());
  for (size_t w = 0; w + 4 <= after.size() && w + 4 <= before.size(); w += 4) {
    if (std::memcmp(&before[w], &after[w], 4) == 0) continue;
    Put32(&out, static_cast<uint32_t>(w / 4));
    out.insert(out.end(), after.begin() + static_cast<long>(w),
               after.begin() + static_cast<long>(w) + 4);
  }
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  {  // one stream, a few packets, no wrap-around
    Region r = MakeRegion(1, 512);
    r.set()->GetStream(r.set()->NewStream(512, 16))->SetId(11);
    Fill(r, r.set()->GetStream(0), 5, 40, 1000);
    ok &= Save(dir, "one_stream", r.bytes, r.bytes, 4);
  }
  {  // two streams, one of kind 2, rings wrapped; the writer goes on after
     // the snapshot, so the writes move `oldest`, slots and data
    Region r = MakeRegion(2, 1024);
    PacketStreamSet* set = r.set();
    set->GetStream(set->NewStream(512, 8))->SetId(20);
    set->GetStream(set->NewStream(512, 256))->SetId(21);
    set->GetStream(1)->SetKindFlag(1);
    Fill(r, set->GetStream(0), 30, 50, 5000);
    Fill(r, set->GetStream(1), 40, 24, 4000);
    std::vector<uint8_t> before = r.bytes;
    Fill(r, set->GetStream(0), 6, 90, 9000);
    Fill(r, set->GetStream(1), 3, 7, 9000);
    ok &= Save(dir, "two_streams_wrapped_then_written", before, r.bytes, 3);
  }
  {  // three streams counted, the third record cut off by the mapping's end
    Region r = MakeRegion(3, 300);
    PacketStreamSet* set = r.set();
    for (int i = 0; i < 3; ++i) set->GetStream(set->NewStream(100, 4))->SetId(30 + i);
    for (int i = 0; i < 3; ++i) Fill(r, set->GetStream(i), 3, 20, 100);
    r.bytes.resize(RecordOffset(2) + 1000);
    ok &= Save(dir, "third_record_cut_off", r.bytes, r.bytes, 2);
  }
  {  // an empty set, then a stream appears (never read: added too late)
    Region r = MakeRegion(1, 256);
    std::vector<uint8_t> before = r.bytes;
    r.set()->NewStream(256, 4);
    Fill(r, r.set()->GetStream(0), 2, 10, 1);
    ok &= Save(dir, "stream_created_after_adding", before, r.bytes, 5);
  }
  {  // packets larger than the smallest packet buffers, and empty packets
    Region r = MakeRegion(1, 2048);
    PacketStreamSet* set = r.set();
    set->GetStream(set->NewStream(2048, 32))->SetId(40);
    Fill(r, set->GetStream(0), 4, 700, 1);
    Fill(r, set->GetStream(0), 3, 0, 50);
    Fill(r, set->GetStream(0), 2, 1, 90);
    ok &= Save(dir, "sizes_around_the_buffer", r.bytes, r.bytes, 1);
  }
  return ok ? 0 : 1;
}
