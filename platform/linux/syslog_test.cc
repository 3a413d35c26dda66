/*
 * Checks how SystemLogPrint formats, cuts, escapes and filters lines, and where they end up. The
 * fixture installs a sink that keeps each finished line with its priority, so tests see exactly
 * what a sink is given. Sink and verbosity are shared by the whole process, so both are put back
 * after each fixture test. The stdout test feeds the same path through a replaced stdio stream,
 * and the last one does without the fixture to reach the default writer.
 */
#include "platform/syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/syslog_linux.h"

namespace quorl {
namespace {

class SyslogTest : public ::testing::Test {
 protected:
  SyslogTest() {
    SetLogVerbose(false);
    SetLogSink([this](int priority, std::string_view line) {
      // Copied, because the view points into a buffer on SystemLogPrint's stack.
      lines.emplace_back(priority, std::string(line));
    });
  }
  ~SyslogTest() override {
    // The sink captures `this`, so it must go before `lines` does. An empty sink means standard
    // error again.
    SetLogSink(nullptr);
    SetLogVerbose(false);
  }
  // Returns an empty string when nothing was logged, so that the test fails without touching
  // back() of an empty vector.
  std::string Only() {
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back().second;
  }
  std::vector<std::pair<int, std::string>> lines;
};

TEST_F(SyslogTest, FormatsWithPrintfConventions) {
  SystemLogPrint(kLogError, "conn %d: %s (%u)", 3, "reset", 104u);
  EXPECT_EQ(Only(), "conn 3: reset (104)");
  EXPECT_EQ(lines[0].first, kLogError);
}

TEST_F(SyslogTest, LinesAreCutTo243Characters) {
  const std::string longText(400, 'a');
  SystemLogPrint(kLogError, "%s", longText.c_str());
  EXPECT_EQ(Only(), std::string(kLogLineMax, 'a'));
  lines.clear();
  // A line of exactly the maximum length must lose nothing.
  SystemLogPrint(kLogError, "%s", std::string(kLogLineMax, 'b').c_str());
  EXPECT_EQ(Only(), std::string(kLogLineMax, 'b'));
}

TEST_F(SyslogTest, NonPrintableBytesAreEscaped) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Line ends at the end are stripped before escaping, while one inside the text becomes \x0a.
  const Case cases[] = {
      {"bell\a!", "bell\\x07!"},
      {"tab\there", "tab\\x09here"},
      {"two\nlines", "two\\x0alines"},
      {"\xff\x80 high", "\\xff\\x80 high"},
      {"ends with a line end\n", "ends with a line end"},
      {"crlf\r\n", "crlf"},
      {"plain ~ text", "plain ~ text"},
  };
  for (const Case& tc : cases) {
    lines.clear();
    SystemLogPrint(kLogError, "%s", tc.text);
    EXPECT_EQ(Only(), tc.expected) << tc.text;
  }
}

TEST_F(SyslogTest, AnEscapeIsNeverCutInHalf) {
  std::string text(kLogLineMax - 2, 'x');
  text += '\x01';  // would need four characters where two are left
  SystemLogPrint(kLogError, "%s", text.c_str());
  EXPECT_EQ(Only(), std::string(kLogLineMax - 2, 'x'));

  lines.clear();
  text = std::string(kLogLineMax - 4, 'y') + '\x02';  // fits exactly
  SystemLogPrint(kLogError, "%s", text.c_str());
  EXPECT_EQ(Only(), std::string(kLogLineMax - 4, 'y') + "\\x02");
}

TEST_F(SyslogTest, OrdinaryLinesOnlyWhenVerbose) {
  SystemLogPrint(kLogPlain, "quiet");
  SystemLogPrint(kLogError, "error");
  SetLogVerbose(true);
  SystemLogPrint(kLogPlain, "chatty");
  // "quiet" was dropped when printed, not held back until verbose was turned on.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(kLogError, std::string("error")));
  EXPECT_EQ(lines[1], std::make_pair(kLogPlain, std::string("chatty")));
}

// The routed stdout: every line becomes one console line of the log, and
// nothing reaches the process's standard output.
TEST_F(SyslogTest, RoutedStdoutSendsEachLineToTheLog) {
  testing::internal::CaptureStdout();
  // RouteStdoutToLog overwrites the global stdout, so the old stream is kept for restoring.
  FILE* const original = stdout;
  ASSERT_TRUE(RouteStdoutToLog());
  std::printf("problem reading file %s\n", "/MS/x");
  // No newline yet, so this part waits and joins the next one in a single line.
  std::fputs("  two ", stdout);
  std::fputs("parts\n", stdout);
  // Ten characters too long: the first kLogLineMax go out when the buffer is full and the last ten
  // at the newline, which makes four lines in all.
  const std::string longLine(kLogLineMax + 10, 'y');
  std::printf("%s\n", longLine.c_str());
  std::fclose(stdout);
  stdout = original;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::make_pair(kLogConsole, std::string("problem reading file /MS/x")));
  EXPECT_EQ(lines[1].second, "  two parts");
  EXPECT_EQ(lines[2].second + lines[3].second, longLine);
}

TEST(SyslogDefaultSink, WritesOneLineToStandardError) {
  SetLogSink(nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  // The newline given here is stripped and the default writer adds its own, so just one arrives.
  SystemLogPrint(kLogError, "to stderr %d\n", 7);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With standard error restored, this was the last write end, so the read below returns 0 instead
  // of blocking if nothing was written.
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to stderr 7\n");
}

}  // namespace
}  // namespace quorl
