// What the publisher and the reader both ask of the NATS C library: a
// failure in words (the status and the library's last error), and a URL or
// a cluster's comma-separated list of them set on the connection options.
// Internal to apps/nats.
#pragma once

#include <nats/nats.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/nats/naming.h"

namespace quorl::nats {

inline std::string StatusText(natsStatus s) {
  const char* detail = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (detail != nullptr && *detail != '\0' && std::strstr(detail, text.c_str()) == nullptr) {
    text += std::string(" (") + detail + ")";
  }
  return text;
}

// natsOptions_SetURL takes one URL; a cluster's list goes as servers.
inline natsStatus SetServers(natsOptions* options, const std::string& list) {
  const std::vector<std::string> urls = SplitServers(list);
  if (urls.size() == 1) return natsOptions_SetURL(options, urls[0].c_str());
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  return natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
}

}  // namespace quorl::nats
