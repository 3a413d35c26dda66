// --tls-ca, --tls-cert, --tls-key and --token-file of every tool that reads
// from quorl-hub through the host library's daemon client
// (host/daemon_client.h), alike in each.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/daemon_client.h"

namespace quorl::cli {

// Adds the four options to `group`; returns them, for the caller's
// excludes.
inline std::vector<CLI::Option*> AddTlsClient(CLI::App& app, host::TlsFiles* tls,
                                              std::string* tokenFile, const std::string& group) {
  std::vector<CLI::Option*> added;
  added.push_back(app.add_option("--tls-ca", tls->ca,
                                 "connect with TLS, and verify the hub's certificate and name "
                                 "with this CA (PEM)")
                      ->check(CLI::Validator(CLI::ExistingFile).description(""))
                      ->type_name("FILE")
                      ->group(group));
  auto* cert = app.add_option("--tls-cert", tls->cert,
                              "connect with TLS, showing this client certificate (PEM) to a hub "
                              "that asks for one (needs --tls-key; without --tls-ca the "
                              "system's CAs verify the hub)")
                   ->check(CLI::Validator(CLI::ExistingFile).description(""))
                   ->type_name("FILE")
                   ->group(group);
  auto* key = app.add_option("--tls-key", tls->key, "the private key of --tls-cert (PEM)")
                  ->check(CLI::Validator(CLI::ExistingFile).description(""))
                  ->type_name("FILE")
                  ->group(group);
  cert->needs(key);
  key->needs(cert);
  added.push_back(cert);
  added.push_back(key);
  added.push_back(app.add_option("--token-file", *tokenFile,
                                 "send the hub the access token in FILE (its first line) before "
                                 "any request")
                      ->check(CLI::Validator(CLI::ExistingFile).description(""))
                      ->type_name("FILE")
                      ->group(group));
  return added;
}

}  // namespace quorl::cli
