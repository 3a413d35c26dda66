/*
 * Runs a program with its standard output on a pipe and reads that output line by line against a
 * deadline. Start spawns the child and returns the object holding its pid and the pipe's read end.
 * ReadLine gathers bytes in pending_ and cuts lines from them; WaitForKey and StartListening
 * search the lines it returns. Wait does the reaping and records the outcome in reaped_ and
 * status_, which Stop checks before it sends a signal.
 */
#include "tests/support/child_process.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorl::support {
namespace {

int64_t NowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A child ended by SIGKILL (9) gives 137, the same value as a plain exit(137).
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

bool LineValue(std::string_view line, std::string_view key, std::string* value) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    std::string_view pair = line.substr(pos, end - pos);
    // The key must fill the pair up to its '=': "lost" matches "lost=4" but neither
    // "reported_lost=4" nor "lost_all=4". An empty value still counts as found.
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      value->assign(pair.substr(key.size() + 1));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  std::string* error, bool ownGroup) {
  if (argv.empty()) {
    *error = "ChildProcess::Start: empty argv";
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    return nullptr;
  }
  // dup2 onto descriptor 1 clears close-on-exec there; both pipe ends stay
  // closed in the child otherwise.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid;
  // posix_spawnp returns the error number itself, so the message below uses rc, not errno.
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end left open, read would never report end of output after
  // the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = "posix_spawnp " + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
  Stop();
  close(outFd_);
}

bool ChildProcess::ReadLine(int timeoutMs, std::string* line) {
  int64_t deadline = NowMillis() + timeoutMs;
  for (;;) {
    // One read can bring several lines, and poll knows nothing of bytes already taken, so pending_
    // is searched first.
    size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      line->assign(pending_, 0, eol);
      pending_.erase(0, eol + 1);
      lines_.push_back(*line);
      return true;
    }
    // Past the deadline the pipe is still looked at once, without waiting:
    // a caller that drains a child with a timeout of 0 takes what the child
    // wrote, so that a child writing much never blocks on a full pipe.
    const int64_t left = std::max<int64_t>(deadline - NowMillis(), 0);
    pollfd p{outFd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // end of output; an unterminated tail stays pending
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitForKey(std::string_view key, int timeoutMs, std::string* value) {
  int64_t deadline = NowMillis() + timeoutMs;
  std::string line;
  // The time left shrinks with every line, so a chatty child cannot stretch the total. Unlike
  // ReadLine, a timeout of 0 reads nothing.
  for (int64_t left = timeoutMs; left > 0; left = deadline - NowMillis()) {
    if (!ReadLine(static_cast<int>(left), &line)) return false;
    if (LineValue(line, key, value)) return true;
  }
  return false;
}

bool ChildProcess::Wait(int timeoutMs, int* status) {
  int64_t deadline = NowMillis() + timeoutMs;
  while (!reaped_) {
    int raw;
    pid_t rc = waitpid(pid_, &raw, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      status_ = DecodeStatus(raw);
    } else if (rc < 0 && errno != EINTR) {
      reaped_ = true;  // not our child any more: nothing left to wait for
      status_ = -1;
    } else if (NowMillis() >= deadline) {
      // Checked only after waitpid, so a timeout of 0 still reaps a child that has already exited.
      return false;
    } else {
      usleep(2000);
    }
  }
  *status = status_;
  return true;
}

void ChildProcess::Stop(int graceMs) {
  int status;
  // An unreaped child keeps its pid, so the signals below cannot reach another process that took
  // over the number.
  if (reaped_ || Wait(0, &status)) return;
  kill(pid_, SIGTERM);
  if (Wait(graceMs, &status)) return;
  kill(pid_, SIGKILL);
  Wait(5000, &status);
}

uint16_t StartListening(const std::vector<std::string>& argv, int timeoutMs,
                        std::unique_ptr<ChildProcess>* out, std::string* error) {
  *out = ChildProcess::Start(argv, error);
  if (!*out) return 0;
  std::string line;
  const bool read = (*out)->ReadLine(timeoutMs, &line);
  const size_t at = line.find("listening on ");
  // The last colon precedes the port even when the address has colons: "listening on [::1]:54321"
  // gives 54321. Only the child's first line is examined, and on a mismatch *out still holds the
  // child.
  const size_t colon = line.rfind(':');
  if (!read || at == std::string::npos || colon == std::string::npos || colon < at) {
    *error = argv[0] + ": " + (read ? line : "no line");
    return 0;
  }
  return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}

}  // namespace quorl::support
