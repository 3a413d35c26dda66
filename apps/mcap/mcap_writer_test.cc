/*
 * Checks the MCAP writer from the outside: its CRC against known values, its files by reading them
 * back through support::McapCheck, and its errors by their text. The reader's result is one JSON
 * value per message, in order, followed by one closing report, which is why the tests expect one
 * line more than they wrote. Tests that need files share a fixture that gives each its own
 * temporary directory.
 */
#include "apps/mcap/mcap_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/mcap_check.h"

namespace quorl::host::mcap {
namespace {

using Json = nlohmann::json;

class McapWriterTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/quorl-mcap-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The closing report carries a "summary" object in the default mode and a "scan" object when
  // scan is true.
  static std::vector<Json> Check(const std::string& path, bool scan = false) {
    return support::McapCheck(path, scan);
  }

  std::string dir_;
};

TEST(Crc32Test, MatchesZlibAndContinuesAcrossPieces) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  // The lengths reach both loops of Crc32: 0 and 1 byte use no group of eight, 9 bytes make one
  // group and one single byte, and 43 make five groups and three single bytes.
  const Case cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(Crc32(p, c.text.size()), c.crc) << c.text;
    // Both ends are included, so an empty first or last piece must leave the CRC as it was. Moving
    // the cut also shifts where the groups of eight begin.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(Crc32(p + cut, c.text.size() - cut, Crc32(p, cut)), c.crc) << c.text << " " << cut;
    }
  }
}

