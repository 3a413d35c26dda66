/*
 * Puts one help layout, one style of error line and one exit status for bad usage on top of CLI11.
 * Prepare attaches the formatter and the help and version flags to an app, and must run before
 * Parse for them to take effect. Parse turns CLI11's exceptions into an exit status, sending
 * errors through Explain for the wording and Refuse for the printing. The validators from Whole
 * and Decimal run during that parse, so their messages take the same route. The formatter keeps a
 * copy of Tool, whose members are bare pointers, so the strings must outlive the app.
 */
#include "tools/common/cli.h"

#include <signal.h>

#include <charconv>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace quorl::cli {

namespace {

constexpr size_t kNameColumn = 26;  // descriptions start here
// The longest line allowed, counted in bytes; it leaves the last column of an 80-column terminal
// free.
constexpr size_t kWidth = 79;

// Appends `text` word-wrapped to kWidth, every line after the first indented
// to `indent`; `at` is the column the first word starts at. A line feed in
// the text starts a new line.
void AppendWrapped(std::string* out, const std::string& text, size_t indent, size_t at) {
  size_t column = at;
  // True until a word stands on the current line; it suppresses both the separating space and a
  // line break in front of the first word.
  bool lineStart = true;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      *out += '\n';
      out->append(indent, ' ');
      column = indent;
      lineStart = true;
      ++i;
      continue;
    }
    // Spaces are skipped and a single one is written back between words, so runs of spaces in the
    // text collapse.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(" \n", i);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - i;
    // The 1 is the separating space: at column 70 a word of 8 still fits (79), one of 9 moves to
    // the next line. A word wider than the line is never split; at a line start it is written
    // whole, so the loop cannot stall.
    if (!lineStart && column + 1 + length > kWidth) {
      *out += '\n';
      out->append(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      *out += ' ';
      ++column;
    }
    out->append(text, i, length);
    column += length;
    lineStart = false;
    i = end;
  }
}

// "-p, --port=PORT", "    --jsonl", "HOST".
std::string OptionNames(const CLI::Option& o) {
  // Flags are the options without a type name.
  const bool takesValue = !o.get_type_name().empty();
  if (o.get_positional()) return takesValue ? o.get_type_name() : o.get_name(true, false);
  // Four spaces stand in for "-p, ", so long names line up whether or not there is a short one.
  std::string s = o.get_snames().empty() ? "    " : "-" + o.get_snames().front() + ", ";
  if (!o.get_lnames().empty()) {
    s += "--" + o.get_lnames().front();
    if (takesValue) s += "=" + o.get_type_name();
  } else if (!o.get_snames().empty()) {
    // Only a short name: the trailing ", " is cut off again and the value follows a space, as in
    // "-p PORT".
    s.resize(s.size() - 2);
    if (takesValue) s += " " + o.get_type_name();
  }
  return s;
}

// Replaces CLI11's whole help page: usage forms, about text, options by group, footer. The name
// and mode that CLI11 passes in are ignored.
class Formatter : public CLI::FormatterBase {
 public:
  explicit Formatter(const Tool& tool) : tool_(tool) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    // Further forms begin with "   or: ", as GNU tools write them (and as
    // help2man reads them into a man page's synopsis).
    std::string out;
    const std::string usage = tool_.usage;
    // The <= lets an empty usage still print one "Usage: " line. After the last form begin is size
    // + 1, which ends the loop.
    for (size_t begin = 0; begin <= usage.size();) {
      size_t end = usage.find('\n', begin);
      if (end == std::string::npos) end = usage.size();
      out += begin == 0 ? "Usage: " : "\n   or: ";
      // 7 is the width of both "Usage: " and "   or: ", so continuation lines align under the
      // first word.
      AppendWrapped(&out, usage.substr(begin, end - begin), 7, 7);
      begin = end + 1;
    }
    out += "\n\n";
    AppendWrapped(&out, tool_.about, 0, 0);
    out += "\n";

    std::vector<std::string> groups;
    const std::vector<const CLI::Option*> options = app->get_options();
    for (const CLI::Option* o : options) {
      if (o->get_group().empty()) continue;  // hidden
      bool known = false;
      for (const std::string& g : groups) known = known || g == o->get_group();
      if (!known) groups.push_back(o->get_group());
    }
    // --help's group (and --version's) closes a help of several groups.
    const CLI::Option* help = app->get_help_ptr();
    // Moves the group only when it stands first. For quorl-bridge the order becomes Daemon,
    // Viewers, Output, Fleet and then the group of --help.
    if (help != nullptr && groups.size() > 1 && groups.front() == help->get_group()) {
      groups.push_back(groups.front());
      groups.erase(groups.begin());
    }
    for (const std::string& g : groups) {
      out += "\n" + g + ":\n";
      for (const CLI::Option* o : options) {
        if (o->get_group() != g) continue;
        std::string line = "  " + OptionNames(*o);
        // Keeps at least two spaces before the description. "  -p, --port=PORT" has 17 characters
        // and is padded by 9; from 25 characters on, the description starts on the next line.
        if (line.size() + 2 > kNameColumn) {
          line += "\n" + std::string(kNameColumn, ' ');
        } else {
          line.append(kNameColumn - line.size(), ' ');
        }
        out += line;
        AppendWrapped(&out, o->get_description(), kNameColumn, kNameColumn);
        out += "\n";
      }
    }
    if (tool_.footer != nullptr) {
      out += "\n";
      AppendWrapped(&out, tool_.footer, 0, 0);
      out += "\n";
    }
    return out;
  }

 private:
  Tool tool_;
};

