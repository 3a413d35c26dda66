// A child process of the benchmark, with its standard output on a pipe so
// that the parent reads its result lines (a receiver's `port=N`, a daemon's
// chosen port, a peer's figures).
//
// Ownership: a ChildProcess owns its child. The destructor ends a child that
// still runs (SIGTERM, then SIGKILL) and reaps it, always by its own pid, so
// a benchmark never leaves a process behind and never signals one it did
// not start.
//
// Thread safety: none; use one ChildProcess from one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::support {

// The value of `key` in a line of space-separated key=value pairs.
// False when the line has no such pair.
bool LineValue(std::string_view line, std::string_view key, std::string* value);

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with `argv`; standard error is
  // inherited. Null on failure, with the failed call and reason in *error.
  // With `ownGroup` the child leads a process group of its own: one a test
  // stops (SIGSTOP) must not share the test runner's group, which the
  // kernel sends SIGHUP to, stopped members and all, once that group is left
  // without a parent outside it (the shell that started the run exits).
  // Its own group keeps its parent, the test, outside it.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             std::string* error, bool ownGroup = false);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The next line of the child's standard output, without its line end.
  // Waits at most `timeoutMs`; false on timeout or at end of output. With 0
  // it waits not at all but still takes what the child has written.
  bool ReadLine(int timeoutMs, std::string* line);

  // Reads lines until one holds `key=value`, for at most `timeoutMs` in all.
  bool WaitForKey(std::string_view key, int timeoutMs, std::string* value);

  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits at most `timeoutMs` for the child to exit. True when it has, with
  // its exit code, or 128 + the signal that ended it, in *status.
  bool Wait(int timeoutMs, int* status);

  // Ends the child if it still runs: SIGTERM, up to `graceMs` for it to
  // exit, then SIGKILL. Reaps it either way.
  void Stop(int graceMs = 1000);

 private:
  ChildProcess(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}

  pid_t pid_;
  int outFd_;
  bool reaped_ = false;
  int status_ = 0;
  std::string pending_;  // bytes read past the last complete line
  std::vector<std::string> lines_;
};

// Starts `argv`, a server that prints "...listening on ADDR:PORT" once it
// serves (the daemon, quorl-hub), and waits up to `timeoutMs` for that
// line. Returns the port, or 0 with *error saying what it printed instead.
uint16_t StartListening(const std::vector<std::string>& argv, int timeoutMs,
                        std::unique_ptr<ChildProcess>* out, std::string* error);

}  // namespace quorl::support
