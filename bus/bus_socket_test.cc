/*
 * Checks against the real filesystem and kernel sockets which paths BindSocket accepts and
 * refuses, and what it leaves on disk afterwards. Tests built on the fixture work inside a fresh
 * temporary directory, so their sockets, links and files cannot collide. A refusal is judged by
 * its error text as well as by -1, since many causes share that result. The two tests that use
 * DefaultPath change XDG_RUNTIME_DIR for the whole process and put it back at the end.
 */
#include "bus/bus_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bus/bus_client.h"

namespace quorl::bus {
namespace {

class BindSocketTest : public ::testing::Test {
 protected:
  BindSocketTest() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorl-bus-socket-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~BindSocketTest() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(BindSocketTest, MakesItsOwnPrivateDirectoryButNoMissingParents) {
  std::string error;
  int fd = BindSocket(dir + "/a/bus.sock", &error);
  ASSERT_GE(fd, 0) << error;
  struct stat st;
  ASSERT_EQ(stat((dir + "/a/bus.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // bind creates the file with 0777 less the umask, and BindPinned sets that to 0177 around the
  // call: 0777 & ~0177 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  close(fd);

  EXPECT_EQ(BindSocket(dir + "/x/y/bus.sock", &error), -1);
  EXPECT_NE(error.find("cannot make the bus directory " + dir + "/x/y: its parent does not exist"),
            std::string::npos)
      << error;
  // Making x/y fails with ENOENT because x is missing, and x must not appear as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

TEST_F(BindSocketTest, LeavesALiveSocketAndOtherFilesAloneButReplacesAStaleSocket) {
  std::string error;
  const std::string live = dir + "/live.sock";
  int fd = BindSocket(live, &error);
  ASSERT_GE(fd, 0) << error;
  // Nothing here calls accept: the kernel completes a connection as soon as the listener's backlog
  // has room, which is enough to count as live.
  EXPECT_TRUE(DaemonAnswers(live));
  EXPECT_EQ(BindSocket(live, &error), -1);
  EXPECT_EQ(error, "another daemon serves the bus at " + live);

  // A socket whose daemon died: the file is there, nobody listens.
  const std::string stale = dir + "/stale.sock";
  // Bound but never put into listening state; close leaves the file behind, so connecting to it
  // gives ECONNREFUSED, which the probe reads as stale.
  int old = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(old);
  EXPECT_FALSE(DaemonAnswers(stale));
  int replaced = BindSocket(stale, &error);
  EXPECT_GE(replaced, 0) << error;
  std::string connectError;
  int client = Connect(stale, &connectError);
  EXPECT_GE(client, 0) << connectError;

  const std::string file = dir + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(BindSocket(file, &error), -1);
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  struct stat st;
  // The refused file must still be there: only a stale socket may be unlinked.
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  close(client);
  close(replaced);
  close(fd);
}

// A bus directory that someone else could have made or could change. Each
// setup makes `bus` (the directory that is to hold the socket) and may use
// `elsewhere`, a private directory of ours.
struct Untrusted {
  const char* name;
  void (*setup)(const std::string& bus, const std::string& elsewhere);
  // A part of the expected error, enough to tell which check refused the directory.
  const char* refusal;
  bool needsRoot = false;  // to give a directory away
};

// The chmod is needed because mkdir's mode is cut by the umask: under 022, a requested 0770 would
// become 0750 and the group-write case would test nothing.
void Mode(const std::string& bus, mode_t mode) {
  mkdir(bus.c_str(), 0700);
  chmod(bus.c_str(), mode);
}

const Untrusted kUntrusted[] = {
    {"a link to a private directory",
     [](const std::string& bus, const std::string& elsewhere) {
       (void)!symlink(elsewhere.c_str(), bus.c_str());
     },
     "is a symbolic link"},
    {"a dangling link",
     [](const std::string& bus, const std::string& elsewhere) {
       (void)!symlink((elsewhere + "/none").c_str(), bus.c_str());
     },
     "is a symbolic link"},
    {"group-writable", [](const std::string& bus, const std::string&) { Mode(bus, 0770); },
     "can be written by group or others (mode 0770)"},
    {"world-writable", [](const std::string& bus, const std::string&) { Mode(bus, 0707); },
     "(mode 0707)"},
    {"sticky like /tmp", [](const std::string& bus, const std::string&) { Mode(bus, 01777); },
     "(mode 1777)"},
    {"another user's",
     [](const std::string& bus, const std::string&) {
       mkdir(bus.c_str(), 0700);
       (void)!chown(bus.c_str(), 4242, 4242);
     },
     "belongs to uid 4242", true},
    {"a file",
     [](const std::string& bus, const std::string&) {
       // mkdir reports EEXIST for a plain file too, which BindSocket lets pass, so the refusal has
       // to come from the directory check after it.
       close(open(bus.c_str(), O_CREAT | O_WRONLY, 0600));
     },
     "Not a directory"},
};

TEST_F(BindSocketTest, RefusesABusDirectoryItCannotTrustAndBindsNothing) {
  const std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  for (const Untrusted& c : kUntrusted) {
    SCOPED_TRACE(c.name);
    // Without root the chown fails and the directory stays ours with mode 0700, which BindSocket
    // would rightly accept.
    if (c.needsRoot && geteuid() != 0) continue;
    // The case's index in the table names its directory, so the third case uses dir/2 and no setup
    // meets another's leftovers.
    const std::string bus = dir + "/" + std::to_string(&c - kUntrusted);
    c.setup(bus, elsewhere);
    std::string error;
    EXPECT_EQ(BindSocket(bus + "/bus.sock", &error), -1);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    // These two would exist if a link had been followed, either to bind in its target or to create
    // the missing one.
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/bus.sock"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/none"));
    struct stat st;
    EXPECT_NE(lstat((bus + "/bus.sock").c_str(), &st), 0);
  }
}

TEST_F(BindSocketTest, RefusesALinkPlantedAtTheDefaultDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer getenv returned; afterwards `saved`
  // only tells whether the variable was set.
  std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string target = dir + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // DefaultPath appends quorl/bus.sock to the variable, so this link sits exactly where the bus
  // directory would be.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/quorl").c_str()), 0);
  std::string error;
  EXPECT_EQ(BindSocket(DefaultPath(), &error), -1);
  EXPECT_NE(error.find(dir + "/quorl is a symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_empty(target));
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(BindSocketTest, RefusesAPathTooLongAndAnExplicitPathInAMissingDirectory) {
  std::string error;
  // The name alone exceeds sun_path (108 bytes on Linux), so the path is refused before any
  // directory is made.
  EXPECT_EQ(BindSocket(dir + "/" + std::string(120, 'x'), &error), -1);
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  // Only the directory has to exist; no bus.sock has been created in it.
  EXPECT_TRUE(ChosenDirectoryExists(dir + "/bus.sock", &error));
  EXPECT_FALSE(ChosenDirectoryExists(dir + "/new/bus.sock", &error));
  EXPECT_EQ(error, "the directory " + dir + "/new does not exist");
}

TEST(BusDefaultPath, FollowsXdgRuntimeDir) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(DefaultPath(), "/run/user/4242/quorl/bus.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultPath(), "/tmp/quorl-" + std::to_string(getuid()) + "/bus.sock");
  // No else is needed: the variable is already unset here.
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace quorl::bus
