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

TEST(DaemonBus, ADirectoryOfAnotherUserIsSaidToBeTheirsThoughADaemonServesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  Scratch scratch;
  const std::string dir = scratch.dir + "/theirs";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/bus.sock";
  auto first = StartDaemon(scratch.dir, {"--bus", path});
  ASSERT_TRUE(first != nullptr && Listening(*first));
  ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);

  auto second = StartDaemon(scratch.dir, {"--bus", path});
  ASSERT_NE(second, nullptr);
  std::string output;
  EXPECT_EQ(ExitOf(*second, &output), 1);
  EXPECT_EQ(output, "quorl: no bus at " + path + ": the directory " + dir +
                        " belongs to uid 4242, not this user (uid 0) or root; choose another "
                        "with --bus\n");
  first->Stop();
}

// `argv` as user `uid` of group `gid` with the supplementary `groups`
// (comma-separated, empty: none), by util-linux's setpriv; standard error
// merged into the standard output that ChildProcess reads.
std::unique_ptr<support::ChildProcess> StartAs(uid_t uid, gid_t gid, const std::string& groups,
                                               const std::vector<std::string>& argv) {
  std::vector<std::string> all = {"/bin/sh",
                                  "-c",
                                  "exec \"$@\" 2>&1",
                                  "sh",
                                  "setpriv",
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid),
                                  groups.empty() ? "--clear-groups" : "--groups=" + groups};
  all.insert(all.end(), argv.begin(), argv.end());
  std::string error;
  auto child = support::ChildProcess::Start(all, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// A service's bus as a package sets it up: the daemon runs as its own user
// in a directory of its user and group (mode 0750); producers of other
// users publish there when they are in the group, and only then.
TEST(DaemonBus, ABusSharedWithItsGroupTakesTheRegionsOfTheGroupsMembersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "running the daemon and producers as other users needs root";
  constexpr uid_t kService = 4243, kMember = 4245, kOutsider = 4246;
  constexpr gid_t kGroup = 4244;
  Scratch scratch;
  ASSERT_EQ(chmod(scratch.dir.c_str(), 0755), 0);
  const std::string dir = scratch.dir + "/run";
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(chown(dir.c_str(), kService, kGroup), 0);
  const std::string path = dir + "/bus.sock";
  auto daemon = StartAs(
      kService, kGroup, "",
      {QUORL_BINARY, "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1", "--bus", path});
  ASSERT_TRUE(daemon != nullptr && Listening(*daemon));
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, kService);
  EXPECT_EQ(st.st_gid, kGroup);

  const auto pub = [&path](const char* wait) -> std::vector<std::string> {
    return {"sh", "-c",
            std::string("echo hello | ") + QUORL_PUB + " --wait " + wait + " --bus " + path};
  };
  auto member = StartAs(kMember, kMember, std::to_string(kGroup), pub("5"));
  ASSERT_NE(member, nullptr);
  std::string said;
  EXPECT_EQ(ExitOf(*member, &said), 0) << said;
  EXPECT_EQ(said, "") << "published without a word";

  auto outsider = StartAs(kOutsider, kOutsider, "", pub("0"));
  ASSERT_NE(outsider, nullptr);
  said.clear();
  EXPECT_EQ(ExitOf(*outsider, &said), 1) << said;
  EXPECT_NE(said.find("refusing the bus at " + path + ": the directory " + dir +
                      " belongs to uid 4243, not this user (uid 4246) or root, and this user is "
                      "not in its group (gid 4244)"),
            std::string::npos)
      << said;
  daemon->Stop();
}

}  // namespace
}  // namespace quorl
