// For tests and benchmarks against a real NATS server: a JetStream stream
// made on a context they already hold.
#pragma once

#include <nats/nats.h>

namespace quorl::support {

// Adds stream `name` that holds the subjects matching `subjects` (one
// pattern, "quorl.>").
inline natsStatus AddJsStream(jsCtx* js, const char* name, const char* subjects) {
  const char* list[] = {subjects};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name;
  cfg.Subjects = list;
  cfg.SubjectsLen = 1;
  jsStreamInfo* si = nullptr;
  const natsStatus s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
  jsStreamInfo_Destroy(si);
  return s;
}

}  // namespace quorl::support
