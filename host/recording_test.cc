/*
 * Writes recordings with RecordingWriter and checks what RecordingReader makes of them, both
 * intact and damaged. WriteSample produces a fixed two-connection file, and ReadAll turns a file
 * back into Segments, so a round trip comes down to comparing two vectors. The parameterized test
 * rewrites that same sample with one mutation per kBroken row and checks the status code and
 * message. The row offsets depend on the exact source text and the first write size used in
 * WriteSample, so these have to change together.
 */
#include "host/recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "host/recording_format.h"

namespace quorl::host {
namespace {

std::string TempPath(const std::string& name) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  return ::testing::TempDir() + "/recording_test_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the end-of-stream iterator; a file that cannot be opened yields an empty
  // vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

struct Segment {
  uint64_t micros;
  std::vector<uint8_t> data;
  bool operator==(const Segment&) const = default;
};

// Reads a whole recording into its connections.
Status ReadAll(const std::string& path, std::vector<Segment>* segments) {
  RecordingReader reader;
  if (Status s = reader.Open(path); !s.ok()) return s;
  for (;;) {
    RecordingReader::Entry entry;
    if (Status s = reader.Next(&entry); !s.ok()) return s;
    if (entry.kind == RecordingReader::Entry::Kind::kEnd) return Status::Ok();
    if (entry.kind == RecordingReader::Entry::Kind::kConnection) {
      segments->push_back({entry.micros, {}});
    } else {
      // The bytes are copied because entry.data is valid only until the next call. back() needs an
      // earlier connection entry, which the reader enforces by rejecting data that comes before
      // one.
      segments->back().data.insert(segments->back().data.end(), entry.data, entry.data + entry.size);
    }
  }
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The cast wraps modulo 256: seed 1 gives 1, 14, 27 and so on. Different seeds give the two
  // connections different bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// Writes a recording of two connections; the second gets more than one
// data entry can hold.
std::vector<Segment> WriteSample(const std::string& path) {
  const std::vector<Segment> segments = {
      {1'700'000'000'000'001, Pattern(38, 1)},
      {1'700'000'000'500'000, Pattern(recording::kMaxDataEntry + 100, 2)},
  };
  RecordingWriter writer;
  EXPECT_EQ(writer.Open(path, "robot.local:54321", 1'699'999'999'000'000).ToString(), "OK");
  for (const Segment& s : segments) {
    EXPECT_EQ(writer.BeginConnection(s.micros).ToString(), "OK");
    // In two writes, as from two reads of the socket.
    EXPECT_EQ(writer.WriteData(s.data.data(), 10).ToString(), "OK");
    // For the second connection this is 65636 - 10 = 65626 bytes, 90 more than one entry holds, so
    // the writer must split it. Both patterns must be longer than 10 bytes for the subtraction to
    // hold.
    EXPECT_EQ(writer.WriteData(s.data.data() + 10, s.data.size() - 10).ToString(), "OK");
  }
  EXPECT_EQ(writer.Close().ToString(), "OK");
  return segments;
}

TEST(RecordingTest, ConnectionsAndTheirBytesReadBackAsWritten) {
  const std::string path = TempPath("roundtrip");
  const auto written = WriteSample(path);
  RecordingReader reader;
  ASSERT_EQ(reader.Open(path).ToString(), "OK");
  EXPECT_EQ(reader.source(), "robot.local:54321");
  EXPECT_EQ(reader.startMicros(), 1'699'999'999'000'000u);

  std::vector<Segment> read;
  ASSERT_EQ(ReadAll(path, &read).ToString(), "OK");
  EXPECT_EQ(read, written);
  // Looks at the raw bytes, so a wrong magic that writer and reader agreed on would still fail.
  const auto bytes = ReadBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QUORLREC");
}

// Offsets into the sample file.
constexpr size_t kHeader = recording::kFileHeaderSize + 17;  // "robot.local:54321"
// Skips the first connection entry, 8 bytes of header and 8 of time: 41 + 16 = 57. The data entry
// there holds the 10 bytes of the first WriteData call.
constexpr size_t kFirstData = kHeader + 8 + 8;

// One way to damage the sample. A non-empty `with` overwrites bytes in place and leaves the file
// size alone, so each row should trip just the check it names.
struct Broken {
  const char* name;
  size_t at;                  // where the mutation writes, or the new size
  std::vector<uint8_t> with;  // empty: truncate the file at `at`
  const char* message;
  Status::Code code = Status::Code::kCorruption;
};

const Broken kBroken[] = {
    {"bad_magic", 0, {'X'}, "not a quorl-recv recording", Status::Code::kInvalidArgument},
    {"empty_file", 0, {}, "not a quorl-recv recording", Status::Code::kInvalidArgument},
    {"version_2", recording::kVersionOffset, {2, 0}, "recording version 2 is not supported",
     Status::Code::kInvalidArgument},
    {"header_size_mismatch", recording::kHeaderSizeOffset, {24, 0}, "does not match"},
    {"file_ends_in_source", kHeader - 3, {}, "file ends inside its header"},
    {"unknown_kind", kHeader, {9}, "entry at byte 41: unknown kind 9"},
    {"connection_entry_of_4_bytes", kHeader + 4, {4, 0, 0, 0}, "connection entry of 4 bytes"},
    {"data_before_connection", kHeader, {2}, "data before any connection entry"},
    {"empty_data_entry", kFirstData + 4, {0, 0, 0, 0}, "data entry of 0 bytes"},
    {"oversized_data_entry", kFirstData + 4, {1, 0, 1, 0}, "data entry of 65537 bytes"},
    {"file_ends_in_entry_header", kFirstData + 5, {}, "file ends inside the entry"},
    {"file_ends_in_data", kFirstData + 8 + 5, {}, "file ends inside the entry"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class RecordingBrokenTest : public ::testing::TestWithParam<Broken> {};

TEST_P(RecordingBrokenTest, IsRejectedWithAReason) {
  const std::string path = TempPath(GetParam().name);
  WriteSample(path);
  auto bytes = ReadBytes(path);
  if (GetParam().with.empty()) {
    bytes.resize(GetParam().at);
  } else {
    std::copy(GetParam().with.begin(), GetParam().with.end(), bytes.begin() + GetParam().at);
  }
  // Opening the stream for output truncates the old file, so a shortened vector really leaves a
  // shorter file.
  WriteBytes(path, bytes);
  std::vector<Segment> read;
  // ReadAll returns the first failure from either Open or Next, so rows for the file header and
  // for entries share this body.
  const Status s = ReadAll(path, &read);
  EXPECT_EQ(s.code(), GetParam().code) << s.ToString();
  EXPECT_NE(s.message().find(GetParam().message), std::string::npos) << s.ToString();
  EXPECT_EQ(s.message().rfind(path + ": ", 0), 0u) << s.ToString();
}

INSTANTIATE_TEST_SUITE_P(EachCheck, RecordingBrokenTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingTest, WriterNamesAFileItCannotCreate) {
  RecordingWriter writer;
  EXPECT_EQ(writer.Open("/nonexistent-dir/x.qrec", "h:1", 0).ToString(),
            "IO error: /nonexistent-dir/x.qrec: cannot create: No such file or directory");
  RecordingReader reader;
  EXPECT_EQ(reader.Open("/nonexistent-dir/x.qrec").ToString(),
            "IO error: /nonexistent-dir/x.qrec: cannot open: No such file or directory");
}

// A full disk is reported by the write that met it, with the reason.
TEST(RecordingTest, WriterNamesTheWriteThatFailed) {
  RecordingWriter writer;
  ASSERT_EQ(writer.Open("/dev/full", "h:1", 0).ToString(), "OK");  // buffered so far
  const std::vector<uint8_t> bytes = Pattern(100, 3);
  Status s = writer.BeginConnection(1);
  // Either call may be the one whose flush meets the full device, so the first failure is kept and
  // checked.
  if (s.ok()) s = writer.WriteData(bytes.data(), bytes.size());
  EXPECT_EQ(s.ToString(), "IO error: /dev/full: write failed: No space left on device");
}

}  // namespace
}  // namespace quorl::host
