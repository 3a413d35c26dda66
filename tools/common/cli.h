// The command line of every Quorl tool, alike: one help layout, --help and
// --version, range checks whose errors are plain words, and one exit code
// for bad usage.
//
// Help layout (GNU style, one option per line, which shell completers read):
//
//   Usage: quorl-pub [OPTIONS]
//
//   <about>
//
//   Options:
//     -h, --help              print this help and exit
//         --type=T            region type ...
//
// Options are listed by group, in the order they were added; an option's
// default belongs in its description. Errors are one line on standard
// error, "<tool>: <what was wrong> (see <tool> --help)", and exit 2.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace quorl::cli {

// Exit status of a command line that is not understood.
constexpr int kExitUsage = 2;

struct Tool {
  const char* name;   // "quorl-pub"
  const char* usage;  // the lines after "Usage: ", e.g. "quorl-pub [OPTIONS]"
  const char* about;  // a paragraph: what the tool does
  const char* footer; // the closing paragraph (exit status), or nullptr
};

// Installs the help layout and the --help and --version flags on `app`.
void Prepare(CLI::App& app, const Tool& tool);

// Parses the command line. Returns -1 to go on; otherwise the process's exit
// status: 0 after --help or --version (printed to standard output), or
// kExitUsage after the error line was printed.
int Parse(CLI::App& app, const Tool& tool, int argc, char** argv);

// The error line of a usage check made after Parse; returns kExitUsage.
int Refuse(const Tool& tool, const std::string& what);

// SIGINT and SIGTERM call `onStop` (without SA_RESTART, so that a blocked
// poll returns and the run sees its flag); SIGPIPE is ignored, so that a
// closed output or peer shows up as EPIPE.
void CatchStopSignals(void (*onStop)(int));

// Text of a ParseError in plain words, without CLI11's own phrasing where it
// is obscure.
std::string Explain(const CLI::ParseError& e);

// A whole number from lo to hi, checked on the text before it is converted
// (so "-5" is never wrapped into a huge unsigned count).
CLI::Validator Whole(int64_t lo, int64_t hi);
// A decimal number (finite) above lo, or from lo when `loIncluded`.
CLI::Validator Decimal(double lo, bool loIncluded);

// --port and --bind of a program that serves TCP, alike in every one; the
// help names `defaultPort` (the default itself is the value `port` holds).
template <typename Port>
void AddListen(CLI::App& app, Port& port, std::string& bind, int defaultPort) {
  app.add_option("--port", port,
                 "TCP port to listen on, 0 to 65535; 0 picks a free port and prints it "
                 "(default " + std::to_string(defaultPort) + ")")
      ->check(Whole(0, 65535))
      ->type_name("N");
  app.add_option("--bind", bind,
                 "numeric IPv4 or IPv6 address to listen on (default 0.0.0.0; :: serves both)")
      ->type_name("ADDR");
}

// "<name> <version>".
std::string VersionLine(const char* name);

}  // namespace quorl::cli
