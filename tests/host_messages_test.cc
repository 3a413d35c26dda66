// What the host tools say when they cannot do what was asked, so that the
// words point at the cause: a refused connect means no daemon listens
// there, a close before the first byte means the daemon serves another
// host; a robot with nothing stored in JetStream is named, with the robots
// that are; a path that cannot be used is said once.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/nats_fixture.h"
#include "tests/support/scratch_bus.h"

namespace quorl {
namespace {

using support::NatsServer;
using support::Program;
using support::ScratchDir;
using Clock = std::chrono::steady_clock;

// Waits until the program's standard error holds `text`, it exits, or 20 s
// pass; whether the text is there.
bool Says(Program& p, const std::string& text) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    if (p.err().find(text) != std::string::npos) return true;
    if (!p.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p.err().find(text) != std::string::npos;
}

// The demo daemon with one host connected that keeps reading: the daemon's
// only slot is taken.
class ServedDaemon {
 public:
  explicit ServedDaemon(const std::string& dir) {
    std::filesystem::create_directories(dir + "/bus");
    daemon_ = support::Spawn({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0", "--bind",
                              "127.0.0.1", "--bus", dir + "/bus/bus.sock"});
    std::string line;
    if (daemon_ && daemon_->ReadLine(10000, &line) && line.rfind("quorl: listening on", 0) == 0) {
      port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    EXPECT_NE(port, 0) << line;
    host_ = support::ConnectLoopback(port, 200);
    // Served once its first byte came (the turned away get none).
    uint8_t byte;
    served = host_ >= 0 && recv(host_, &byte, 1, MSG_PEEK) == 1;
    reader_ = std::thread([this] {
      uint8_t buf[65536];
      while (reading_) {
        const ssize_t n = recv(host_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    });
  }
  ~ServedDaemon() {
    reading_ = false;
    reader_.join();
    if (host_ >= 0) close(host_);
  }

  uint16_t port = 0;
  bool served = false;

 private:
  std::unique_ptr<support::ChildProcess> daemon_;
  int host_ = -1;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

TEST(HostMessages, ARefusedConnectSaysNoDaemonAndACloseBeforeTheFirstByteSaysAnotherHost) {
  ScratchDir dir;
  NatsServer nats(dir.path, "n");
  ServedDaemon served(dir.path);
  ASSERT_TRUE(served.served);
  const std::string refused = std::to_string(support::FreePort());
  const std::string taken = std::to_string(served.port);
  const std::string noDaemon = ": Connection refused (is the daemon running?)";
  const std::string otherHost = " closed before its first byte (another host is connected)";
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string says;
    bool exits;  // with status 1; else it waits and tries again
  } cases[] = {
      {"recv, refused",
       {QUORL_RECV, "-p", refused, "--jsonl"},
       "quorl-recv: cannot connect to 127.0.0.1:" + refused + noDaemon + "\n",
       true},
      {"recv, turned away",
       {QUORL_RECV, "-p", taken, "--jsonl"},
       "quorl-recv: connection to 127.0.0.1:" + taken + otherHost + "\n",
       true},
      {"bridge, refused",
       {QUORL_BRIDGE, "-p", refused, "--ws-port", "0", "--bind", "127.0.0.1"},
       "quorl-bridge: cannot connect to the daemon at 127.0.0.1:" + refused + noDaemon +
           "; trying again\n",
       false},
      {"bridge, turned away",
       {QUORL_BRIDGE, "-p", taken, "--ws-port", "0", "--bind", "127.0.0.1"},
       "quorl-bridge: the daemon at 127.0.0.1:" + taken + otherHost + "; trying again\n",
       false},
      {"uplink, refused",
       {QUORL_UPLINK, "--robot", "r1", "-p", refused, "--nats", nats.Url()},
       "quorl-uplink: cannot connect to the daemon at 127.0.0.1:" + refused + noDaemon +
           "; trying again\n",
       false},
      {"uplink, turned away",
       {QUORL_UPLINK, "--robot", "r1", "-p", taken, "--nats", nats.Url()},
       "quorl-uplink: the connection to the daemon at 127.0.0.1:" + taken + otherHost +
           "; trying again\n",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Program p(c.argv, dir.path, "case" + std::to_string(n++));
    EXPECT_TRUE(Says(p, c.says)) << c.what << ": " << p.err();
    if (c.exits) {
      EXPECT_EQ(p.Wait(10000), 1) << c.what;
    }
    const std::string err = p.err();
    // Each reason alone, and told once however often it is tried again.
    const bool turnedAway = c.says.find(otherHost) != std::string::npos;
    EXPECT_EQ(err.find(turnedAway ? "refused" : "another host"), std::string::npos)
        << c.what << ": " << err;
    EXPECT_EQ(err.find(c.says), err.rfind(c.says)) << c.what << ": " << err;
  }
}

// The stream an uplink makes, holding subjects like an uplink's; the
// payloads do not matter here.
void AddStream(const std::string& url) {
  support::AddStreamAt(url, "QUORL", "quorl.>",
                       {"quorl.r2._meta", "quorl.r1.demo_log", "quorl.r2.demo_log"});
}

TEST(HostMessages, ARobotWithNothingStoredIsNamedWithTheRobotsThatAre) {
  ScratchDir dir;
  NatsServer nats(dir.path, "n");
  AddStream(nats.Url());
  Program p(
      {QUORL_RECV, "--nats", nats.Url(), "--robot", "r9", "--robot", "r1", "--duration", "0.3"},
      dir.path, "recv");
  EXPECT_EQ(p.Wait(15000), 0) << p.err();
  const std::string err = p.err();
  EXPECT_NE(err.find("quorl-recv: the JetStream stream QUORL holds no messages of robot r9 (it "
                     "holds those of r1, r2)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("of robot r1"), std::string::npos) << err;
}

TEST(HostMessages, PathsThatCannotBeUsedAreSaidOnceAndOnlyTheSpoolDirectoryIsMade) {
  ScratchDir dir;
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(support::FreePort());
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string says;  // the one line on standard error
  } cases[] = {
      {"mcap in a missing directory",
       {QUORL_RECV, "--mcap", dir.path + "/none/x.mcap", "-p", std::to_string(support::FreePort())},
       "quorl-recv: cannot create " + dir.path + "/none/x.mcap: No such file or directory\n"},
      {"spool two levels down",
       {QUORL_UPLINK, "--robot", "r1", "--nats", nowhere, "--spool", dir.path + "/a/b"},
       "quorl-uplink: --spool: cannot make the directory " + dir.path +
           "/a/b: No such file or directory\n"},
      {"spool on a file",
       {QUORL_UPLINK, "--robot", "r1", "--nats", nowhere, "--spool", file},
       "quorl-uplink: --spool: " + file + " is not a directory\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Program p(c.argv, dir.path, "case" + std::to_string(n++));
    EXPECT_EQ(p.Wait(15000), 1) << c.what;
    EXPECT_EQ(p.err(), c.says) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/a")) << "a parent was made";

  // A missing spool directory is made, for its owner alone; the uplink then
  // goes on (to find no server).
  const std::string spool = dir.path + "/spool";
  Program p({QUORL_UPLINK, "--robot", "r1", "--nats", nowhere, "--spool", spool}, dir.path, "made");
  EXPECT_EQ(p.Wait(15000), 1) << p.err();
  EXPECT_NE(p.err().find("cannot connect to the NATS server"), std::string::npos) << p.err();
  struct stat st;
  ASSERT_EQ(stat(spool.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace quorl
