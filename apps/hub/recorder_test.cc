/*
 * Checks EnforceCap on real files in a temporary directory, with sizes and ages chosen so that the
 * order of removal shows. The two calls build on each other: the second starts from what the first
 * left.
 */
#include "apps/hub/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorl::hub {
namespace {

namespace fs = std::filesystem;

TEST(HubRecorder, TheCapRemovesTheOldestFilesButNeverTheNewOneNorOthers) {
  char dir[] = "/tmp/quorl-hub-cap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const auto write = [&](const std::string& name, size_t size, int ageSeconds) {
    const fs::path p = fs::path(dir) / name;
    std::ofstream(p) << std::string(size, 'x');
    // Sets the age explicitly, since files written this quickly could otherwise have times too
    // close to sort by.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  };
  write("a-old.mcap", 400, 30);
  write("b-mid.mcap", 400, 20);
  write("c-new.mcap", 400, 10);
  // At 5000 bytes, this file would push out c-new.mcap as well if it were counted.
  write("notes.txt", 5000, 40);        // not a recording
  write("d-writing.mcap.part", 5000, 40);  // one being written
  write("e-just.mcap", 700, 0);
  // 1900 bytes of recordings, a cap of 1200: the two oldest go.
  EnforceCap(dir, 1200, std::string(dir) + "/e-just.mcap");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "a-old.mcap"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "b-mid.mcap"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "c-new.mcap"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "notes.txt"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "d-writing.mcap.part"));
  // A cap below the file just written keeps it.
  EnforceCap(dir, 100, std::string(dir) + "/e-just.mcap");
  // The first call left 400 + 700 = 1100 bytes; removing this file leaves 700, still above 100,
  // but only the kept file remains.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "c-new.mcap"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "e-just.mcap"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorl::hub
