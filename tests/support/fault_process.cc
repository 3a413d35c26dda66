/*
 * Runs the processes that fault tests disturb and observes them from outside. Daemon and
 * ProducerProcess start a child, learn from a line of its output whether it is ready, and
 * afterwards work through its pid: signals to end it, /proc to measure it. A child that failed to
 * start is a null pointer, which the methods that signal or wait check first. NowMillis is the
 * clock behind the deadlines here and in the host helpers.
 */
#include "tests/support/fault_process.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/proc_stats.h"

namespace quorl::fault {

int64_t NowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying. 3 s and 250000000 ns give 3250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. On failure
  // path_ stays empty and the destructor removes nothing.
  char name[] = "/tmp/quorl-fault-XXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failures there; an exception leaving a destructor would
  // end the test program.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

CardCopy::CardCopy() {
  // The target directory already exists, so the card's contents land directly in root(). A failed
  // copy throws.
  std::filesystem::copy(QUORL_CARD, root(), std::filesystem::copy_options::recursive);
}

void CardCopy::Write(const std::string& relative, const std::string& bytes) const {
  std::error_code ignored;
  // Opening a FIFO for writing would block until a reader came, and a directory cannot be opened
  // that way.
  std::filesystem::remove_all(File(relative), ignored);  // it may be a directory or a FIFO
  // Creates the file but no directories, so the parent must already be on the card.
  std::ofstream out(File(relative), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// busDir_ is declared before bus_ and child_: the directory exists when the socket path is built,
// and it is removed after the child object is destroyed.
Daemon::Daemon(DaemonOptions options) : bus_(busDir_.path() + "/bus.sock") {
  std::vector<std::string> argv = {
      QUORL_BINARY, "--card", options.card.empty() ? QUORL_CARD : options.card,
      "--port",     options.port, "--bind",
      options.bind, "--bus",  bus_};
  if (options.demo) argv.push_back("--demo");
  // The argument after the script becomes $0, here the stderr path; the rest become "$@", the
  // daemon's own command line, passed on without being split again.
  if (!options.stderrPath.empty()) {
    // exec keeps the pid: the daemon is still this child.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", options.stderrPath});
  }
  // Under AddressSanitizer freed memory waits in a quarantine of up to
  // 256 MB, so a loop that allocates and frees a timer node per turn would
  // look as if it grew. Without the quarantine RSS shows what is kept. (The
  // variable is read by sanitized children only; this process read its own
  // at start-up.)
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // A setting already present is kept, which also stops a second Daemon in the same test from
  // appending it again. Options are joined by colons: "a=1" becomes
  // "a=1:quarantine_size_mb=0:...".
  if (asan.find("quarantine_size_mb") == std::string::npos) {
    asan += std::string(asan.empty() ? "" : ":") +
            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  child_ = support::ChildProcess::Start(argv, &error_);
  if (!child_) return;
  const std::string prefix = "quorl: listening on " +
                             (options.bind.find(':') != std::string::npos
                                  ? "[" + options.bind + "]:"
                                  : options.bind + ":");
  const int64_t deadline = NowMillis() + 10000;
  std::string line;
  // ReadLine gets what is left of the 10 s, so many lines together cannot stretch the wait.
  while (NowMillis() < deadline &&
         child_->ReadLine(static_cast<int>(deadline - NowMillis()), &line)) {
    startup_.push_back(line);
    if (line.rfind(prefix, 0) == 0) {
      // With port option "0" this line is how the port really bound becomes known. A nonzero port_
      // is also what Started() tests.
      port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
      return;
    }
  }
  error_ = "the daemon did not say where it listens";
}

bool Daemon::Alive() const {
  int status;
  // A wait of 0 ms just asks whether the child has exited.
  return child_ && !child_->Wait(0, &status);
}

int64_t Daemon::RssKb() const {
  support::ProcSample sample;
  return support::SampleProcess(pid(), &sample) ? sample.rssKb : -1;
}

int64_t Daemon::PrivateRssKb() const {
  support::ProcSample sample;
  return support::SampleProcess(pid(), &sample) ? sample.rssAnonKb : -1;
}

int Daemon::OpenFds() const {
  DIR* dir = opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..". The descriptor opendir uses belongs to this process, so it does not add
    // to the count.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

int Daemon::LowestFreeFd() const {
  const std::string dir = "/proc/" + std::to_string(pid()) + "/fd/";
  if (!std::filesystem::exists(dir)) return -1;
  for (int fd = 0; fd < 65536; ++fd) {
    // symlink_status looks at the link itself, so what the descriptor refers to plays no part.
    // With 0, 1, 2 and 4 open the answer is 3.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir + std::to_string(fd)))) {
      return fd;
    }
  }
  return -1;
}

int64_t Daemon::CpuTicks() const {
  support::ProcSample sample;
  return support::SampleProcess(pid(), &sample) ? sample.cpuTicks : -1;
}

int Daemon::Terminate(int timeoutMs) {
  if (!child_) return -1;
  int status;
  // A daemon that has already exited gives its status here and is not signalled, since a reaped
  // pid may belong to another process.
  if (child_->Wait(0, &status)) return status;
  kill(child_->pid(), SIGTERM);
  return WaitExit(timeoutMs);
}

int Daemon::WaitExit(int timeoutMs) {
  int status;
  return child_ && child_->Wait(timeoutMs, &status) ? status : -1;
}

ProducerProcess::ProducerProcess(const std::string& binary, const std::string& bus, int32_t type,
                                 uint32_t incarnation, double rate, int32_t maxSize,
                                 const std::vector<int32_t>& ids) {
  std::vector<std::string> argv = {binary,
                                   bus,
                                   std::to_string(type),
                                   std::to_string(incarnation),
                                   std::to_string(rate),
                                   std::to_string(maxSize)};
  for (int32_t id : ids) argv.push_back(std::to_string(id));
  // If the start fails, state_ receives the error text, so State() can explain it.
  child_ = support::ChildProcess::Start(argv, &state_);
}

bool ProducerProcess::Published(int timeoutMs) {
  if (!child_) return false;
  // The first line read is kept, so later calls answer from it without waiting again.
  if (state_.empty() && !child_->ReadLine(timeoutMs, &state_)) return false;
  return state_.rfind("state=1", 0) == 0;
}

int ProducerProcess::Kill(int signal) {
  if (!child_) return -1;
  kill(child_->pid(), signal);
  int status = -1;
  // A signal that has not ended the process within 10 s is followed by Stop(0), so the call does
  // not wait on it indefinitely.
  if (!child_->Wait(10000, &status)) child_->Stop(0);
  return status;
}

}  // namespace quorl::fault
