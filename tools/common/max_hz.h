// --max-hz STREAM=N, as every tool that reads quorl-hub takes it: repeatable,
// each a name, glob or stream id and a rate in Hz that the hub holds the
// stream to for this client (a plain daemon refuses the run).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/daemon_client.h"

namespace quorl::cli {

inline CLI::Option* AddMaxHz(CLI::App& app, std::vector<host::RateCapRequest>* caps) {
  return app
      .add_option_function<std::vector<std::string>>(
          "--max-hz",
          [caps](const std::vector<std::string>& texts) {
            caps->clear();
            for (const std::string& text : texts) {
              host::RateCapRequest cap;
              std::string why;
              // Checked already; a failure here cannot happen.
              if (host::ParseRateCap(text, &cap, &why)) caps->push_back(std::move(cap));
            }
          },
          "through quorl-hub: send STREAM (a name, a glob such as 'imu/*' or an id) at most N "
          "times a second of robot time, always its newest packet; the packets skipped count as "
          "decimated (repeatable; a plain daemon refuses it)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            host::RateCapRequest cap;
            std::string why;
            return host::ParseRateCap(text, &cap, &why) ? std::string() : why;
          },
          ""))
      ->type_name("STREAM=N")
      ->allow_extra_args(false);
}

}  // namespace quorl::cli
