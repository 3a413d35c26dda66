// The daemon's bus at start-up, as a user meets it: one daemon per bus, a
// stale socket replaced, no directory made for a path the user chose, no
// link followed for the default one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "bus/bus_client.h"

namespace quorl {
namespace {

// A scratch directory that stands for $XDG_RUNTIME_DIR as well.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/quorl-daemon-bus-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// The quorl binary with `args` and XDG_RUNTIME_DIR=`runtime`, its standard
// error merged into the standard output that ChildProcess reads.
std::unique_ptr<support::ChildProcess> StartDaemon(const std::string& runtime,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec env \"$@\" 2>&1", "sh",
                                   "XDG_RUNTIME_DIR=" + runtime};
  for (const char* a : {QUORL_BINARY, "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1"}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto child = support::ChildProcess::Start(argv, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

bool Listening(support::ChildProcess& daemon) {
  std::string line;
  while (daemon.ReadLine(10000, &line)) {
    if (line.rfind("quorl: listening on", 0) == 0) return true;
  }
  return false;
}

// Waits for the daemon to exit on its own: its exit status and everything
// it printed, one line after another.
int ExitOf(support::ChildProcess& daemon, std::string* output) {
  int status = -1;
  if (!daemon.Wait(10000, &status)) return -1;
  std::string line;
  while (daemon.ReadLine(1000, &line)) {
  }
  for (const std::string& l : daemon.lines()) *output += l + "\n";
  return status;
}

bool BusAnswers(const std::string& path) {
  std::string error;
  int fd = bus::Connect(path, &error);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(DaemonBus, ASecondDaemonOnABusThatIsServedExitsOneNamingThePathAndBus) {
  struct Case {
    const char* name;
    bool explicitPath;
  };
  for (const Case c : {Case{"--bus PATH", true}, Case{"the default path", false}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const std::string path =
        c.explicitPath ? scratch.dir + "/bus.sock" : scratch.dir + "/quorl/bus.sock";
    std::vector<std::string> args;
    if (c.explicitPath) args = {"--bus", path};
    auto first = StartDaemon(scratch.dir, args);
    ASSERT_TRUE(first != nullptr && Listening(*first));

    auto second = StartDaemon(scratch.dir, args);
    ASSERT_NE(second, nullptr);
    std::string output;
    EXPECT_EQ(ExitOf(*second, &output), 1);
    EXPECT_EQ(output, "quorl: another daemon serves the bus at " + path +
                          "; stop it or choose another with --bus\n");
    // The first one keeps its bus: the second took nothing away.
    EXPECT_TRUE(BusAnswers(path));
    first->Stop();
  }
}

TEST(DaemonBus, TheSocketOfADaemonThatWasKilledIsReplaced) {
  Scratch scratch;
  const std::string path = scratch.dir + "/bus.sock";
  auto killed = StartDaemon(scratch.dir, {"--bus", path});
  ASSERT_TRUE(killed != nullptr && Listening(*killed));
  ASSERT_EQ(kill(killed->pid(), SIGKILL), 0);
  int status;
  ASSERT_TRUE(killed->Wait(10000, &status));
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);  // left behind
  EXPECT_FALSE(BusAnswers(path));

  auto next = StartDaemon(scratch.dir, {"--bus", path});
  ASSERT_TRUE(next != nullptr && Listening(*next));
  EXPECT_TRUE(BusAnswers(path));
}

TEST(DaemonBus, ABusPathItCannotUseEndsTheDaemonAndMakesNothing) {
  struct Case {
    const char* name;
    std::string bus;  // relative to the scratch directory; empty: the default
    void (*plant)(const std::string& scratch);
    std::string said;  // after "quorl: no bus at <path>: "
  };
  const std::vector<Case> cases = {
      {"--bus in a missing directory", "none/bus.sock", nullptr,
       "the directory @/none does not exist; create it or choose another with --bus"},
      {"--bus two missing levels down", "none/dir/bus.sock", nullptr,
       "the directory @/none/dir does not exist; create it or choose another with --bus"},
      {"a link planted as the default directory", "",
       [](const std::string& scratch) {
         mkdir((scratch + "/target").c_str(), 0700);
         (void)!symlink((scratch + "/target").c_str(), (scratch + "/quorl").c_str());
       },
       "@/quorl is a symbolic link, not a directory; choose another with --bus"},
      {"--bus in a directory others can write", "open/bus.sock",
       [](const std::string& scratch) {
         mkdir((scratch + "/open").c_str(), 0700);
         chmod((scratch + "/open").c_str(), 0777);
       },
       "the directory @/open can be written by group or others (mode 0777); choose another "
       "with --bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    if (c.plant != nullptr) c.plant(scratch.dir);
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(scratch.dir),
                                      std::filesystem::recursive_directory_iterator());
    const std::string path =
        c.bus.empty() ? scratch.dir + "/quorl/bus.sock" : scratch.dir + "/" + c.bus;
    std::vector<std::string> args;
    if (!c.bus.empty()) args = {"--bus", path};
    auto daemon = StartDaemon(scratch.dir, args);
    ASSERT_NE(daemon, nullptr);
    std::string output;
    EXPECT_EQ(ExitOf(*daemon, &output), 1);
    std::string said = c.said;
    said.replace(said.find('@'), 1, scratch.dir);
    EXPECT_EQ(output, "quorl: no bus at " + path + ": " + said + "\n");
    const auto after = std::distance(std::filesystem::recursive_directory_iterator(scratch.dir),
                                     std::filesystem::recursive_directory_iterator());
    EXPECT_EQ(after, before) << "the daemon made something in " << scratch.dir;
  }
}

}  // namespace
}  // namespace quorl
