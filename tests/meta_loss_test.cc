// Every loss accounted for at the host: a producer writes while the host
// stops reading for a while, so its ring overwrites packets the daemon never
// sent; once the producer is quiet, the counts the daemon's meta stream
// reports equal, exactly, what the host can tell from the producer's own
// counters: received + lost = written, and lost = the counters missing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cstring>
#include <set>
#include <thread>

#include "demo/demo_payload.h"
#include "host/session.h"
#include "quorl/producer.h"
#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

constexpr int32_t kStream = 60;

// A host on a thread of its own that can be told to stop reading.
class PausableHost {
 public:
  explicit PausableHost(uint16_t port) : fd_(ConnectHostWhenAccepted(port, 5000, 16384)) {
    host::Session::Callbacks on;
    on.packet = [this](const host::SessionPacket& p) {
      if (p.packet.stream == kStream && p.packet.size >= 4) {
        uint32_t counter;
        std::memcpy(&counter, p.packet.payload, 4);
        counters_.insert(counter);
      }
      return true;
    };
    session_ = std::make_unique<host::Session>(std::move(on));
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~PausableHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  void Pause(bool on) { paused_ = on; }
  // Taken with the reading thread stopped, so no lock is needed.
  host::StreamCounts Finish(std::set<uint32_t>* counters) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    *counters = counters_;
    return session_->Counts(kStream);
  }
  // The counts as the last loss record told them, read while running.
  uint64_t Written() const { return written_.load(); }
  uint64_t Received() const { return received_.load(); }
  // True when every packet the last record counts as written has been
  // received or reported lost: nothing of it is still on its way.
  bool Settled() const { return settled_.load(); }

 private:
  void Run() {
    uint8_t buf[65536];
    while (!stop_) {
      if (paused_) {
        usleep(1000);
        continue;
      }
      timeval tv{0, 100000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) continue;
      session_->Feed(buf, static_cast<size_t>(n));
      const host::StreamCounts c = session_->Counts(kStream);
      written_ = c.written;
      received_ = counters_.size();
      settled_ = c.received + c.lost == c.written;
      if (session_->failed()) break;
    }
  }

  int fd_;
  std::unique_ptr<host::Session> session_;
  std::set<uint32_t> counters_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> settled_{false};
  std::thread thread_;
};

TEST(MetaLoss, ReportedLossesEqualTheCountersTheHostNeverGotExactly) {
  Daemon daemon(WithoutDemo());
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  PausableHost host(daemon.port());
  ASSERT_TRUE(host.Connected());
  std::unique_ptr<Producer> p;
  ASSERT_EQ(Producer::Create(3, 64 * 1024, &p).ToString(), "OK");
  int s = -1;
  ASSERT_TRUE(p->AddStream(kStream, 32 * 1024, &s, 64).ok());
  ASSERT_EQ(p->Publish(daemon.bus()).ToString(), "OK");

  uint32_t counter = 0;
  uint8_t payload[200] = {};
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++counter;
      std::memcpy(payload, &counter, 4);
      ASSERT_TRUE(p->WriteNow(s, payload, sizeof payload).ok());
      if (i % 64 == 0) usleep(100);
    }
  };
  write(2000);
  // How much the socket and the daemon's staging hold before the ring
  // overwrites is the kernel's to choose: a stall that cost nothing is
  // followed by a longer one, until the host has missed some packets.
  for (int round = 0; round < 4; ++round) {
    host.Pause(true);
    write(20000 << round);
    host.Pause(false);
    write(1000);
    // Quiet now: wait for a loss record that counts every packet written,
    // and for everything it counts to have arrived or been reported lost.
    for (int64_t end = NowMillis() + 10000;
         (host.Written() < counter || !host.Settled()) && NowMillis() < end;) {
      usleep(20 * 1000);
    }
    if (host.Received() < counter) break;
  }
  std::set<uint32_t> got;
  const host::StreamCounts c = host.Finish(&got);

  std::printf("[ figures  ] written %u, received %zu, lost (reported) %llu\n", counter, got.size(),
              static_cast<unsigned long long>(c.lost));
  EXPECT_EQ(c.written, counter);
  EXPECT_EQ(c.received, got.size());
  const uint64_t missing = counter - got.size();
  EXPECT_GT(missing, 0u) << "the stalled host lost nothing: the test proves nothing";
  EXPECT_EQ(c.lost, missing) << "lost as the daemon says vs counters the host never got";
  EXPECT_EQ(c.received + c.lost, c.written);
  EXPECT_EQ(c.sent, c.received);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// The same with the demo producers, which never go quiet, and a saturating
