#include "config/config_reader.h"

#include <gtest/gtest.h>

// Fixture only: a FIFO is the one way to make a read fail after good bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/temp_card.h"

namespace quorl {
namespace {

using namespace std::string_literals;

constexpr char kPath[] = "/MS/config/test.cfg";

using Entries = std::vector<std::pair<std::string, std::string>>;

// Loads `text` as a file and returns what was printed on standard output.
std::string LoadText(TempCard& card, ConfigReader& reader, const std::string& text) {
  card.Write(kPath, text);
  testing::internal::CaptureStdout();
  reader.Load(kPath);
  return testing::internal::GetCapturedStdout();
}

// The reader holds exactly `expected`.
void ExpectEntries(const ConfigReader& reader, const Entries& expected) {
  EXPECT_EQ(reader.EntryCount(), expected.size());
  for (const auto& [key, value] : expected) {
    const char* got = nullptr;
    ASSERT_TRUE(reader.GetString(key.c_str(), &got)) << "missing key [" << key << "]";
    EXPECT_EQ(std::string(got), value) << "key [" << key << "]";
  }
}

struct FileCase {
  const char* name;
  std::string text;
  Entries entries;
  std::vector<const char*> absent = {};
  std::vector<std::pair<const char*, int32_t>> ints = {};
};

TEST(ConfigReader, ReadsEachFileTextIntoItsEntries) {
  const std::string longComment = "//" + std::string(1030, 'c') + "\na = 1;";
  const std::vector<FileCase> cases = {
      {"comment after a statement",
       "SenderID = 3; // my id\nOutputOn = 0;",
       {{"SenderID", "3"}, {"OutputOn", "0"}}},
      {"value over three lines", "key =\na  b\n;", {{"key", "a  b"}}},
      {"value holding =", "a = b = c;", {{"a", "b = c"}}},
      {"quotes keep inner spaces", "name = \"  x  \";", {{"name", "  x  "}}},
      {"two quotes", "empty = \"\";", {{"empty", ""}}},
      {"only spaces", "blank =   ;", {{"blank", ""}}},
      {"comment inside quotes", "path = \"a//b\";\nx = 1;", {{"path", "\"a\nx = 1"}}, {"x"}},
      {"empty statement ends reading", "x = 1;; y = 2;", {{"x", "1"}}, {"y"}},
      {"first key wins", "k = 1; k = 2;", {{"k", "1"}}, {}, {{"k", 1}}},
      {"number then text", "n = 12abc;", {{"n", "12abc"}}, {}, {{"n", 12}}},
      {"text only", "n = abc;", {{"n", "abc"}}, {}, {{"n", 0}}},
      {"keys are case-sensitive", "senderid = 5;", {{"senderid", "5"}}, {"SenderID"}},
      {"over 1023 bytes of comment first", longComment, {}, {"a"}},
      {"form feed at the end goes, at the front stays",
       "ff = 1\f;\ngg = \f2;",
       {{"ff", "1"}, {"gg", "\f2"}}},
      // Cases beyond the ones above.
      {"single quote stays", "q = \";", {{"q", "\""}}},
      {"keys are never unquoted", "\"k\" = v;", {{"\"k\"", "v"}}},
      {"single slashes are ordinary", "a/b = c/d /;", {{"a/b", "c/d /"}}},
      {"comment inside a key keeps its line feed", "ke// note\ny = 1;", {{"ke\ny", "1"}}},
      {"crlf line ends", "a = 1;\r\nb = 2;\r\n", {{"a", "1"}, {"b", "2"}}},
      {"front trim is only space tab lf cr", "\fk = v;", {{"\fk", "v"}}},
      {"value without closing ;", "a = 1; b = 2", {{"a", "1"}}, {"b"}},
      {"key without =", "a = 1; b", {{"a", "1"}}},
      {"empty key", " = v;", {{"", "v"}}},
      {"empty file", "", {}},
      {"NUL ends a key and a value", "a\0b = x\0y;c = 2;"s, {{"a", "x"}, {"c", "2"}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, c.text), "");
    ExpectEntries(reader, c.entries);
    for (const char* key : c.absent) {
      const char* untouched = "unchanged";
      EXPECT_FALSE(reader.GetString(key, &untouched)) << key;
      EXPECT_STREQ(untouched, "unchanged");
    }
    for (const auto& [key, value] : c.ints) {
      int32_t got = -12345;
      EXPECT_TRUE(reader.GetInt(key, &got)) << key;
      EXPECT_EQ(got, value) << key;
    }
  }
}

// A run is the bytes from just after one delimiter up to and including the
// next; 1023 of them fit, 1024 end the reading.
TEST(ConfigReader, RunsOfUpTo1023BytesAreRead) {
  struct Run {
    bool inValue;
    size_t length;
    bool kept;
  };
  for (const Run& run : {Run{false, 1023, true}, Run{false, 1024, false}, Run{true, 1023, true},
                         Run{true, 1024, false}}) {
    SCOPED_TRACE(testing::Message() << (run.inValue ? "value" : "key") << " run of " << run.length);
    // "//" + filler + "\n" around the key or value, ending in its delimiter.
    std::string filler(run.length - 5, 'f');
    std::string text = "a = 1;";
    if (run.inValue) {
      text += "k =//" + filler + "\n2;";
    } else {
      text += "//" + filler + "\nk=2;";
    }
    TempCard card;
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, text), "");
    if (run.kept) {
      ExpectEntries(reader, {{"a", "1"}, {"k", "2"}});
    } else {
      ExpectEntries(reader, {{"a", "1"}});
    }
  }
}

