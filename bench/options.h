// Command-line options of the benchmark programs: `--key value` pairs.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace quorl::bench {

// `--key value` options after the mode. Every option must be read once;
// Finish() reports the ones nobody asked for (usually a typo).
class Options {
 public:
  // False, with a message on stderr, when an option has no value.
  bool Parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
        std::fprintf(stderr, "error: expected --key value at '%s'\n", argv[i]);
        return false;
      }
      values_[argv[i] + 2] = argv[i + 1];
      ++i;
    }
    return true;
  }

  // The option as a non-negative integer, `fallback` when absent; on a malformed
  // value marks the options bad and returns `fallback`.
  int64_t Int(const char* key, int64_t fallback) {
    used_.insert(key);
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (errno != 0 || end == it->second.c_str() || *end != '\0' || v < 0) {
      std::fprintf(stderr, "error: --%s wants a non-negative integer, got '%s'\n", key,
                   it->second.c_str());
      bad_ = true;
      return fallback;
    }
    return v;
  }

  // The option's text, `fallback` when absent.
  std::string Str(const char* key, const char* fallback) {
    used_.insert(key);
    auto it = values_.find(key);
    return it == values_.end() ? std::string(fallback) : it->second;
  }

  // True when every option was read and all values were well formed.
  bool Finish() {
    for (const auto& [key, value] : values_) {
      if (!used_.count(key)) {
        std::fprintf(stderr, "error: unknown option --%s\n", key.c_str());
        bad_ = true;
      }
    }
    return !bad_;
  }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> used_;
  bool bad_ = false;
};

}  // namespace quorl::bench
