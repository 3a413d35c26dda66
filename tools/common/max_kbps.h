// --max-kbps N of the tools that read quorl-hub: the hub's byte budget for
// this client, sent with every connection (host::HubRequests::maxKbps); a
// plain daemon refuses the run.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "tools/common/cli.h"

namespace quorl::cli {

inline CLI::Option* AddMaxKbps(CLI::App& app, uint64_t* kbps) {
  return app
      .add_option("--max-kbps", *kbps,
                  "through quorl-hub: a byte budget of N kbit/s (1 to 10000000) for this "
                  "client; when the streams offer more, small low-rate streams keep coming "
                  "first (a plain daemon refuses it)")
      ->check(Whole(1, 10'000'000))
      ->type_name("N");
}

}  // namespace quorl::cli
