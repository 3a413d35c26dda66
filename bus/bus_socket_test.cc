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
    char tmpl[] = "/tmp/quorl-bus-socket-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~BindSocketTest() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(BindSocketTest, MakesAPrivateDirectoryAndASocketOnlyItsUserReaches) {
  std::string error;
  int fd = BindSocket(dir + "/a/b/bus.sock", &error);
  ASSERT_GE(fd, 0) << error;
  struct stat st;
  ASSERT_EQ(stat((dir + "/a/b/bus.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  close(fd);
}

TEST_F(BindSocketTest, LeavesALiveSocketAndOtherFilesAloneButReplacesAStaleSocket) {
  std::string error;
  const std::string live = dir + "/live.sock";
  int fd = BindSocket(live, &error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(BindSocket(live, &error), -1);
  EXPECT_NE(error.find("another daemon is listening on " + live), std::string::npos) << error;

  // A socket whose daemon died: the file is there, nobody listens.
  const std::string stale = dir + "/stale.sock";
  int old = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(old);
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
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  close(client);
  close(replaced);
  close(fd);
}

TEST_F(BindSocketTest, RefusesADirectoryOthersCanWriteAndAPathTooLong) {
  const std::string shared = dir + "/open";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  std::string error;
  EXPECT_EQ(BindSocket(shared + "/bus.sock", &error), -1);
  EXPECT_NE(error.find("written by others"), std::string::npos) << error;
  EXPECT_EQ(BindSocket(dir + "/" + std::string(120, 'x'), &error), -1);
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST(BusDefaultPath, FollowsXdgRuntimeDir) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(DefaultPath(), "/run/user/4242/quorl/bus.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultPath(), "/tmp/quorl-" + std::to_string(getuid()) + "/bus.sock");
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace quorl::bus
