/*
 * Exercises card path resolution and the read-only file calls against a real file system. The path
 * cases only compare strings, while the fixture cases create files, a directory and a FIFO in a
 * temporary tree and read them back through the card prefix. The card root is process-wide state,
 * so each test sets the root it needs and finally puts back the default with a null root.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quorl {
namespace {

// The card root is a subdirectory of dir_, which leaves room beside it for files that exist on
// disk but lie outside the card.
class CardFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("quorl-files-" + std::to_string(random()));
    std::filesystem::create_directories(dir_ / "card" / "config");
    SetCardRoot((dir_ / "card").c_str());
  }
  void TearDown() override {
    SetCardRoot(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST(CardPath, ResolvesCardPathsUnderTheRootAndNothingElse) {
  SetCardRoot("/root/of/card//");
  EXPECT_EQ(CardRoot(), "/root/of/card");
  // An empty result means refused. In "/MS//../b" the empty component adds no depth, so ".." takes
  // the depth from 0 to -1 and the path is rejected, whereas "a/.." goes 1, 0 and passes with its
  // dots kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/MS/config/wavelan.cfg", "/root/of/card/config/wavelan.cfg"},
      {"/MS/", "/root/of/card/"},
      {"/MS/a/../config.cfg", "/root/of/card/a/../config.cfg"},
      {"/MS/..a/b", "/root/of/card/..a/b"},
      {"/MS", "/MS"},
      {"/MSX/a", "/MSX/a"},
      {"/ms/a", "/ms/a"},
      {"/etc/passwd", "/etc/passwd"},
      {"config.cfg", "config.cfg"},
      // Climbing above the card does not resolve.
      {"/MS/..", ""},
      {"/MS/../etc/passwd", ""},
      {"/MS/a/../../b", ""},
      {"/MS/./../b", ""},
      {"/MS//../b", ""},
      {"", ""},
  };
  for (const auto& [path, resolved] : cases) EXPECT_EQ(ResolveCardPath(path), resolved) << path;
  EXPECT_EQ(ResolveCardPath(nullptr), "");

  // Stripping slashes leaves an empty root, and the joining slash then gives "/x" rather than
  // "//x".
  SetCardRoot("/");
  EXPECT_EQ(ResolveCardPath("/MS/x"), "/x");
  SetCardRoot(nullptr);
}

TEST(CardPath, DefaultRootIsQuorlCardElseMs) {
  const char* saved = getenv("QUORL_CARD");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string savedValue = saved ? saved : "";

  setenv("QUORL_CARD", "/some/card/", 1);
  SetCardRoot(nullptr);
  EXPECT_EQ(CardRoot(), "/some/card");
  setenv("QUORL_CARD", "", 1);
  SetCardRoot(nullptr);
  EXPECT_EQ(CardRoot(), "/MS");
  unsetenv("QUORL_CARD");
  SetCardRoot("");
  EXPECT_EQ(CardRoot(), "/MS");
  EXPECT_EQ(ResolveCardPath("/MS/config/config.cfg"), "/MS/config/config.cfg");

  // Restored before the reset, since a null root reads the environment again.
  if (saved) setenv("QUORL_CARD", savedValue.c_str(), 1);
  SetCardRoot(nullptr);
}

TEST_F(CardFiles, ReadsACardFileToItsEnd) {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "card" / "config" / "a.cfg", std::ios::binary) << bytes;

  uint64_t before = OpenAttemptCount();
  int fd = OpenReadOnly("/MS/config/a.cfg");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenAttemptCount() - before, 1u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  std::string got;
  char buf[132];
  long n;
  // 1000 bytes arrive as seven reads of 132 and one of 76, then 0 marks the end.
  while ((n = ReadSome(fd, buf, sizeof(buf))) > 0) {
    EXPECT_LE(n, 132);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, bytes);
  CloseFile(fd);
}

TEST_F(CardFiles, FilesThatCannotBeReadFail) {
  // Exists just outside the card, so only the refusal keeps it from opening.
  std::ofstream(dir_ / "outside.cfg") << "a = 1;";
  EXPECT_EQ(OpenReadOnly("/MS/../outside.cfg"), -1);
  EXPECT_EQ(OpenReadOnly("/MS/config/missing.cfg"), -1);
  EXPECT_EQ(OpenReadOnly(nullptr), -1);

  // A directory opens, but cannot be read.
  int fd = OpenReadOnly("/MS/config");
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(ReadSome(fd, buf, sizeof(buf)), -1);
  CloseFile(fd);
  CloseFile(-1);  // ignored
}

TEST_F(CardFiles, FifoNeverBlocks) {
  std::filesystem::path fifo = dir_ / "card" / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // No writer: opens at once and reads as an empty file.
  int fd = OpenReadOnly("/MS/fifo");
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(ReadSome(fd, buf, sizeof(buf)), 0);

  // A silent writer: the read fails instead of waiting.
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // A non-blocking open for writing needs a reader, here fd; without one it fails with ENXIO.
  ASSERT_GE(writer, 0);
  EXPECT_EQ(ReadSome(fd, buf, sizeof(buf)), -1);
  ASSERT_EQ(write(writer, "ab", 2), 2);
  EXPECT_EQ(ReadSome(fd, buf, sizeof(buf)), 2);
  close(writer);
  CloseFile(fd);
}

}  // namespace
}  // namespace quorl