// producer beside them: a host that stops reading for a while checks every
// loss record as it comes.
// Everything sent before a record has arrived before it, so at each record,
// per stream: sent = the packets received so far, and lost = the counters
// missing between the first and the last received.
TEST(MetaLoss, EveryLossRecordOfTheDemoAgreesWithTheCountersReceivedSoFar) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  struct Tally {
    uint32_t first = 0, last = 0;
    uint64_t received = 0;
  };
  std::map<uint8_t, Tally> tally;
  int records = 0, withLoss = 0, mismatches = 0;
  host::Session::Callbacks on;
  on.packet = [&](const host::SessionPacket& p) {
    uint32_t counter = 0;
    if (!demo::CheckPayload(p.packet.stream, p.packet.payload, p.packet.size, &counter)) {
      ADD_FAILURE() << "stream " << int(p.packet.stream) << ": a damaged packet";
      return true;
    }
    Tally& t = tally[p.packet.stream];
    // A demo stream's count begins at the newest packet it held when the host
    // connected, the first one received; the saturating producer's, which
    // came later, at its first packet, counter 1, received or not.
    if (t.received == 0) t.first = p.packet.stream == kStream ? 1 : counter;
    t.last = counter;
    ++t.received;
    return true;
  };
  on.loss = [&](const host::LossEvent& e) {
    const Tally& t = tally[e.wire];
    ++records;
    if (e.lost > 0) ++withLoss;
    const uint64_t span = t.received == 0 ? 0 : t.last - t.first + 1;
    // (A stream none of whose packets came yet cannot be checked this way.)
    if (t.received == 0) return;
    if (e.sent != t.received || e.lost != span - t.received) {
      ++mismatches;
      ADD_FAILURE() << "stream " << int(e.wire) << ": record sent " << e.sent << " lost "
                    << e.lost << ", host received " << t.received << " of counters " << t.first
                    << ".." << t.last;
    }
  };
  host::Session session(std::move(on));
  const int fd = ConnectHostWhenAccepted(daemon.port(), 5000, 16384);
  ASSERT_GE(fd, 0);
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[65536];
  bool closed = false;
  auto read = [&](int64_t millis) {
    for (int64_t end = NowMillis() + millis; NowMillis() < end && !session.failed() && !closed;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) session.Feed(buf, static_cast<size_t>(n));
      closed = n == 0;
    }
  };
  // Beside the demo, a producer that writes as fast as it can while the host
  // is not reading: the buffers toward the host fill at once, the pump
  // waits, and every ring overwrites.
  std::unique_ptr<Producer> p;
  ASSERT_EQ(Producer::Create(3, 256 * 1024, &p).ToString(), "OK");
  int s = -1;
  ASSERT_TRUE(p->AddStream(kStream, 128 * 1024, &s).ok());
  ASSERT_EQ(p->Publish(daemon.bus()).ToString(), "OK");
  uint8_t payload[1000];
  uint32_t counter = 0;
  read(1200);
  // How much the kernel buffers toward a host that does not read, and how
  // fast the flood fills it on a busy machine, is not the test's to know: a
  // stall that cost nothing is followed by a longer one.
  for (const int64_t stallMillis : {1500, 3000, 6000}) {
    for (int64_t end = NowMillis() + stallMillis; NowMillis() < end;) {
      for (int i = 0; i < 1000; ++i) {
        demo::FillBinary(payload, sizeof payload, ++counter);
        ASSERT_TRUE(p->WriteNow(s, payload, sizeof payload).ok());
      }
    }
    // What the stall held back arrives, then the loss records after it
    // (one a second for each stream whose counts changed).
    const int before = records;
    for (int64_t end = NowMillis() + 10000;
         NowMillis() < end && records < before + 12 && !closed && !session.failed();) {
      read(100);
    }
    if (withLoss > 0 && records >= 10) break;
  }
  close(fd);
  EXPECT_FALSE(session.failed()) << session.error().Message();
  EXPECT_FALSE(closed) << "the daemon hung up on the host";
  std::printf("[ figures  ] %d loss entries, %d with losses, %d disagreeing\n", records, withLoss,
              mismatches);
  EXPECT_GE(records, 10) << "too few loss records to tell";
  EXPECT_GT(withLoss, 0) << "the pauses lost nothing: the test proves nothing";
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl::fault
