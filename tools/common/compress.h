// --compress METHOD, as the tools that read quorl-hub take it: the hub sends
// this client's byte stream compressed (zstd), the host library unwraps it
// (host/compressed_stream.h); a plain daemon refuses the run.
#pragma once

#include <CLI/CLI.hpp>

namespace quorl::cli {

inline CLI::Option* AddCompress(CLI::App& app, bool* compress) {
  return app
      .add_option_function<std::string>(
          "--compress", [compress](const std::string&) { *compress = true; },
          "through quorl-hub: receive the stream compressed with METHOD (zstd), unwrapped "
          "here; a daemon refuses it")
      ->check(CLI::IsMember({"zstd"}))
      ->type_name("METHOD");
}

}  // namespace quorl::cli
