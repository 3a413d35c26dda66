// For tests of MCAP files: runs tests/js/mcap_check.mjs (the independent
// Node readers) on a file and returns its output lines. A missing
// node or checker, or a reader that refuses the file, fails the test.
// QUORL_NODE and QUORL_MCAP_CHECK are the test program's compile definitions.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorl::support {

inline std::vector<std::string> McapCheckLines(const std::string& path, bool scan = false) {
  if (access(QUORL_NODE, X_OK) != 0 || access(QUORL_MCAP_CHECK, R_OK) != 0) {
    ADD_FAILURE() << QUORL_NODE << " or " << QUORL_MCAP_CHECK
                  << " is missing: run scripts/install-deps.sh";
    return {};
  }
  const std::string command = std::string(QUORL_NODE) + " " + QUORL_MCAP_CHECK +
                              (scan ? " --scan '" : " '") + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  return lines;
}

// The same lines, parsed.
inline std::vector<nlohmann::json> McapCheck(const std::string& path, bool scan = false) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : McapCheckLines(path, scan)) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

}  // namespace quorl::support
