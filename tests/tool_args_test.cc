// Every tool's command line as a user mistypes it: each bad argument exits 2
// with one line on standard error that names the fault in plain words, and
// --version and --help exit 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorl {
namespace {

// What one command line produced. The status stays -1 if the child never started, which matches
// neither 0 nor 2, so the tests' status checks fail too.
struct Outcome {
  int status = -1;
  std::vector<std::string> out;  // standard output
  std::vector<std::string> err;  // standard error
};

// Runs `tool args` through the shell (at most 10 s), standard error on its
// own: the shell swaps the two streams so that both are read.
Outcome RunTool(const std::string& tool, const std::string& args) {
  // Each call runs the tool twice with the same arguments, once for the exit status and standard
  // error and once for standard output. The arguments are pasted unquoted into a shell command, so
  // "a b" arrives as two arguments and shell metacharacters would take effect.
  Outcome r;
  std::string error;
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output alone goes to /dev/null. The other way round, both would be discarded.
  const std::string command = tool + " " + args + " 2>&1 >/dev/null";
  auto child = support::ChildProcess::Start({"sh", "-c", command}, &error);
  EXPECT_NE(child, nullptr) << error;
  // EXPECT_NE records the failure but does not stop the function, so the null child has to be left
  // here before it is used.
  if (child == nullptr) return r;
  std::string line;
  while (child->ReadLine(10000, &line)) r.err.push_back(line);
  // The tool is the shell's last command, so the shell's exit status is the tool's.
  EXPECT_TRUE(child->Wait(10000, &r.status)) << command;
  // The second run keeps standard output and drops standard error. Its exit status is ignored; the
  // one from the first run stands.
  auto out = support::ChildProcess::Start({"sh", "-c", tool + " " + args + " 2>/dev/null"}, &error);
  if (out != nullptr) {
    while (out->ReadLine(10000, &line)) r.out.push_back(line);
    int ignored;
    out->Wait(10000, &ignored);
  }
  return r;
}

// One faulty command line. `says` needs to be only a substring of the error, so a row may spell
// out the whole message or just the telling part.
struct BadArgs {
  const char* args;
  const char* says;  // part of the error line
};

// `name` is what the tool must call itself in its messages and is compared with the output; `path`
// is the binary that is run.
struct Tool {
  const char* name;
  const char* path;
  std::vector<BadArgs> bad;
};

TEST(ToolArgs, BadArgumentsExitTwoWithOnePlainLine) {
  // Many rows sit just outside a limit, such as 102401 against a maximum of 102400. Limits differ
  // between tools: --port 0 is an error for quorl-recv, while quorl's range starts at 0. Some rows
  // combine values that are valid alone: --size 100 and --buffer 50 are each in range, and only
  // their comparison fails. In "--text 1,1000" the first item is good, and the message must name
  // the second. A new option's row needs the message's exact wording.
  const Tool tools[] = {
      {"quorl",
       QUORL_BINARY,
       {
           {"--port 70000", "--port: must be a whole number from 0 to 65535, not 70000"},
           {"--port -1", "--port: must be a whole number from 0 to 65535, not -1"},
           {"--port x", "not x"},
           {"--card", "--card needs a value"},
           {"--bogus", "unexpected argument: --bogus"},
           {"extra", "unexpected argument: extra"},
       }},
      {"quorl-recv",
       QUORL_RECV,
       {
           {"--count -5", "--count: must be a whole number of at least 1, not -5"},
           {"--count 0", "--count: must be a whole number of at least 1, not 0"},
           {"--duration 0", "--duration: must be a number above 0, not 0"},
           {"--duration -1", "--duration: must be a number above 0, not -1"},
           {"--max-packet 0", "--max-packet: must be a whole number from 1 to 102400, not 0"},
           {"--max-packet 102401", "from 1 to 102400, not 102401"},
           {"--port 0", "--port: must be a whole number from 1 to 65535, not 0"},
           {"--text 256", "--text: must be a whole number from 0 to 255, not 256"},
           {"--text 1,1000", "not 1000"},
           {"--jsonl --text 1", "cannot be used with"},
           {"--speed 2", "--speed requires --replay"},
           {"--replay f --speed -1", "--speed: must be a number of at least 0, not -1"},
           {"--port", "--port needs a value"},
           {"a b", "unexpected argument"},
       }},
      {"quorl-pub",
       QUORL_PUB,
       {
           {"--type 0", "--type: must be 3, 4 or 6"},
           {"--type 5", "--type: must be 3, 4 or 6"},
           {"--type 7", "--type: must be 3, 4 or 6"},
           {"--type 8", "--type: must be 3, 4 or 6"},
           {"--type 255", "--type: must be 3, 4 or 6"},
           {"--type -1", "--type: must be 3, 4 or 6"},
           {"--type 256", "--type: must be 3, 4 or 6"},
           {"--size 150000", "--size: must be a whole number from 0 to 102400, not 150000"},
           {"--count -5", "--count: must be a whole number of at least 1, not -5"},
           {"--count 0", "--count: must be a whole number of at least 1, not 0"},
           {"--duration 0", "--duration: must be a number above 0, not 0"},
           {"--rate 0", "--rate: must be a number above 0, not 0"},
           {"--stream-id -5", "--stream-id: must be a whole number from 0 to 2147483647, not -5"},
           {"--buffer 0", "--buffer: must be a whole number from 1 to 268435456, not 0"},
           {"--slots 257", "--slots: must be a whole number from 1 to 256, not 257"},
           {"--wait -1", "--wait: must be a number of at least 0, not -1"},
           {"--binary --rate 5", "cannot be used with"},
           {"--rate 10 --size 100 --buffer 50", "--size: larger than --buffer (50)"},
       }},
      {"quorl-tail",
       QUORL_TAIL,
       {
           {"--stream-id -5", "--stream-id: must be a whole number from 0 to 2147483647, not -5"},
           {"--count 0", "--count: must be a whole number of at least 1, not 0"},
           {"--count -3", "--count: must be a whole number of at least 1, not -3"},
           {"--type x", "--type: must be a whole number"},
           {"--type", "--type needs a value"},
           {"--follow extra", "unexpected argument: extra"},
       }},
      {"quorl-bridge",
       QUORL_BRIDGE,
       {
           {"--ws-port 70000", "--ws-port: must be a whole number from 0 to 65535, not 70000"},
           {"--port 0", "--port: must be a whole number from 1 to 65535, not 0"},
           {"--queue-kb 1", "--queue-kb: must be a whole number from 16 to 4194304, not 1"},
           {"--host", "--host needs a value"},
           {"extra", "unexpected argument: extra"},
       }},
      {"quorl-hub",
       QUORL_HUB,
       {
           {"--port 70000", "--port: must be a whole number from 0 to 65535, not 70000"},
           {"--daemon host:0", "--daemon host:0 is not HOST[:PORT]"},
           {"--daemon :54321", "is not HOST[:PORT]"},
           {"--daemon [::1", "is not HOST[:PORT]"},
           {"--backlog 60", "--backlog 60 is not an age like 60s"},
           {"--backlog 0s", "is not an age"},
           {"--client-queue-kib 1", "from 64 to 1048576, not 1"},
           {"--max-clients 0", "from 1 to 1024, not 0"},
           {"--pre 5s", "--pre and --post need --trigger"},
           {"--trigger t --post 5", "5 is not an age like 30s"},
           {"--record-cap-mib 0", "from 1 to 1048576, not 0"},
           {"extra", "unexpected argument: extra"},
       }},
  };
  for (const Tool& tool : tools) {
    for (const BadArgs& b : tool.bad) {
      // All rows share the assertions below, so the trace is what tells which tool and arguments a
      // failure belongs to.
      SCOPED_TRACE(std::string(tool.name) + " " + b.args);
      const Outcome r = RunTool(tool.path, b.args);
      EXPECT_EQ(r.status, 2);
      // The streamed message is evaluated only when the check fails, that is when `out` has a
      // first line, so front() is not called on an empty vector.
      EXPECT_TRUE(r.out.empty()) << r.out.front();
      // An ASSERT because the next line indexes err[0]. A failure here leaves the whole test, so
      // the remaining rows and tools are not tried.
      ASSERT_EQ(r.err.size(), 1u);
      const std::string& line = r.err[0];
      // rfind with position 0 can match only at the start, so this is a prefix test: the line must
      // begin with, for example, "quorl-pub: ".
      EXPECT_EQ(line.rfind(std::string(tool.name) + ": ", 0), 0u) << line;
      EXPECT_NE(line.find(b.says), std::string::npos) << line;
      EXPECT_NE(line.find("(see " + std::string(tool.name) + " --help)"), std::string::npos)
          << line;
    }
  }
}

TEST(ToolArgs, EveryToolHasVersionAndOneHelpLayout) {
  const std::pair<const char*, const char*> tools[] = {
      {"quorl", QUORL_BINARY}, {"quorl-recv", QUORL_RECV}, {"quorl-pub", QUORL_PUB},
      {"quorl-tail", QUORL_TAIL}, {"quorl-bridge", QUORL_BRIDGE}, {"quorl-hub", QUORL_HUB}};
  for (const auto& [name, path] : tools) {
    SCOPED_TRACE(name);
    Outcome version = RunTool(path, "--version");
    EXPECT_EQ(version.status, 0);
    // Stops the test before out[0] is read from an empty vector, and also rejects any extra line
    // after the version.
    ASSERT_EQ(version.out.size(), 1u);
    EXPECT_EQ(version.out[0], std::string(name) + " " + QUORL_VERSION);
    Outcome help = RunTool(path, "--help");
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.out.empty());
    // The space after the name makes the match exact: "Usage: quorl-recv" would not pass as the
    // help of quorl.
    EXPECT_EQ(help.out[0].rfind(std::string("Usage: ") + name + " ", 0), 0u) << help.out[0];
    // Options one per line, GNU style; no CLI11 type annotations.
    bool helpLine = false, versionLine = false;
    for (const std::string& l : help.out) {
      // The leading spaces are part of the check. "  -h, " takes six columns, and an option
      // without a short form is indented by six spaces, so the long names line up. The trailing
      // space ensures that the option name ends there.
      helpLine = helpLine || l.rfind("  -h, --help ", 0) == 0;
      versionLine = versionLine || l.rfind("      --version ", 0) == 0;
      EXPECT_EQ(l.find(":POSITIVE"), std::string::npos) << l;
      EXPECT_EQ(l.find("Excludes:"), std::string::npos) << l;
      // Keeps the help within an 80-column terminal. size() counts bytes, so a character outside
      // ASCII uses up more than one of the 79.
      EXPECT_LE(l.size(), 79u) << l;
    }
    // Checked after the loop because the two option lines may stand anywhere in the help.
    EXPECT_TRUE(helpLine);
    EXPECT_TRUE(versionLine);
  }
}

}  // namespace
}  // namespace quorl
