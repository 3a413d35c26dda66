/*
 * Runs the daemon as a child process and gives tests the client ends to observe it. Daemon learns
 * its port from the child's output; that port goes to ConnectHost, and the resulting descriptor to
 * ReceivePackets or ReceiveBytes, which feed a StreamChecker. Its decoder callback updates the
 * public counters the tests read. BusRegion takes the other way in, asking over the bus socket for
 * a region and mapping it. Timeouts are measured with NowMillis.
 */
#include "tests/fault_support.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench/proc_stats.h"
#include "bus/protocol.h"
#include "streams/format.h"
#include "streams/stream_set.h"
#include "tools/quorl/demo_payload.h"

namespace quorl::fault {

int64_t NowMillis() {
  // Monotonic, so setting the wall clock cannot stretch or cut a deadline; only differences
  // between two results mean anything.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TempDir::TempDir() {
  char name[] = "/tmp/quorl-fault-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure path_ stays empty and
  // the destructor removes nothing.
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

CardCopy::CardCopy() {
  std::filesystem::copy(QUORL_CARD, root(), std::filesystem::copy_options::recursive);
}

void CardCopy::Write(const std::string& relative, const std::string& bytes) const {
  std::error_code ignored;
  std::filesystem::remove_all(File(relative), ignored);  // it may be a directory or a FIFO
  std::ofstream out(File(relative), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// busDir_ is declared before bus_ and child_, so the directory exists when the socket path is
// built and is removed only after child_ is destroyed.
Daemon::Daemon(DaemonOptions options) : bus_(busDir_.path() + "/bus.sock") {
  std::vector<std::string> argv = {QUORL_BINARY, "--card",
                                   options.card.empty() ? QUORL_CARD : options.card,
                                   "--port", "0", "--bind", "127.0.0.1", "--bus", bus_};
  if (options.demo) argv.push_back("--demo");
  // Under AddressSanitizer freed memory waits in a quarantine of up to
  // 256 MB, so a loop that allocates and frees a timer node per turn would
  // look as if it grew. Without the quarantine RSS shows what is kept. (The
  // variable is read by sanitized children only; this process read its own
  // at start-up.)
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // A quarantine size the caller has set wins. Otherwise "a=1" becomes
  // "a=1:quarantine_size_mb=0:...", which later Daemons in this process find and leave alone.
  if (asan.find("quarantine_size_mb") == std::string::npos) {
    asan += std::string(asan.empty() ? "" : ":") +
            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  child_ = bench::ChildProcess::Start(argv, &error_);
  if (!child_) return;
  const std::string prefix = "quorl: listening on 127.0.0.1:";
  const int64_t deadline = NowMillis() + 10000;
  std::string line;
  // Each read gets only the time left, so a child that prints many lines cannot extend the ten
  // seconds.
  while (NowMillis() < deadline &&
         child_->ReadLine(static_cast<int>(deadline - NowMillis()), &line)) {
    startup_.push_back(line);
    if (line.rfind(prefix, 0) == 0) {
      port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
      return;
    }
  }
  // Reached on timeout or when no further line can be read; port_ is still 0, so Started() is
  // false.
  error_ = "the daemon did not say where it listens";
}

bool Daemon::Alive() const {
  int status;
  return child_ && !child_->Wait(0, &status);
}

int64_t Daemon::RssKb() const {
  bench::ProcSample sample;
  return bench::SampleProcess(pid(), &sample) ? sample.rssKb : -1;
}

int Daemon::OpenFds() const {
  DIR* dir = opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

int Daemon::Terminate(int timeoutMs) {
  if (!child_) return -1;
  int status;
  // A child that has already exited yields its status here, and no signal is sent to its old pid.
  if (child_->Wait(0, &status)) return status;
  kill(child_->pid(), SIGTERM);
  return WaitExit(timeoutMs);
}

int Daemon::WaitExit(int timeoutMs) {
  int status;
  return child_ && child_->Wait(timeoutMs, &status) ? status : -1;
}

int ConnectHost(uint16_t port, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must come before connect, because TCP settles the window scale in the handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectHostWhenAccepted(uint16_t port, int timeoutMs, int receiveBuffer) {
  const int64_t deadline = NowMillis() + timeoutMs;
  for (;;) {
    int fd = ConnectHost(port, receiveBuffer);
    // Tested after the attempt, so even a timeout of 0 tries once.
    if (fd >= 0 || NowMillis() >= deadline) return fd;
    usleep(5000);
  }
}

void ResetHost(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The callback captures this, so the checker must stay at its address, which the deleted copy
// operations ensure. It returns true even for a bad packet, so checking goes on.
StreamChecker::StreamChecker()
    : decoder_([this](const host::Packet& p) {
        ++packets;
        ++senders[p.sender];
        uint32_t counter = 0;
        // A corrupt packet counts in packets and senders but leaves first and last alone. Good
        // counters 7 and 9 around a corrupt one therefore also add 1 to skipped.
        if (!demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
          ++corrupt;
          return true;
        }
        auto it = last.find(p.stream);
        if (it == last.end()) {
          first[p.stream] = counter;
        } else if (counter <= it->second) {
          // A repeated counter lands here too.
          ++outOfOrder;
        } else {
          // From 7 to 10 adds 2, for the missing 8 and 9.
          skipped += counter - it->second - 1;
        }
        // Moves back as well: after 10, 4, 5 only the 4 is out of order.
        last[p.stream] = counter;
        return true;
      }) {}

void StreamChecker::Feed(const uint8_t* data, size_t size) {
  bytes += size;
  decoder_.Feed(data, size);
}

bool ReceivePackets(int fd, StreamChecker& checker, uint64_t packets, int timeoutMs) {
  const int64_t deadline = NowMillis() + timeoutMs;
  uint8_t buf[65536];
  while (checker.packets < packets && !checker.FormatError() && NowMillis() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Besides a close, this catches the socket's receive timeout, so five silent seconds end the
    // wait even when timeoutMs is longer.
    if (n <= 0) break;
    checker.Feed(buf, static_cast<size_t>(n));
  }
  // One read can complete several packets, so the count may pass the target.
  return checker.packets >= packets;
}

size_t ReceiveBytes(int fd, StreamChecker& checker, size_t bytes, int timeoutMs) {
  const int64_t deadline = NowMillis() + timeoutMs;
  uint8_t buf[65536];
  size_t got = 0;
  while (got < bytes && NowMillis() < deadline) {
    // The cap leaves later bytes in the socket: for 100000 bytes, the first read takes at most
    // 65536, and after a full one the next at most 34464.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, bytes - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    checker.Feed(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return got;
}

BusRegion::BusRegion(const std::string& busPath, int32_t type, int timeoutMs) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // 1500 ms becomes 1 s and 500000 us, as tv_usec must stay below a million.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, busPath.c_str(), sizeof addr.sun_path - 1);
  const int64_t start = NowMillis();
  uint8_t request[bus::kRequestSize];
  bus::EncodeRequest(bus::Request{bus::kRequest, type}, request);
  uint8_t reply[bus::kReplySize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{reply, sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  bus::Reply decoded;
  int regionFd = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    // Includes connecting and sending, and is set even if no reply came; it stays -1 if either of
    // those failed.
    answerMillis_ = static_cast<double>(NowMillis() - start);
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&regionFd, CMSG_DATA(c), sizeof(int));
    if (n > 0 && bus::DecodeReply(reply, static_cast<size_t>(n), &decoded) &&
        decoded.status == bus::kBusOk && regionFd >= 0) {
      void* p = mmap(nullptr, decoded.size, PROT_READ, MAP_SHARED, regionFd, 0);
      if (p != MAP_FAILED) {
        base_ = static_cast<const uint8_t*>(p);
        size_ = decoded.size;
      }
    }
  }
  // The mapping outlives its descriptor, so this is closed whether or not mmap succeeded.
  if (regionFd >= 0) close(regionFd);
  close(fd);
}

BusRegion::~BusRegion() {
  if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), size_);
}

int32_t BusRegion::Newest(int32_t streamId) const {
  // The set follows the region header, so both must fit in the mapping before it is read.
  if (base_ == nullptr || size_ < layout::kRegionHeaderSize + layout::kSetSize) return -1;
  const PacketStreamSet* set = PacketStreamSet::At(base_ + layout::kRegionHeaderSize);
  // The count comes from shared memory, so kMaxStreams bounds the loop as well.
  for (int i = 0; i < set->NumStreams() && i < layout::kMaxStreams; ++i) {
    const PacketStream* s = set->GetStream(i);
    if (s != nullptr && s->Id() == streamId) return s->Newest();
  }
  return -1;
}

}  // namespace quorl::fault
