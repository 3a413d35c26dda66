#include "config/config_reader.h"

#include <gtest/gtest.h>

// Fixture only: a FIFO is the one way to make a read fail after good bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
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
  // The cases whose reading stops early, drops a statement or meets binary
  // bytes say so; the others print nothing.
  const std::map<std::string, std::string> reported = {
      {"empty statement ends reading",
       "line 1: a statement without \"=\"; the statements after it are not read"},
      {"over 1023 bytes of comment first",
       "line 1: more than 1023 bytes without \"=\" or \";\"; the rest of the file is not read"},
      {"value without closing ;", "line 1: the last statement is not ended by \";\"; it is dropped"},
      {"key without =", "line 1: the last statement is not ended by \";\"; it is dropped"},
      {"NUL ends a key and a value",
       "binary content (a control byte on line 1): not a text file of settings"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    ConfigReader reader;
    auto note = reported.find(c.name);
    EXPECT_EQ(LoadText(card, reader, c.text),
              note == reported.end() ? "" : card.Problem(kPath, note->second));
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
    EXPECT_EQ(LoadText(card, reader, text),
              run.kept ? ""
                       : card.Problem(kPath, "line 2: more than 1023 bytes without \"=\" or "
                                             "\";\"; the rest of the file is not read"));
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
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            card.Problem("/MS/config/nope.cfg", std::strerror(ENOENT)));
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
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "problem reading file " + path + "\n  " + path +
                                                        ": the path climbs above the card root\n");
  EXPECT_EQ(reader.EntryCount(), 0u);
  std::filesystem::remove(outside);
}

// Only regular files are read: a directory, a FIFO (even one holding good
// bytes) or a device could give nothing, wait, or never end.
TEST(ConfigReader, FilesThatAreNotRegularAreReportedAndNotRead) {
  TempCard card;
  std::filesystem::path fifo = card.MachinePath("/MS/config/fifo.cfg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const char bytes[] = "a = 1; b = 2;";
  ASSERT_EQ(write(writer, bytes, sizeof(bytes) - 1), static_cast<ssize_t>(sizeof(bytes) - 1));
  const std::pair<const char*, const char*> cases[] = {
      {"/MS/config", "a directory, not a regular file"},
      {"/MS/config/fifo.cfg", "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    ConfigReader reader;
    testing::internal::CaptureStdout();
    reader.Load(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), card.Problem(path, reason));
    EXPECT_EQ(reader.EntryCount(), 0u);
  }
  close(writer);
}

// A problem names the line on which the statement it concerns begins,
// counting the line feeds inside comments and those cut by reads.
TEST(ConfigReader, ProblemsNameTheLineOfTheirStatement) {
  const std::string padding(300, '\n');  // more lines than one read holds
  const std::pair<std::string, std::string> cases[] = {
      {"a = 1;\n// note; with = signs\n\n  ;b = 2;",
       "line 4: a statement without \"=\"; the statements after it are not read"},
      {padding + "a = 1;\n\n   key = never ended",
       "line 303: the last statement is not ended by \";\"; it is dropped"},
      {"a = 1;\nb = x\x01y;", "binary content (a control byte on line 2): not a text file of settings"},
      {"a = 1;\n\n" + std::string(2000, 'k'),
       "line 3: more than 1023 bytes without \"=\" or \";\"; the rest of the file is not read"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    TempCard card;
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, text), card.Problem(kPath, reason));
    int32_t a = 0;
    EXPECT_TRUE(reader.GetInt("a", &a));
    EXPECT_EQ(a, 1);
  }
}

// A file is read up to kMaxFileBytes: a statement that ends within them
// counts, what lies beyond is not read and that is said.
TEST(ConfigReader, FilesAreReadUpToTheirSizeLimit) {
  const std::string statement = "key = 1; // statement\n";
  std::string text;
  while (text.size() + statement.size() + 10 <= ConfigReader::kMaxFileBytes) text += statement;
  TempCard card;
  {
    ConfigReader reader;
    EXPECT_EQ(LoadText(card, reader, text + "last = 7;"), "");
    int32_t last = 0;
    EXPECT_TRUE(reader.GetInt("last", &last));
    EXPECT_EQ(last, 7);
  }
  ConfigReader reader;
  EXPECT_EQ(LoadText(card, reader, text + std::string(200, ' ') + "last = 7;"),
            card.Problem(kPath, "larger than 1048576 bytes; the rest of the file is not read"));
  EXPECT_EQ(reader.EntryCount(), 1u);  // "key" only
  const char* last = nullptr;
  EXPECT_FALSE(reader.GetString("last", &last));
}

TEST(ConfigReader, HugeFileWithoutDelimitersHoldsNothing) {
  TempCard card;
  ConfigReader reader;
  EXPECT_EQ(LoadText(card, reader, std::string(1 << 20, 'x') + "a = 1;"),
            card.Problem(kPath, "line 1: more than 1023 bytes without \"=\" or \";\"; the rest "
                                "of the file is not read"));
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
    EXPECT_NE(LoadText(card, reader, garbage + "; k = 1;").find(": binary content (a control byte"),
              std::string::npos);
    EXPECT_EQ(reader.EntryCount(), 2u);
    int32_t k = 0;
    EXPECT_TRUE(reader.GetInt("k", &k));
    EXPECT_EQ(k, 1);
  }
}

// Random files of every byte: the reader must neither crash (the sanitizers
// watch) nor mistake content for a read error; it says the file is binary.
TEST(ConfigReader, RandomBytesNeverFailTheRead) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(4096 + random() % 4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Make delimiters and comments common, so that many statements form.
    for (int i = 0; i < 200; ++i) bytes[random() % bytes.size()] = "=;/\n\""[random() % 5];
    TempCard card;
    ConfigReader reader;
    const std::string printed = LoadText(card, reader, bytes);
    EXPECT_NE(printed.find(": binary content (a control byte on line "), std::string::npos)
        << "round " << round << ": " << printed;
    EXPECT_EQ(printed.find("read failed"), std::string::npos) << "round " << round;
  }
}

}  // namespace
}  // namespace quorl