// Reads come in pieces of at most 132 bytes, so a statement near a multiple
// of 132 is cut in two: between the slashes of "//", just after a lone "/",
// right before a delimiter. The ";" inside the comment is a trap: seen as a
// delimiter it would end the value early.
TEST(ConfigReader, StatementsCutByReadsReadWhole) {
  for (size_t pad = 0; pad < 300; ++pad) {
    SCOPED_TRACE(testing::Message() << "pad " << pad);
    TempCard card;
    ConfigReader reader;
    std::string text = std::string(pad, ' ') + "p/q = r//c;=\ns; t = 1;";
    EXPECT_EQ(LoadText(card, reader, text), "");
    ExpectEntries(reader, {{"p/q", "r\ns"}, {"t", "1"}});
  }
}

TEST(ConfigReader, GetIntConvertsAsAtoiOn32Bits) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"42", 42},
      {"+7", 7},
      {"-13", -13},
      {"-0", 0},
      {"00012", 12},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999", 2147483647},
      {"123456789012345678901234567890", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999", INT32_MIN},
      {"\v\f 17", 17},     // front trim leaves VT and FF; atoi skips them
      {"\" \t 42\"", 42},  // quotes keep the spaces; atoi skips them
      {"- 5", 0},
      {"+-5", 0},
      {"0x1F", 0},
      {"3.9", 3},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("value [" + text + "]");
    TempCard card;
    ConfigReader reader;
    LoadText(card, reader, "n = " + text + ";");
    int32_t got = -1;
    EXPECT_TRUE(reader.GetInt("n", &got));
    EXPECT_EQ(got, expected);
  }
}

TEST(ConfigReader, GetRealConvertsAsStrtod) {
  TempCard card;
  ConfigReader reader;
  LoadText(card, reader, "a = 2.5e3; b = -0.5x; c = abc;");
  double value = 0;
  EXPECT_TRUE(reader.GetReal("a", &value));
  EXPECT_EQ(value, 2500.0);
  EXPECT_TRUE(reader.GetReal("b", &value));
  EXPECT_EQ(value, -0.5);
  EXPECT_TRUE(reader.GetReal("c", &value));
  EXPECT_EQ(value, 0.0);
}

TEST(ConfigReader, MissingKeysLeaveEveryValueUntouched) {
  TempCard card;
  ConfigReader reader;
  LoadText(card, reader, "a = 1;");
  const char* text = "before";
  int32_t number = 77;
  double real = 7.5;
  EXPECT_FALSE(reader.GetString("b", &text));
  EXPECT_FALSE(reader.GetInt("b", &number));
  EXPECT_FALSE(reader.GetReal("b", &real));
  EXPECT_FALSE(reader.GetInt("A", &number));
  EXPECT_STREQ(text, "before");
  EXPECT_EQ(number, 77);
  EXPECT_EQ(real, 7.5);
}

