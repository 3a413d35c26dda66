// libFuzzer target: a spool file is untrusted. Whatever it holds, reading it
// back must never crash, and every message it gives must be one the uplink
// of its robot could have written (so nothing else is ever published); a
// record body that decodes must encode to exactly its own bytes again.
//
// Input: the spool file's bytes, for robot r1.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/nats/backlog.h"
#include "apps/nats/naming.h"
#include "apps/nats/spool.h"

namespace {

using quorl::nats::Backlog;
using quorl::nats::Message;

std::string g_dir;

void RemoveScratch() {
  unlink((g_dir + "/r1.spool").c_str());
  rmdir(g_dir.c_str());
}

// A scratch directory of the process's own, removed when it exits.
const std::string& SpoolPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/quorl-spool-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_dir = dir;
    atexit(RemoveScratch);
    return g_dir + "/r1.spool";
  }();
  return path;
}

Message NoLoss(const Backlog::LossCounts&, const Backlog::LossCounts&) {
  Message m;
  m.subject = "quorl.r1._loss";
  m.id = "r1:loss";
  return m;
}

void WriteFile(const uint8_t* data, size_t size) {
  const int fd = open(SpoolPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as one record body: decoded, it encodes to the same bytes.
  Message body;
  if (quorl::nats::DecodeSpoolBody(data, size, &body)) {
    std::string again;
    quorl::nats::EncodeSpoolRecord(body, &again);
    if (again.size() != size + 8 || std::memcmp(again.data() + 8, data, size) != 0) abort();
  }

  // The input as a whole spool file.
  WriteFile(data, size);
  Backlog backlog(Backlog::Limits{1 << 20, SpoolPath(), 1 << 24, "r1"}, NoLoss);
  std::string error;
  if (!backlog.Open(&error)) abort();
  size_t taken = 0;
  while (const Message* m = backlog.NextToSend()) {
    std::string why;
    if (!quorl::nats::CheckOwnMessage(*m, "r1", &why)) {
      std::fprintf(stderr, "a spooled message of another kind got through: %s\n", why.c_str());
      abort();
    }
    // Every record takes at least its 8-byte frame and a few body bytes.
    if (++taken > size / 8 + 1) abort();
    if (!backlog.Ack(m->id)) abort();
  }
  if (!backlog.empty()) abort();
  return 0;
}
