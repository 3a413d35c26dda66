// libFuzzer target: a client's request line must never crash the hub's
// parser, and what it accepts must hold the parser's bounds.
//
// Input: the line; its first bytes also serve as a stream name that the
// selection is matched against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/hub/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quorl::hub::kMaxLine) return 0;  // the hub closes a longer line before parsing
  const std::string line(reinterpret_cast<const char*>(data), size);
  quorl::hub::Request r;
  std::string error;
  if (!quorl::hub::ParseRequest(line, &r, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (!r.hasStreams && !r.hasSince && !r.hasTrigger && !r.hasPing && !r.compress) std::abort();
  if (r.streams.patterns.size() + r.streams.ids.size() > quorl::hub::kMaxPatterns) std::abort();
  for (const std::string& p : r.streams.patterns) {
    if (p.empty() || p.size() > 255) std::abort();
  }
  if (r.hasTrigger && (r.trigger.empty() || r.trigger.size() > 64 ||
                       r.trigger.find('/') != std::string::npos)) {
    std::abort();
  }
  (void)r.streams.Selects(std::string_view(line).substr(0, 16), static_cast<int64_t>(size));
  return 0;
}
