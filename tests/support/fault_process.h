// For the fault tests: the quorl binary and producer processes, each in a
// process of its own and ended by its own pid, with the daemon's resident
// memory and open descriptors read from /proc; temporary directories and
// memory cards.
//
// Everything here is bounded in time. Thread safety: none; one test thread
// uses these objects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorl::fault {

// CLOCK_MONOTONIC in milliseconds.
int64_t NowMillis();

// How much resident memory a byte of memory that the daemon touches costs
// in this build. ThreadSanitizer's shadow takes 4 bytes per application byte
// and more for its metadata; AddressSanitizer's one in eight is lost in the
// slack of any bound.
#if defined(__SANITIZE_THREAD__)
constexpr int kResidentPerByte = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kResidentPerByte = 5;
#else
constexpr int kResidentPerByte = 1;
#endif
#else
constexpr int kResidentPerByte = 1;
#endif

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
  std::string port = "0";
  std::string bind = "127.0.0.1";
  // Non-empty: the daemon's standard error goes to this file (else it is
  // this process's).
  std::string stderrPath;
};
// A daemon without its demo producers (on the card `card`, when given).
inline DaemonOptions WithoutDemo(const std::string& card = "") {
  DaemonOptions o;
  o.demo = false;
  o.card = card;
  return o;
}


// The demo on `card`.
inline DaemonOptions CardOptions(const CardCopy& card) {
  DaemonOptions o;
  o.card = card.root();
  return o;
}

// The quorl binary on an ephemeral loopback port with a bus socket of its
// own. The destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  // True once the daemon said where it listens; false when it did not within
  // 10 s, or ended first (Error() says what happened).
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
  // RssAnon in kB: private memory only, without the pages of the regions it
  // maps (the demo producers' rings fill theirs for seconds after start).
  int64_t PrivateRssKb() const;
  // Entries of /proc/<pid>/fd; -1 when it cannot be read.
  int OpenFds() const;
  // The lowest descriptor number the daemon has free; -1 when it cannot be
  // read.
  int LowestFreeFd() const;
  // utime + stime in clock ticks; -1 when it cannot be read.
  int64_t CpuTicks() const;
  // SIGTERM, then the exit status (128 + signal when killed); -1 when the
  // daemon does not exit within `timeoutMs`.
  int Terminate(int timeoutMs = 10000);
  // The exit status once the daemon has exited; -1 when it still runs after
  // `timeoutMs`.
  int WaitExit(int timeoutMs = 10000);

 private:
  TempDir busDir_;
  std::string bus_;
  std::unique_ptr<support::ChildProcess> child_;
  std::vector<std::string> startup_;
  uint16_t port_ = 0;
  std::string error_;
};

// A tests/fault_producer process (its arguments are described there).
class ProducerProcess {
 public:
  ProducerProcess(const std::string& binary, const std::string& bus, int32_t type,
                  uint32_t incarnation, double rate, int32_t maxSize,
                  const std::vector<int32_t>& ids);
  // Waits up to `timeoutMs` for the registration's outcome; true when the
  // daemon took the region. State() then holds the whole line.
  bool Published(int timeoutMs = 5000);
  const std::string& State() const { return state_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Sends `signal` and reaps the process; its exit status (128 + signal).
  int Kill(int signal);

 private:
  std::unique_ptr<support::ChildProcess> child_;
  std::string state_;
};

}  // namespace quorl::fault
