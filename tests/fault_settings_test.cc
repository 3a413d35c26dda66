// Settings files as people leave them on a card: empty, binary, huge,
// unreadable, not files at all. The daemon says what it could not read,
// where and why, keeps the defaults for what it did not find, and serves its
// host as ever.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/fault_host.h"
#include "tests/support/fault_process.h"

namespace quorl::fault {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Many statements of a key the daemon does not look for, then SenderID.
std::string HugeWithSenderAtTheEnd(size_t bytes) {
  const std::string line = "dump_filler = 1; // the first statement of a key wins\n";
  std::string s;
  s.reserve(bytes + 64);
  while (s.size() < bytes) s += line;
  return s + "SenderID = 9;\n";
}

void MakeDirectory(const CardCopy& card, const std::string& file) {
  std::filesystem::remove(card.File(file));
  std::filesystem::create_directory(card.File(file));
}

struct Case {
  const char* name;
  std::function<void(const CardCopy&)> prepare;
  int sender;           // the SenderID the host must see
  const char* message;  // part of a line the daemon must print before it listens, or nullptr
};

bool Says(const std::vector<std::string>& lines, const char* message) {
  for (const std::string& l : lines) {
    if (l.find(message) != std::string::npos) return true;
  }
  return false;
}

TEST(FaultSettings, EmptyBinaryHugeAndUnreadableFilesGiveClearMessagesDefaultsAndNoCrash) {
  const Case cases[] = {
      {"wavelan.cfg empty", [](const CardCopy& c) { c.Write("config/wavelan.cfg", ""); }, 1,
       nullptr},
      {"wavelan.cfg binary",
       [](const CardCopy& c) { c.Write("config/wavelan.cfg", RandomBytes(64 * 1024, 7)); }, 1,
       "config/wavelan.cfg: binary content"},
      {"wavelan.cfg NUL bytes",
       [](const CardCopy& c) { c.Write("config/wavelan.cfg", std::string(100000, '\0')); }, 1,
       "config/wavelan.cfg: binary content"},
      {"wavelan.cfg huge, read up to its limit",
       [](const CardCopy& c) { c.Write("config/wavelan.cfg", HugeWithSenderAtTheEnd(8 << 20)); }, 1,
       "config/wavelan.cfg: larger than 1048576 bytes"},
      {"wavelan.cfg huge, one endless line",
       [](const CardCopy& c) {
         c.Write("config/wavelan.cfg", std::string(16 << 20, 'x') + "SenderID = 9;");
       },
       1, "config/wavelan.cfg: line 1: more than 1023 bytes"},
      {"wavelan.cfg missing",
       [](const CardCopy& c) { std::filesystem::remove(c.File("config/wavelan.cfg")); }, 1,
       "config/wavelan.cfg: No such file or directory"},
      {"wavelan.cfg a directory", [](const CardCopy& c) { MakeDirectory(c, "config/wavelan.cfg"); },
       1, "config/wavelan.cfg: a directory, not a regular file"},
      {"wavelan.cfg a FIFO nobody writes",
       [](const CardCopy& c) {
         std::filesystem::remove(c.File("config/wavelan.cfg"));
         ASSERT_EQ(mkfifo(c.File("config/wavelan.cfg").c_str(), 0600), 0);
       },
       1, "config/wavelan.cfg: a FIFO, not a regular file"},
      {"config.cfg binary",
       [](const CardCopy& c) { c.Write("config/config.cfg", RandomBytes(64 * 1024, 11)); }, 1,
       "config/config.cfg: binary content"},
      {"config.cfg a directory", [](const CardCopy& c) { MakeDirectory(c, "config/config.cfg"); },
       1, "config/config.cfg: a directory, not a regular file"},
      {"stream_output_cfg names a missing file",
       [](const CardCopy& c) {
         c.Write("config/config.cfg", "stream_output_cfg = /MS/config/nowhere.cfg;");
       },
       1, "config/nowhere.cfg: No such file or directory"},
      {"stream_output_cfg climbs off the card",
       [](const CardCopy& c) {
         c.Write("config/config.cfg", "stream_output_cfg = /MS/../../etc/passwd;");
       },
       1, "  /MS/../../etc/passwd: the path climbs above the card root"},
      {"stream_output_cfg names /dev/zero",
       [](const CardCopy& c) { c.Write("config/config.cfg", "stream_output_cfg = /dev/zero;"); }, 1,
       "  /dev/zero: a character device, not a regular file"},
      {"stream-output file huge and binary",
       [](const CardCopy& c) { c.Write("config/stream_output.cfg", RandomBytes(4 << 20, 13)); }, 1,
       "config/stream_output.cfg: binary content"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CardCopy card;
    k.prepare(card);
    Daemon daemon(CardOptions(card));
    ASSERT_TRUE(daemon.Started()) << daemon.Error();
    if (k.message != nullptr) {
      EXPECT_TRUE(Says(daemon.StartupLines(), "problem reading file /"));
      EXPECT_TRUE(Says(daemon.StartupLines(), k.message)) << "no line: " << k.message;
    } else {
      EXPECT_EQ(daemon.StartupLines().size(), 1u) << daemon.StartupLines().front();
    }
    int fd = ConnectHostWhenAccepted(daemon.port());
    ASSERT_GE(fd, 0);
    StreamChecker c;
    EXPECT_TRUE(ReceivePackets(fd, c, 30, 5000)) << "output did not stay on";
    EXPECT_FALSE(c.FormatError()) << c.ErrorMessage();
    EXPECT_EQ(c.corrupt, 0u);
    ASSERT_EQ(c.senders.size(), 1u);
    EXPECT_EQ(c.senders.begin()->first, k.sender);
    close(fd);
    EXPECT_EQ(daemon.Terminate(), 0);
  }
}

// Only a user other than root can be kept from reading a file.
TEST(FaultSettings, FileWithoutReadPermissionGivesItsMessageAndTheDefaults) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  CardCopy card;
  card.Write("config/wavelan.cfg", "SenderID = 9;");
  ASSERT_EQ(chmod(card.File("config/wavelan.cfg").c_str(), 0), 0);
  Daemon daemon(CardOptions(card));
  ASSERT_TRUE(daemon.Started()) << daemon.Error();
  EXPECT_TRUE(Says(daemon.StartupLines(), "problem reading file /MS/config/wavelan.cfg"));
  EXPECT_TRUE(Says(daemon.StartupLines(), "config/wavelan.cfg: Permission denied"));
  int fd = ConnectHostWhenAccepted(daemon.port());
  ASSERT_GE(fd, 0);
  StreamChecker c;
  EXPECT_TRUE(ReceivePackets(fd, c, 30, 5000));
  ASSERT_EQ(c.senders.size(), 1u);
  EXPECT_EQ(c.senders.begin()->first, 1);
  close(fd);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// Under --syslog the console lines (a missing settings file here) go to the
// log: the daemon's standard output stays empty. Without --syslog the same
// start prints them, which shows that the output is read.
TEST(FaultSettings, SyslogKeepsStandardOutputEmpty) {
  for (bool syslog : {false, true}) {
    SCOPED_TRACE(syslog ? "--syslog" : "console");
    CardCopy card;
    std::filesystem::remove(card.File("config/wavelan.cfg"));
    TempDir dir;
    const std::string bus = dir.path() + "/bus.sock";
    std::vector<std::string> argv = {QUORL_BINARY, "--card", card.root(), "--port", "0",
                                     "--bind",     "127.0.0.1", "--bus", bus};
    if (syslog) argv.push_back("--syslog");
    std::string error;
    auto child = support::ChildProcess::Start(argv, &error);
    ASSERT_NE(child, nullptr) << error;
    // The bus listens after the first settings file was read and before the
    // others are: wait for it, then for the rest of the start.
    struct stat st;
    for (int i = 0; i < 200 && stat(bus.c_str(), &st) != 0; ++i) usleep(50 * 1000);
    ASSERT_EQ(stat(bus.c_str(), &st), 0) << "the daemon did not start";
    std::string line;
    if (!syslog) {
      ASSERT_TRUE(child->ReadLine(5000, &line));
      EXPECT_EQ(line, "problem reading file /MS/config/wavelan.cfg");
    }
    usleep(300 * 1000);
    child->Stop();
    while (child->ReadLine(1000, &line)) {
    }
    if (syslog) {
      EXPECT_TRUE(child->lines().empty()) << child->lines().front();
    }
  }
}

}  // namespace
}  // namespace quorl::fault