TEST(ConfigReader, FileThatCannotBeOpenedIsReportedWithItsCardPath) {
  TempCard card;
  ConfigReader reader;
  testing::internal::CaptureStdout();
  reader.Load("/MS/config/nope.cfg");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "problem reading file /MS/config/nope.cfg\n");
  EXPECT_EQ(reader.EntryCount(), 0u);
  int32_t value = 5;
  EXPECT_FALSE(reader.GetInt("a", &value));
  EXPECT_EQ(value, 5);
}

TEST(ConfigReader, PathClimbingOffTheCardIsReportedAndNotRead) {
  TempCard card;
  // A readable file just outside the card root.
  std::filesystem::path outside = card.root().string() + "-outside.cfg";
  { std::ofstream(outside) << "a = 1;"; }
  std::string path = "/MS/../" + outside.filename().string();
  ConfigReader reader;
  testing::internal::CaptureStdout();
  reader.Load(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "problem reading file " + path + "\n");
  EXPECT_EQ(reader.EntryCount(), 0u);
  std::filesystem::remove(outside);
}

// A directory opens on Linux; its first read fails.
TEST(ConfigReader, ReadErrorIsReportedLikeAFileThatCannotBeOpened) {
  TempCard card;
  ConfigReader reader;
  testing::internal::CaptureStdout();
  reader.Load("/MS/config");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "problem reading file /MS/config\n");
  EXPECT_EQ(reader.EntryCount(), 0u);
}

// A FIFO whose writer is still open but silent: the first read gives the
// bytes, the next fails (the descriptor is non-blocking) instead of waiting.
TEST(ConfigReader, ReadErrorKeepsTheEntriesReadBefore) {
  TempCard card;
  std::filesystem::path fifo = card.MachinePath("/MS/config/fifo.cfg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const char bytes[] = "a = 1; b = 2";
  ASSERT_EQ(write(writer, bytes, sizeof(bytes) - 1), static_cast<ssize_t>(sizeof(bytes) - 1));

  ConfigReader reader;
  testing::internal::CaptureStdout();
  reader.Load("/MS/config/fifo.cfg");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "problem reading file /MS/config/fifo.cfg\n");
  ExpectEntries(reader, {{"a", "1"}});
  close(writer);
}

TEST(ConfigReader, HugeFileIsReadToItsEnd) {
  std::string text;
  constexpr int kStatements = 100000;
  for (int i = 0; i < kStatements; ++i) {
    text += "key" + std::to_string(i) + " = " + std::to_string(i) + "; // statement\n";
  }
  TempCard card;
  ConfigReader reader;
  EXPECT_EQ(LoadText(card, reader, text), "");
  EXPECT_EQ(reader.EntryCount(), static_cast<size_t>(kStatements));
  int32_t last = 0;
  EXPECT_TRUE(reader.GetInt("key99999", &last));
  EXPECT_EQ(last, 99999);
}

TEST(ConfigReader, HugeFileWithoutDelimitersHoldsNothing) {
  TempCard card;
  ConfigReader reader;
  EXPECT_EQ(LoadText(card, reader, std::string(1 << 20, 'x') + "a = 1;"), "");
  EXPECT_EQ(reader.EntryCount(), 0u);
}

// Binary bytes (NUL and every other value) in a key and a value do not stop
// the reader from going on to the statement that follows.
TEST(ConfigReader, BinaryBytesAreReadAsText) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::string garbage;
    while (garbage.size() < 600) {
      char c = static_cast<char>(random());
      if (c != ';' && c != '=' && c != '/') garbage.push_back(c);
    }
    garbage[random() % 300] = '=';  // the end of the binary key
    TempCard card;
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, garbage + "; k = 1;"), "");
    EXPECT_EQ(reader.EntryCount(), 2u);
    int32_t k = 0;
    EXPECT_TRUE(reader.GetInt("k", &k));
    EXPECT_EQ(k, 1);
  }
}

// Random files of every byte: the reader must neither crash (the sanitizers
// watch) nor mistake content for a read error.
TEST(ConfigReader, RandomBytesNeverFailTheRead) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(4096 + random() % 4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Make delimiters and comments common, so that many statements form.
    for (int i = 0; i < 200; ++i) bytes[random() % bytes.size()] = "=;/\n\""[random() % 5];
    TempCard card;
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, bytes), "") << "round " << round;
  }
}

}  // namespace
}  // namespace quorl
