/*
 * Checks exit statuses, timeouts, line reading and reaping on real children, mostly short /bin/sh
 * scripts started through Shell. Exists then asks the kernel about a pid, independently of what
 * the ChildProcess object believes. LineValue is tested alone, on plain strings.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace quorl::support {
namespace {

std::unique_ptr<ChildProcess> Shell(const std::string& script) {
  std::string error;
  auto child = ChildProcess::Start({"/bin/sh", "-c", script}, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// Signal 0 only probes. A zombie still counts as existing, so false means the child was reaped as
// well; an error other than ESRCH still means that a process is there.
bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(LineValue, FindsWholeKeysOnly) {
  struct Case {
    const char* line;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"port=42", "port", true, "42"},
      {"mode=pull report=9 port=1", "port", true, "1"},
      {"a=1  port=2", "port", true, "2"},
      {"portx=1 xport=2", "port", false, ""},
      {"port", "port", false, ""},
      {"port=", "port", true, ""},
      {"", "port", false, ""},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(LineValue(c.line, c.key, &value), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

TEST(ChildProcess, ReadsAPrintedPortThenStopsAndReapsTheChild) {
  // exec puts sleep into the shell's own process, so the signalled pid is the sleeper's and no
  // grandchild outlives the test.
  auto child = Shell("echo starting; echo mode=recv port=4242; exec sleep 30");
  std::string port;
  ASSERT_TRUE(child->WaitForKey("port", 5000, &port));
  EXPECT_EQ(port, "4242");
  // `starting` holds no key, yet lines() keeps it beside the line that matched.
  EXPECT_EQ(child->lines().size(), 2u);
  pid_t pid = child->pid();
  EXPECT_TRUE(Exists(pid));
  child->Stop(1000);
  EXPECT_FALSE(Exists(pid));  // reaped, not a zombie
}

TEST(ChildProcess, DestructorEndsAChildThatStillRuns) {
  pid_t pid;
  {
    auto child = Shell("exec sleep 30");
    pid = child->pid();
    EXPECT_TRUE(Exists(pid));
  }
  EXPECT_FALSE(Exists(pid));
}

TEST(ChildProcess, WaitReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const Case& c : cases) {
    auto child = Shell(c.script);
    int status = -1;
    ASSERT_TRUE(child->Wait(5000, &status)) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(ChildProcess, WaitForKeyGivesUpOnSilenceAndOnEndOfOutput) {
  auto quiet = Shell("exec sleep 30");
  std::string value;
  EXPECT_FALSE(quiet->WaitForKey("port", 100, &value));
  int status;
  EXPECT_FALSE(quiet->Wait(0, &status));  // still running after the timeout

  // End of output finishes this wait long before 5000 ms, and the line without the key is still
  // recorded.
  auto done = Shell("echo other=1");
  EXPECT_FALSE(done->WaitForKey("port", 5000, &value));
  ASSERT_EQ(done->lines().size(), 1u);
  EXPECT_EQ(done->lines()[0], "other=1");
}

TEST(ChildProcess, StartReportsAMissingProgram) {
  std::string error;
  EXPECT_EQ(ChildProcess::Start({"/nonexistent/program"}, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
  EXPECT_EQ(ChildProcess::Start({}, &error), nullptr);
}

}  // namespace
}  // namespace quorl::support