// Messages on three channels (one without a schema, one that first appears
// in a later chunk), written with a layout and read back by the independent
// reader: every message, time and sequence, and a summary that agrees.
TEST_F(McapWriterTest, TheIndependentReaderReadsEveryLayoutWeWrite) {
  struct Case {
    const char* what;
    size_t chunkSize;
    bool compress;
    int messages;
  };
  const Case cases[] = {
      {"one zstd chunk", 1 << 20, true, 30},
      {"a chunk per few messages", 200, true, 30},
      {"uncompressed chunks", 300, false, 30},
      {"no messages", 1 << 20, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("layout.mcap");
    McapWriter w;
    McapWriter::Options options;
    options.chunkSize = c.chunkSize;
    options.compress = c.compress;
    options.library = "quorl test";
    ASSERT_TRUE(w.Open(path, options).ok());
    const uint16_t schema = w.AddSchema("imu", "jsonschema", R"({"type":"object"})");
    const uint16_t imu = w.AddChannel(schema, "imu", "json", {{"unit", "m"}});
    const uint16_t bare = w.AddChannel(0, "bare", "json", {});
    const uint16_t late = w.AddChannel(schema, "late", "json", {});
    std::vector<Json> want;
    for (int i = 0; i < c.messages; ++i) {
      // Even i below 20 go to imu, odd ones to bare, and 20 to 29 to late, which gives the ten
      // messages per channel expected below.
      const uint16_t channel = i < 20 ? (i % 2 ? bare : imu) : late;
      const std::string data = R"({"i":)" + std::to_string(i) + "}";
      // The publish time is 5 ns earlier, so a mix-up of the two fields would show.
      const uint64_t log = 1'700'000'000'000'000'000 + uint64_t(i) * 1000;
      ASSERT_TRUE(w.Write({channel, uint32_t(100 + i), log, log - 5,
                           reinterpret_cast<const uint8_t*>(data.data()), data.size()})
                      .ok());
      want.push_back({{"topic", channel == imu ? "imu" : channel == bare ? "bare" : "late"},
                      {"sequence", 100 + i},
                      {"log_time", std::to_string(log)},
                      {"publish_time", std::to_string(log - 5)},
                      {"data", {{"i", i}}}});
      want.back()["schema"] = channel == bare ? Json(nullptr) : Json("imu");
    }
    ASSERT_TRUE(w.AddMetadata("quorl", {{"catalog", "[]"}, {"loss", "{}"}}).ok());
    ASSERT_TRUE(w.Close().ok());

    const std::vector<Json> lines = Check(path);
    ASSERT_EQ(lines.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
    const Json& s = lines.back()["summary"];
    EXPECT_EQ(s["messages"], c.messages);
    EXPECT_EQ(s["chunks"], w.chunkCount());
    EXPECT_EQ(s["chunk_indexes"], w.chunkCount());
    // Without messages no chunk is written, so there is no compression to compare.
    if (c.messages > 0) {
      EXPECT_EQ(s["compression"], Json::array({c.compress ? "zstd" : ""}));
      EXPECT_EQ(s["channel_message_counts"], Json::parse(R"({"imu":10,"bare":10,"late":10})"));
    }
    if (c.chunkSize < 1000 && c.messages > 0) {
      // With a limit of 300 the first chunk holds a schema of 53 bytes, channels of 45 and 33 and
      // five messages of 38, 321 in all, so 30 messages need several chunks.
      EXPECT_GT(w.chunkCount(), 3u);
    }
    // The summary lists every channel and schema that was added, so these counts hold for the case
    // without messages too.
    EXPECT_EQ(s["channels"], 3);
    EXPECT_EQ(s["schemas"], 1);
    EXPECT_EQ(s["library"], "quorl test");
    EXPECT_EQ(s["metadata"], Json::parse(R"({"quorl":{"catalog":"[]","loss":"{}"}})"));
  }
}

// A file cut anywhere, as a kill leaves it, yields every message of the
// chunks before the cut to a reader that scans, and nothing else.
TEST_F(McapWriterTest, AFileCutShortKeepsEveryWholeChunk) {
  const std::string path = Path("whole.mcap");
  McapWriter w;
  McapWriter::Options options;
  // Five small messages stay far below this limit, so only the explicit CloseChunk ends a chunk
  // and each holds exactly five.
  options.chunkSize = 1 << 20;
  ASSERT_TRUE(w.Open(path, options).ok());
  const uint16_t schema = w.AddSchema("s", "jsonschema", R"({"type":"object"})");
  const uint16_t a = w.AddChannel(schema, "a", "json", {});
  const uint16_t b = w.AddChannel(0, "b", "json", {});
  std::vector<uint64_t> chunkEnds;  // file size after each chunk and its indexes
  const std::string data = R"({"x":1})";
  for (int chunk = 0; chunk < 4; ++chunk) {
    for (int i = 0; i < 5; ++i) {
      // The second channel only in odd chunks: each chunk carries the
      // channels it uses, whichever came before.
      const uint16_t channel = (chunk % 2 == 1 && i % 2 == 1) ? b : a;
      // The sequence runs from 0 to 19 across the chunks, so a message's position in the reader's
      // result equals its sequence.
      ASSERT_TRUE(w.Write({channel, uint32_t(chunk * 5 + i), uint64_t(chunk * 5 + i), 0,
                           reinterpret_cast<const uint8_t*>(data.data()), data.size()})
                      .ok());
    }
    ASSERT_TRUE(w.CloseChunk().ok());
    chunkEnds.push_back(w.fileBytes());
  }
  ASSERT_TRUE(w.Close().ok());
  const auto size = std::filesystem::file_size(path);

  struct Cut {
    uint64_t at;
    size_t messages;
  };
  // A chunk's fields before its records take 53 bytes with zstd, so 30 bytes in is still among
  // them and 60 is 7 bytes into the records. Each whole chunk before the cut counts for five
  // messages.
  const std::vector<Cut> cuts = {
      {20, 0},                       // inside the Header
      {chunkEnds[0] - 1, 5},         // the first chunk whole, its last index cut
      {chunkEnds[0] + 30, 5},        // the second chunk's header cut
      {chunkEnds[1] + 60, 10},       // inside the third chunk's records
      {chunkEnds[3], 20},            // no DataEnd, summary or footer
      {size - 1, 20},                // the last magic byte missing
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.at);
    const std::string cutPath = Path("cut.mcap");
    // Each cut starts from a fresh copy, because resize_file shortens the file in place.
    std::filesystem::copy_file(path, cutPath, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cutPath, cut.at);
    const std::vector<Json> lines = Check(cutPath, /*scan=*/true);
    ASSERT_EQ(lines.size(), cut.messages + 1);
    for (size_t i = 0; i < cut.messages; ++i) EXPECT_EQ(lines[i]["sequence"], i);
    EXPECT_EQ(lines.back()["scan"]["complete"], false);
  }
}

TEST_F(McapWriterTest, TheFirstFailureStaysAndNamesItsCause) {
  McapWriter missing;
  const Status s = missing.Open(Path("no/such/dir.mcap"), {});
  EXPECT_EQ(s.ToString(),
            "IO error: cannot create " + Path("no/such/dir.mcap") + ": No such file or directory");

  // /dev/full takes the open and refuses the first write: the chunk's.
  McapWriter full;
  McapWriter::Options options;
  // One message record is 9 + 22 + 100 = 131 bytes, so the first Write passes 64 and closes the
  // chunk. The magic and Header were only gathered in memory until then, which is why Open
  // succeeds.
  options.chunkSize = 64;
  ASSERT_TRUE(full.Open("/dev/full", options).ok());
  const uint16_t channel = full.AddChannel(0, "t", "json", {});
  const std::string data(100, ' ');
  const Message m{channel, 1, 1, 1, reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  const Status first = full.Write(m);
  EXPECT_EQ(first.ToString(), "IO error: writing the MCAP file failed: No space left on device");
  EXPECT_TRUE(full.failed());
  // The stored status is returned before anything is added to the chunk, and Close stops at the
  // same status.
  EXPECT_EQ(full.Write(m).ToString(), first.ToString());
  EXPECT_EQ(full.Close().ToString(), first.ToString());

  McapWriter w;
  ASSERT_TRUE(w.Open(Path("refused.mcap"), {}).ok());
  EXPECT_EQ(w.AddChannel(3, "t", "json", {}), 0) << "schema 3 was never added";
  // A new writer is needed, as w has already failed and would return its own first failure.
  McapWriter w2;
  ASSERT_TRUE(w2.Open(Path("refused2.mcap"), {}).ok());
  EXPECT_EQ(w2.Write({7, 0, 0, 0, nullptr, 0}).ToString(),
            "Not found: a message for channel 7, which was never added");
  EXPECT_EQ(w2.Close().code(), Status::Code::kNotFound);  // the first failure stays
}

}  // namespace
}  // namespace quorl::host::mcap