// Stream formatting drops trailing zeros: 0.5 prints as 0.5, where std::to_string would give
// 0.500000.
std::string Number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The extreme values of int64_t mean "no bound" and are left out of the text. hi is tested first,
// so with both extremes the lower one is still named.
std::string Range(int64_t lo, int64_t hi) {
  if (hi == std::numeric_limits<int64_t>::max()) return "of at least " + std::to_string(lo);
  if (lo == std::numeric_limits<int64_t>::min()) return "of at most " + std::to_string(hi);
  return "from " + std::to_string(lo) + " to " + std::to_string(hi);
}

}  // namespace

void Prepare(CLI::App& app, const Tool& tool) {
  app.formatter(std::make_shared<Formatter>(tool));
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", VersionLine(tool.name), "print the version and exit");
}

int Parse(CLI::App& app, const Tool& tool, int argc, char** argv) {
  // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
  // the general one, or --help would be reported as bad usage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version line that Prepare registered.
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Refuse(tool, Explain(e));
  }
  return -1;
}

void CatchStopSignals(void (*onStop)(int)) {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int Refuse(const Tool& tool, const std::string& what) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.name, what.c_str(), tool.name);
  return kExitUsage;
}

// Recognises errors by CLI11's own names and phrases. Text that matches none of them is returned
// unchanged, so a change of wording in the library costs clarity but loses no message.
std::string Explain(const CLI::ParseError& e) {
  std::string what = e.what();
  const std::string kind = e.get_name();
  if (kind == "ArgumentMismatch" && what.find(" required ") != std::string::npos) {
    // "--type: 1 required T missing"
    return what.substr(0, what.find(':')) + " needs a value";
  }
  if (kind == "ExcludesError") {
    // "--binary excludes --rate"
    const size_t at = what.find(" excludes ");
    if (at != std::string::npos) {
      // 10 is the length of " excludes "; the example becomes "--binary cannot be used with
      // --rate".
      return what.substr(0, at) + " cannot be used with " + what.substr(at + 10);
    }
  }
  if (kind == "ConversionError") {
    // "Could not convert: --type = x"
    const std::string prefix = "Could not convert: ";
    if (what.rfind(prefix, 0) == 0) {
      std::string rest = what.substr(prefix.size());
      // The first " = " is the separator, since the value may contain another: "--type = a = b"
      // gives "--type: a = b is not a valid value".
      const size_t eq = rest.find(" = ");
      if (eq != std::string::npos) {
        return rest.substr(0, eq) + ": " + rest.substr(eq + 3) + " is not a valid value";
      }
    }
  }
  // "The following argument was not expected: x" (or "arguments were")
  for (const char* phrase : {"argument was not expected: ", "arguments were not expected: "}) {
    const size_t at = what.find(phrase);
    if (at != std::string::npos) {
      // Index 8 is the character after "argument": a space in the singular phrase, an s in the
      // plural.
      const bool many = phrase[8] == 's';
      return std::string(many ? "unexpected arguments: " : "unexpected argument: ") +
             what.substr(at + std::strlen(phrase));
    }
  }
  return what;
}

CLI::Validator Whole(int64_t lo, int64_t hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        const char* begin = text.data();
        const char* end = begin + text.size();
        // from_chars does not accept a leading plus sign, so it is skipped here; a lone "+" then
        // leaves nothing and is refused.
        if (begin != end && *begin == '+') ++begin;
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(begin, end, v);
        // ptr != end refuses trailing characters as in 5x, and ec catches numbers beyond int64_t.
        // With 1 to 65535, 70000 gives "must be a whole number from 1 to 65535, not 70000".
        if (ec != std::errc() || ptr != end || begin == end || v < lo || v > hi) {
          return "must be a whole number " + Range(lo, hi) + ", not " + text;
        }
        return {};
      },
      "");
}

CLI::Validator Decimal(double lo, bool loIncluded) {
  return CLI::Validator(
      [lo, loIncluded](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
        // strtod also accepts inf and nan and turns 1e999 into infinity; isfinite refuses these,
        // and the comparison with end refuses trailing text.
        const bool number = !text.empty() && end == text.c_str() + text.size() && std::isfinite(v);
        // With lo 0 and loIncluded false, 0 is refused as "must be a number above 0, not 0".
        if (!number || v < lo || (!loIncluded && v == lo)) {
          return std::string("must be a number ") + (loIncluded ? "of at least " : "above ") +
                 Number(lo) + ", not " + text;
        }
        return {};
      },
      "");
}

// QUORL_VERSION must be a string literal, because it is joined to the space at compile time.
std::string VersionLine(const char* name) { return std::string(name) + " " QUORL_VERSION; }

}  // namespace quorl::cli
