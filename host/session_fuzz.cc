// libFuzzer target: whatever the meta records and payloads hold, the session
// must never crash, every field text it gives must be valid JSON, and
// cutting the stream into pieces must not change what it delivers.
//
// Input: byte 0 chooses the piece sizes; the rest is split at 0xFF bytes
// into chunks. Chunk i becomes a packet of stream 191 (with the meta magic
// unless its first byte is 0xFE) and then a packet of the stream whose wire
// id is its first byte, after a catalog that describes a few of those wire
// ids, so that a fuzzed catalog or clock record can replace it. The bytes
// are fed with one receive time, so that pong records are clock samples
// and packets may be placed on the host's clock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/session.h"
#include "host/test_encoder.h"
#include "net/meta_format.h"

namespace {

using quorl::host::testing::TestPacket;

std::vector<uint8_t> Stream(const uint8_t* data, size_t size) {
  const quorl::meta::CatalogEntry entries[] = {
      {1, 1, 3, 1, "p", "all", "struct", "u8 a; i16 b; u32 c; i64 d; f32 e[2]; f64 f; char g[3]", ""},
      {2, 2, 3, 1, "p", "js", "json", "", ""},
      {3, 3, 3, 1, "p", "tiny", "struct", "u8 x", "m"},
  };
  std::vector<uint8_t> catalog(4096);
  catalog.resize(quorl::meta::EncodeCatalog(1, 0, 1, entries, 3, catalog.data(), catalog.size()));
  std::vector<TestPacket> packets = {{quorl::meta::kStreamId, 0, catalog}};
  size_t begin = 0;
  uint32_t stamp = 0xFFFFF000u;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    std::vector<uint8_t> chunk(data + begin, data + i);
    begin = i + 1;
    stamp += 977;
    TestPacket meta{quorl::meta::kStreamId, stamp, {}};
    if (chunk.empty() || chunk[0] != 0xFE) {
      meta.payload.assign(quorl::meta::kMagic, quorl::meta::kMagic + quorl::meta::kMagicSize);
    }
    meta.payload.insert(meta.payload.end(), chunk.begin(), chunk.end());
    packets.push_back(meta);
    const uint8_t wire = chunk.empty() ? 1 : chunk[0];
    packets.push_back({wire, stamp, chunk});
  }
  return quorl::host::testing::Blocks(quorl::host::testing::Records(packets), 1);
}

struct Seen {
  std::string summary;
  std::string fields;
  quorl::host::Session::Callbacks Callbacks() {
    quorl::host::Session::Callbacks on;
    on.packet = [this](const quorl::host::SessionPacket& p) {
      summary += std::to_string(p.packet.stream) + ':' + std::to_string(p.robotUs) + ':' +
                 std::string(p.name) + ':' + (p.hasHost ? std::to_string(p.hostUs) : "-") + ':';
      fields.clear();
      if (p.fields.AppendJson(&fields)) {
        if (!nlohmann::json::accept(fields)) std::abort();
        summary += fields;
      }
      summary += '\n';
      return true;
    };
    on.loss = [this](const quorl::host::LossEvent& e) {
      summary += "loss " + std::to_string(e.wire) + ' ' + std::to_string(e.lostSince) + '\n';
    };
    return on;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t maxPiece = 1 + data[0] % 64;
  const std::vector<uint8_t> bytes = Stream(data + 1, size - 1);

  Seen whole;
  quorl::host::Session one(whole.Callbacks());
  constexpr int64_t kHostUs = 1'798'000'000'000'000;
  one.Feed(bytes.data(), bytes.size(), kHostUs);

  Seen cut;
  quorl::host::Session pieces(cut.Callbacks());
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(bytes.size() - at, 1 + (i * 7919) % maxPiece);
    std::vector<uint8_t> piece(bytes.begin() + at, bytes.begin() + at + n);
    pieces.Feed(piece.data(), piece.size(), kHostUs);
    at += n;
  }
  if (one.failed() || pieces.failed() || whole.summary != cut.summary) std::abort();
  return 0;
}
