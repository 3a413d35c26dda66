// For the fault tests: the quorl binary in a process of its own, hosts over
// loopback that check every packet they get, a reader of the daemon's bus,
// and the daemon's resident memory and open descriptors from /proc.
//
// Everything here is bounded in time; every process is ended by its own pid.
// Thread safety: none; one test thread uses these objects (a StreamChecker
// may be handed to another thread while that thread alone uses it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "host/decoder.h"

namespace quorl::fault {

// A fresh directory under /tmp, removed with everything in it by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A memory card in a TempDir: a copy of the repository's example card that a
// test may then change.
class CardCopy {
 public:
  CardCopy();
  const std::string& root() const { return dir_.path(); }
  // The machine path of card file `relative` ("config/wavelan.cfg").
  std::string File(const std::string& relative) const { return root() + "/" + relative; }
  void Write(const std::string& relative, const std::string& bytes) const;

 private:
  TempDir dir_;
};

struct DaemonOptions {
  bool demo = true;
  std::string card;  // empty: the repository's example card
};

// The quorl binary on an ephemeral loopback port with a bus socket of its
// own. The destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  // True once the daemon said where it listens; false when it did not within
  // 10 s (Error() says what happened).
  bool Started() const { return port_ != 0; }
  const std::string& Error() const { return error_; }

  uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& bus() const { return bus_; }
  // Standard output up to and including the "listening" line.
  const std::vector<std::string>& StartupLines() const { return startup_; }

  bool Alive() const;
  // VmRSS in kB; -1 when it cannot be read.
  int64_t RssKb() const;
  // Entries of /proc/<pid>/fd; -1 when it cannot be read.
  int OpenFds() const;
  // SIGTERM, then the exit status (128 + signal when killed); -1 when the
  // daemon does not exit within `timeoutMs`.
  int Terminate(int timeoutMs = 10000);
  // The exit status once the daemon has exited; -1 when it still runs after
  // `timeoutMs`.
  int WaitExit(int timeoutMs = 10000);

 private:
  TempDir busDir_;
  std::string bus_;
  std::unique_ptr<bench::ChildProcess> child_;
  std::vector<std::string> startup_;
  uint16_t port_ = 0;
  std::string error_;
};

// A TCP client of 127.0.0.1:port with SO_RCVTIMEO of 5 s. `receiveBuffer`
// > 0 sets SO_RCVBUF before connecting. -1 when the connection fails.
int ConnectHost(uint16_t port, int receiveBuffer = 0);
// The same, retried for up to `timeoutMs` while the daemon refuses (it takes
// a new host only once the previous connection has closed).
int ConnectHostWhenAccepted(uint16_t port, int timeoutMs = 5000, int receiveBuffer = 0);
// Closes with SO_LINGER 0: the daemon sees a reset, not an orderly end.
void ResetHost(int fd);

// Decodes one connection's bytes from its first byte and checks every packet
// whose payload follows tools/quorl/demo_payload.h (the demo streams and the
// test producers' streams): intact, and per stream in increasing order.
class StreamChecker {
 public:
  StreamChecker();
  StreamChecker(const StreamChecker&) = delete;
  StreamChecker& operator=(const StreamChecker&) = delete;

  void Feed(const uint8_t* data, size_t size);
  bool FormatError() const { return decoder_.failed(); }
  std::string ErrorMessage() const { return decoder_.error().Message(); }
  const host::Decoder& decoder() const { return decoder_; }

  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t corrupt = 0;     // payload not as written
  uint64_t outOfOrder = 0;  // counter not above the stream's previous one
  uint64_t skipped = 0;     // counters missing between two packets of a stream
  std::map<uint8_t, uint32_t> first;  // stream -> first counter
  std::map<uint8_t, uint32_t> last;   // stream -> last counter
  std::map<uint8_t, uint64_t> senders;  // SenderID -> packets that carried it

 private:
  host::Decoder decoder_;
};

// Receives on `fd` into `checker` until it holds `packets` packets, or the
// connection ends or fails to parse, or `timeoutMs` passes. True when the
// count was reached.
bool ReceivePackets(int fd, StreamChecker& checker, uint64_t packets, int timeoutMs);
// Receives exactly `bytes` bytes (fewer if the connection ends or times out).
size_t ReceiveBytes(int fd, StreamChecker& checker, size_t bytes, int timeoutMs);

// A region asked of the daemon's bus: the newest of its type, mapped
// read-only, as a reader process would see it.
class BusRegion {
 public:
  // Asks `busPath` for the newest region of `type`. Ok() tells whether one
  // came within `timeoutMs`; the time the answer took is in AnswerMillis().
  BusRegion(const std::string& busPath, int32_t type, int timeoutMs = 5000);
  ~BusRegion();
  BusRegion(const BusRegion&) = delete;
  BusRegion& operator=(const BusRegion&) = delete;

  bool Ok() const { return base_ != nullptr; }
  double AnswerMillis() const { return answerMillis_; }
  // `newest` of the stream with id `streamId`; -1 when there is none.
  int32_t Newest(int32_t streamId) const;

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  double answerMillis_ = -1;
};

int64_t NowMillis();

}  // namespace quorl::fault
