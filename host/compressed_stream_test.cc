#include "host/compressed_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "host/daemon_client.h"
#include "host/test_encoder.h"
#include "net/meta_format.h"

namespace quorl::host {
namespace {

using testing::Blocks;
using testing::Bytes;
using testing::CounterPayload;
using testing::Records;
using testing::TestPacket;

const std::string kAnswer = R"(QRM1{"kind":"compress","compress":"zstd"})";

// Plain blocks as the hub sends them before it compresses: a packet, then
// its answer as the last record of its block.
std::vector<uint8_t> PlainPart() {
  const auto records = Records({{7, 100, CounterPayload(1, 40)}});
  auto sequence = records;
  const auto answer = Records({{meta::kStreamId, 101, Bytes(kAnswer)}});
  sequence.insert(sequence.end(), answer.begin(), answer.end());
  return Blocks(sequence, 3, {records.size()});
}

// Blocks of many packets, the bytes the compressed part stands for.
std::vector<uint8_t> LaterBlocks(uint32_t first, int count) {
  std::vector<TestPacket> packets;
  for (int i = 0; i < count; ++i) packets.push_back({7, 200u + i, CounterPayload(first + i, 60)});
  return Blocks(Records(packets), 3);
}

// `plain` compressed as the hub does it: one stream, flushed after each part.
std::vector<uint8_t> Compress(const std::vector<std::vector<uint8_t>>& parts, int windowLog = 0) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (windowLog != 0) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, windowLog);
  std::vector<uint8_t> out(1 << 20);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (const auto& part : parts) {
    ZSTD_inBuffer in{part.data(), part.size(), 0};
    while (ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_flush) != 0) {
    }
  }
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  return out;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `bytes` in pieces of `piece` bytes; the plain bytes delivered.
bool FeedAll(CompressedStream* s, const std::vector<uint8_t>& bytes, size_t piece,
             std::vector<uint8_t>* plain) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!s->Feed(bytes.data() + at, n, [plain](const uint8_t* d, size_t size) {
          plain->insert(plain->end(), d, d + size);
          return true;
        })) {
      return false;
    }
  }
  return true;
}

TEST(CompressedStream, ThePlainPartThenTheDecompressedBlocksArriveWhereverTheReadsAreCut) {
  const auto a = LaterBlocks(2, 300), b = LaterBlocks(302, 5);
  const auto wire = Join(PlainPart(), Compress({a, b}));
  const auto expected = Join(Join(PlainPart(), a), b);
  ASSERT_LT(wire.size(), expected.size());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, wire.size()}) {
    SCOPED_TRACE(piece);
    CompressedStream s;
    s.Reset(true);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(FeedAll(&s, wire, piece, &plain)) << s.error();
    EXPECT_TRUE(s.compressed());
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(s.bytesOut(), a.size() + b.size());
  }
  // A new connection that did not ask passes every byte as it is, the
  // answer record included.
  CompressedStream s;
  s.Reset(true);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(FeedAll(&s, wire, wire.size(), &plain));
  s.Reset(false);
  plain.clear();
  ASSERT_TRUE(FeedAll(&s, wire, 5, &plain));
  EXPECT_FALSE(s.compressed());
  EXPECT_EQ(plain, wire);
}

TEST(CompressedStream, CorruptOrOversizedFramesFailTheStreamWithZstdsReason) {
  auto flipped = Compress({LaterBlocks(2, 300)});
  flipped[flipped.size() / 2] ^= 0xff;
  flipped[flipped.size() / 2 + 1] ^= 0x55;
  // A stream whose answer is not the last record of its block.
  auto records = Records({{meta::kStreamId, 101, Bytes(kAnswer)}, {7, 102, CounterPayload(1, 4)}});
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;  // the start of error()
  } cases[] = {
      {"not zstd", Join(PlainPart(), Bytes("these bytes are not a zstd frame at all")),
       "zstd: Unknown frame descriptor"},
      {"a frame damaged inside", Join(PlainPart(), flipped), "zstd: "},
      {"a window above the bound", Join(PlainPart(), Compress({LaterBlocks(2, 10)}, 27)),
       "zstd: Frame requires too much memory"},
      {"the answer inside a block", Join(Blocks(records, 3), Compress({LaterBlocks(2, 3)})),
       "the hub's compress record does not end its block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompressedStream s;
    s.Reset(true);
    std::vector<uint8_t> plain;
    EXPECT_FALSE(FeedAll(&s, c.bytes, c.bytes.size(), &plain));
    EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
    // Broken for good: nothing more is taken.
    const uint8_t more[] = {1, 2, 3};
    EXPECT_FALSE(s.Feed(more, sizeof more, [](const uint8_t*, size_t) { return true; }));
  }
}

// A peer that answers compress and then sends garbage: the daemon client
// ends the connection as broken, with zstd's reason.
TEST(CompressedStream, TheDaemonClientEndsACorruptStreamsConnectionSayingWhy) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const auto bytes = Join(PlainPart(), Bytes("garbage, not zstd"));
  std::string request;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);  // the request line comes first
    if (n > 0) request.assign(buf, static_cast<size_t>(n));
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "write";
    }
    char rest;
    while (read(fd, &rest, 1) > 0) {
    }  // until the client closes
    close(fd);
  });

  struct Recorder : DaemonClient::Listener {
    std::vector<uint8_t> received;
    std::string lost;
    int NextWait() override { return lost.empty() ? 50 : -1; }
    void Refused(DaemonClient::Refusal, const std::string& reason, bool) override { lost = reason; }
    bool Connected() override { return true; }
    bool Received(const uint8_t* d, size_t n, uint64_t) override {
      received.insert(received.end(), d, d + n);
      return true;
    }
    void Lost(const std::string& why, bool) override { lost = why; }
  } recorder;
  DaemonClient::Options o;
  o.port = ntohs(a.sin_port);
  o.requests.compress = true;
  DaemonClient client(o);
  EXPECT_EQ(client.Run(&recorder), DaemonClient::End::kFailed);
  peer.join();
  close(listener);
  EXPECT_EQ(request, "{\"compress\":\"zstd\"}\n");
  EXPECT_EQ(recorder.lost, "broke: zstd: Unknown frame descriptor");
  EXPECT_EQ(recorder.received, PlainPart());  // the plain part, and nothing made up
}

}  // namespace
}  // namespace quorl::host
