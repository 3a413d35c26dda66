/*
 * Builds a rate-limited network link between two network namespaces on one machine by running the
 * ip and tc tools as child processes. Make runs the setup commands in order and stops at the first
 * that fails; the object it returns owns both namespaces and deletes them when destroyed. InA and
 * InB only build command lines that enter a namespace, for the caller or Run to start. Run is the
 * one place here that spawns a process, waits for it and collects its output.
 */
#include "tests/support/shaped_link.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern char** environ;

namespace quorl::support {

namespace {

std::string Tool(const char* name) {
  // posix_spawn does no PATH search, so the usual directories are tried here.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

int ShapedLink::Run(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> args = argv;
  if (!args.empty() && args[0].find('/') == std::string::npos) args[0] = Tool(args[0].c_str());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copies at 1 and 2 lack the flag
  // and survive.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = -1;
  int err = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write end, the read loop below would never see end of file.
  close(pipeFds[1]);
  std::string text;
  if (err == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      // Output past the cap is read and dropped, so that a talkative child does not block on a
      // full pipe.
      if (n > 0 && text.size() < 65536) text.append(buf, size_t(n));
    }
  }
  close(pipeFds[0]);
  if (output != nullptr) *output = err == 0 ? text : std::string(std::strerror(err));
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<ShapedLink> ShapedLink::Make(const std::string& rate, const std::string& latency,
                                             std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root (network namespaces, veth and tc)";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  // The pid separates concurrent processes, the counter the links of one process: pid 1234 gives
  // "1234n0", then "1234n1".
  const std::string tag = std::to_string(getpid()) + "n" + std::to_string(counter++);
  // Interface names have at most 15 characters: "qv" + pid + "n" + k + side.
  const std::string vethA = "qv" + tag + "a", vethB = "qv" + tag + "b";
  // Made before the first command, so that an early return also runs the destructor.
  std::unique_ptr<ShapedLink> link(new ShapedLink("quorl-link-" + tag + "-a",
                                                  "quorl-link-" + tag + "-b"));
  const std::string& a = link->nsA_;
  const std::string& b = link->nsB_;
  // Both namespaces must exist before the veth pair that spans them. The tbf qdisc shapes what
  // leaves vethA, so only traffic from A to B is limited.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", a},
      {"ip", "netns", "add", b},
      {"ip", "-n", a, "link", "add", vethA, "type", "veth", "peer", "name", vethB, "netns", b},
      {"ip", "-n", a, "addr", "add", std::string(kAddressA) + "/30", "dev", vethA},
      {"ip", "-n", b, "addr", "add", std::string(kAddressB) + "/30", "dev", vethB},
      {"ip", "-n", a, "link", "set", "lo", "up"},
      {"ip", "-n", b, "link", "set", "lo", "up"},
      {"ip", "-n", a, "link", "set", vethA, "up"},
      {"ip", "-n", b, "link", "set", vethB, "up"},
      // A burst of a few packets: the link's rate holds over milliseconds,
      // as a radio's does, rather than letting a large first burst through.
      {"tc", "-n", a, "qdisc", "add", "dev", vethA, "root", "tbf", "rate", rate, "burst", "16kb",
       "latency", latency},
  };
  for (const auto& step : steps) {
    std::string out;
    int status = Run(step, &out);
    if (status != 0) {
      *why = "'" + Joined(step) + "' failed (" + std::to_string(status) + "): " + out;
      while (!why->empty() && why->back() == '\n') why->pop_back();
      return nullptr;  // the destructor deletes what was made
    }
  }
  return link;
}

ShapedLink::~ShapedLink() {
  // Deleting a namespace also destroys its veth end, and with it the peer. Failures are ignored,
  // since after a partial setup a namespace may not exist.
  Run({"ip", "netns", "del", nsA_});
  Run({"ip", "netns", "del", nsB_});
}

int ShapedLink::SetDefaultCongestionControlA(const std::string& name, std::string* why) const {
  // Run resolves only the first word, which is ip here, so sysctl is looked up separately.
  return Run(InA({Tool("sysctl"), "-q", "-w", "net.ipv4.tcp_congestion_control=" + name}), why);
}

std::vector<std::string> ShapedLink::InA(const std::vector<std::string>& argv) const {
  std::vector<std::string> v = {Tool("ip"), "netns", "exec", nsA_};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

std::vector<std::string> ShapedLink::InB(const std::vector<std::string>& argv) const {
  std::vector<std::string> v = {Tool("ip"), "netns", "exec", nsB_};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

}  // namespace quorl::support
