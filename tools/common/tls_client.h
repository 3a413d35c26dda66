// The TLS client options of every tool that reads from quorl-hub through the
// host library's daemon client (host/daemon_client.h), alike in each:
// --tls-ca, --tls-cert, --tls-key and --token-file. A tool whose plain
// --tls-cert and --tls-key already name its own server side (quorl-bridge's
// wss://, quorl-hub's port) takes them with the prefix "hub-":
// --hub-tls-ca, --hub-tls-cert, --hub-tls-key, --hub-token-file.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/daemon_client.h"

namespace quorl::cli {

// Adds the options, named with `prefix` ("" or "hub-"), to `group`;
// `tokenFile` null leaves out the token's (a tool that has one already).
// Returns them, for the caller's excludes.
inline std::vector<CLI::Option*> AddTlsClient(CLI::App& app, host::TlsFiles* tls,
                                              std::string* tokenFile, const std::string& group,
                                              const std::string& prefix = "") {
  const auto file = CLI::Validator(CLI::ExistingFile).description("");
  const std::string p = "--" + prefix;
  std::vector<CLI::Option*> added;
  added.push_back(app.add_option(p + "tls-ca", tls->ca,
                                 "connect to the hub with TLS, and verify its certificate and "
                                 "name with this CA (PEM)")
                      ->check(file)
                      ->type_name("FILE")
                      ->group(group));
  auto* cert = app.add_option(p + "tls-cert", tls->cert,
                              "connect to the hub with TLS, showing this client certificate "
                              "(PEM) to a hub that asks for one (needs " + p +
                                  "tls-key; without " + p + "tls-ca the system's CAs verify "
                                  "the hub)")
                   ->check(file)
                   ->type_name("FILE")
                   ->group(group);
  auto* key = app.add_option(p + "tls-key", tls->key, "the private key of " + p + "tls-cert (PEM)")
                  ->check(file)
                  ->type_name("FILE")
                  ->group(group);
  cert->needs(key);
  key->needs(cert);
  added.push_back(cert);
  added.push_back(key);
  if (tokenFile != nullptr) {
    added.push_back(app.add_option(p + "token-file", *tokenFile,
                                   "send the hub the access token in FILE (its first line) "
                                   "before any request")
                        ->check(file)
                        ->type_name("FILE")
                        ->group(group));
  }
  return added;
}

}  // namespace quorl::cli
