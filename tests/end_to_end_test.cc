// A host on loopback receives what producers write, over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "config/temp_card.h"
#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "shm/region_handle.h"
#include "streams/stream_set.h"
#include "streams/stream_writer.h"
#include "tests/support/daemon_fixture.h"

namespace quorl {
namespace {

// A region of type 3 with `n` streams (ids 40..), written by a thread.
class ProducerRegion {
 public:
  // Lays the region out as the set header followed by n equal stream areas, so n = 3 takes
  // kSetSize + 3 * 262144 bytes. Each writer is attached to the stream inside this mapping, and
  // the type is set once all streams are in place.
  explicit ProducerRegion(int n) {
    handle.Create(static_cast<uint32_t>(layout::kSetSize + n * kStreamBytes));
    uint8_t* base = static_cast<uint8_t*>(handle.GetBase());
    PacketStreamSet* set = PacketStreamSet::At(base);
    set->Init(base + layout::kSetSize, base + layout::kSetSize + n * kStreamBytes);
    for (int i = 0; i < n; ++i) {
      PacketStream* stream = set->GetStream(set->NewStream(kStreamBytes, 256));
      stream->SetId(40 + i);
      streams.emplace_back();
      EXPECT_TRUE(streams.back().Attach(stream, base, handle.GetSize()));
    }
    handle.SetType(3);
  }
  // Writes packets with per-stream counters until stopped or `limit` each.
  void Run(std::atomic<bool>& stop, uint32_t limit) {
    // Large enough for the biggest payload below, which is 1503 bytes.
    std::vector<uint8_t> p(2000);
    for (uint32_t c = 1; c <= limit && !stop.load(); ++c) {
      for (size_t i = 0; i < streams.size(); ++i) {
        // Sizes run from 4 to 1503 bytes and differ between streams in the same round: c = 1 gives
        // 11 for i = 0 and 142 for i = 1.
        size_t size = 4 + (c * 7 + i * 131) % 1500;
        demo::FillBinary(p.data(), size, c);
        streams[i].Write(p.data(), static_cast<int32_t>(size), c);
      }
      // Caps the pace at 16 rounds per 200 us, so a limit of 2000000 lasts at least 25 s unless
      // stopped.
      if (c % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  static constexpr int32_t kStreamBytes = 256 * 1024;
  // Declared before the writers, so it is destroyed after them.
  SMMSharedMemRegion handle;
  std::vector<StreamWriter> streams;
};

// Packets counts corrupt ones too, but not meta records.
struct HostResult {
  uint64_t packets = 0;
  uint64_t corrupt = 0;
  uint64_t outOfOrder = 0;
  bool formatError = false;
};

// Reads from `fd` until `want` packets or `seconds`, checking every packet.
HostResult Receive(int fd, uint64_t want, int seconds) {
  HostResult r;
  std::map<uint8_t, uint32_t> last;
  host::Decoder decoder([&](const host::Packet& p) {
    // Meta records are the daemon's own and do not count towards `want`.
    if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) return true;
    uint32_t counter = 0;
    if (p.stream < 40 || !demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
      ++r.corrupt;
    } else {
      // Gaps are accepted, only a repeated or falling counter is an error: 5 then 9 passes, 9 then
      // 9 does not. A stream's first packet just sets the baseline, as a host may join midway.
      if (last.count(p.stream) != 0 && counter <= last[p.stream]) ++r.outOfOrder;
      last[p.stream] = counter;
    }
    ++r.packets;
    return true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint8_t buf[65536];
  while (r.packets < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A hang-up or a receive error ends the loop early; the caller notices by the packet count.
    if (n <= 0) break;
    decoder.Feed(buf, static_cast<size_t>(n));
    if (decoder.failed()) {
      r.formatError = true;
      ADD_FAILURE() << decoder.error().Message();
      break;
    }
  }
  return r;
}

TEST(EndToEnd, HostReceivesEveryStreamIntactAndInOrderAndANewHostParsesFromItsFirstByte) {
  TempCard card;
  InProcessDaemon daemon;
  ProducerRegion region(3);
  daemon.Start({region.handle.GetRCRegion()});
  ASSERT_NE(daemon.port.load(), 0);

  std::atomic<bool> stop{false};
  std::thread writer([&] { region.Run(stop, 2000000); });

  // The writer keeps running across all three hosts, so the later ones join mid-stream, each with
  // a fresh decoder.
  for (int host = 0; host < 3; ++host) {
    int fd = -1;
    // The previous host's close must complete before the next is accepted.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = daemon.ConnectHost();
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "host " << host;
    HostResult r = Receive(fd, 3000, 10);
    close(fd);
    EXPECT_FALSE(r.formatError) << "host " << host;
    EXPECT_GE(r.packets, 3000u) << "host " << host;
    EXPECT_EQ(r.corrupt, 0u) << "host " << host;
    EXPECT_EQ(r.outOfOrder, 0u) << "host " << host;
  }
  // The thread uses `region` and `stop` by reference, so it is joined before either goes away.
  stop = true;
  writer.join();
  daemon.Stop();
}

TEST(EndToEnd, SecondHostIsTurnedAwayWhileOneIsConnected) {
  TempCard card;
  InProcessDaemon daemon;
  ProducerRegion region(1);
  daemon.Start({region.handle.GetRCRegion()});
  int first = daemon.ConnectHost();
  ASSERT_GE(first, 0);
  // Gives the daemon time to take the first host before the second one tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(daemon.ConnectHost(), 0);
  std::atomic<bool> stop{false};
  // Writing starts only after the refusal, so the packets received next show that the first
  // connection outlived it.
  std::thread writer([&] { region.Run(stop, 100000); });
  HostResult r = Receive(first, 500, 10);
  EXPECT_GE(r.packets, 500u);
  EXPECT_EQ(r.corrupt, 0u);
  stop = true;
  writer.join();
  close(first);
  daemon.Stop();
}

}  // namespace
}  // namespace quorl
