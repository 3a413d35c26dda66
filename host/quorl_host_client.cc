// The C interface's daemon client: the host library's DaemonClient, one
// step per call, phrasing its events as quorl-recv does.
#include <cstdio>
#include <memory>
#include <string>

#include "host/daemon_client.h"
#include "host/quorl_host.h"
#include "host/session.h"

namespace quorl::host {
// Declared here by hand, so the signature has to be kept in step with the definition in
// quorl_host.cc.
Session* SessionOf(quorl_host* h);  // quorl_host.cc
}  // namespace quorl::host

namespace {

using quorl::host::DaemonClient;

// Empty pieces are dropped and spaces are kept: "a,,b," gives "a" and "b", while "a, b" gives "a"
// and " b". An empty text gives an empty list; the text itself must not be null.
std::vector<std::string> SplitCommas(const char* text) {
  std::vector<std::string> out;
  std::string part;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

// The handle is its own listener: quorl_host_client_step passes it to DaemonClient::Step, and the
// callbacks below leave their results in `fed`, `code`, `status` and `error` for the C calls to
// read. `h` and `recorder` are borrowed, not owned, so both have to outlive the client.
struct quorl_host_client : DaemonClient::Listener {
  quorl_host_client(quorl_host* handle, DaemonClient::Options o, quorl_host_recorder* r)
      : h(handle), recorder(r), client(std::move(o)) {
    client.Attach(quorl::host::SessionOf(h));
  }

  int NextWait() override {
    // Within a step: the step's own wait; a connect waits in 100 ms slices.
    return stepping ? 100 : -1;
  }
  // A refusal that will be retried is only news and goes to the status text; a final one becomes
  // the error. Neither sets `code`, so the step's result for a refusal comes from the End value
  // alone.
  void Refused(DaemonClient::Refusal kind, const std::string& reason, bool again) override {
    std::string line;
    switch (kind) {
      case DaemonClient::Refusal::kCannotResolve: line = reason; break;
      case DaemonClient::Refusal::kCannotConnect:
        line = "cannot connect to " + client.peer() + ": " + reason;
        break;
      case DaemonClient::Refusal::kTurnedAway:
        line = "connection to " + client.peer() + " " + reason;
        break;
    }
    if (again) {
      Tell(line + "; trying again");
    } else {
      error = line;
    }
  }
  // The reset comes first so that nothing decoded from an earlier connection mixes with the new
  // byte stream. The recorder's begin has to come before any Received, because
  // quorl_host_recorder_write refuses bytes until a connection has begun.
  bool Connected() override {
    quorl_host_reset(h);
    Tell("connected to " + client.peer());
    if (recorder != nullptr && quorl_host_recorder_begin(recorder, quorl::host::WallMicros()) != 0) {
      error = quorl_host_recorder_error(recorder);
      code = QUORL_HOST_EFILE;
      return false;
    }
    return true;
  }
  // Bytes are recorded before they are fed, so a recording also holds the bytes that the decoder
  // then rejects. `fed` counts them even when the recorder or the decoder fails.
  bool Received(const uint8_t* data, size_t size, uint64_t micros) override {
    recvMicros = micros;
    fed += size;
    if (recorder != nullptr && quorl_host_recorder_write(recorder, data, size) != 0) {
      error = quorl_host_recorder_error(recorder);
      code = QUORL_HOST_EFILE;
      return false;
    }
    const int rc = quorl_host_feed(h, data, size);
    if (rc == QUORL_HOST_OK) return true;
    // The connection count tells which stream was bad after reconnects, as in "on connection 2: "
    // followed by the handle's own message.
    error = "on connection " + std::to_string(client.connections()) + ": " + quorl_host_error(h);
    code = rc;
    return false;
  }
  bool Turn() override {
    // Clearing the flag makes NextWait answer -1 instead of 100 for the rest of this step.
    stepping = false;  // one turn of reads per step: the caller polls between
    return true;
  }
  void Lost(const std::string& why, bool again) override {
    const std::string line = "connection to " + client.peer() + " " + why;
    if (again) {
      Tell(line + "; reconnecting");
    } else {
      error = line;
    }
  }
  void Notice(const std::string& line) override { Tell(line); }
  // Lines pile up, each ended by a newline, until quorl_host_client_status takes them, so one call
  // may return several.
  void Tell(const std::string& line) { status += line + "\n"; }

  quorl_host* h;
  quorl_host_recorder* recorder;
  DaemonClient client;
  bool stepping = false;
  size_t fed = 0;
  // Connected and Received set this just before they return false; the step reads it when it ends
  // in kStopped.
  int code = QUORL_HOST_OK;  // the latest failure
  uint64_t recvMicros = 0;
  // `status` gathers new lines, `told` keeps alive the text last handed to the caller, and `error`
  // holds the latest failure message.
  std::string status, told, error;
};

extern "C" {

// Options are copied and checked before the client is allocated, so a refused option leaves
// nothing to free. A failure returns null and puts the reason in `err`, cut to fit `err_size`.
quorl_host_client* quorl_host_client_create(quorl_host* h, const quorl_host_client_options* o,
                                            char* err, size_t err_size) {
  const auto fail = [&](const std::string& why) -> quorl_host_client* {
    if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "%s", why.c_str());
    return nullptr;
  };
  if (h == nullptr || o == nullptr) return fail("a null handle or options");
  DaemonClient::Options co;
  // A null host or a zero port keeps the default from DaemonClient::Options; only a host that ends
  // up empty is refused.
  if (o->host != nullptr) co.host = o->host;
  if (co.host.empty()) return fail("the host is empty");
  if (o->port != 0) co.port = o->port;
  // One option drives both: a client that reconnects also asks to resume.
  co.reconnect = co.requests.resume = o->reconnect != 0;
  co.readSize = 256 * 1024;
  co.receiveBuffer = o->recv_buffer;
  // Null and empty differ here: null makes no stream request, while "" sets hasStreams with an
  // empty list.
  if (o->streams != nullptr) {
    co.requests.hasStreams = true;
    co.requests.streams = SplitCommas(o->streams);
  }
  // Unlike streams, an empty text counts as not given. SinceValue serves only as a check, with an
  // empty result meaning the text could not be read; the text is passed on as written.
  if (o->since != nullptr && o->since[0] != '\0') {
    co.requests.since = o->since;
    if (quorl::host::SinceValue(co.requests.since).empty()) {
      return fail("since: must be an age such as 30s, 500ms or 2m, or a robot time in "
                  "microseconds, not " + co.requests.since);
    }
  }
  if (o->compress != nullptr && o->compress[0] != '\0') {
    if (std::string(o->compress) != "zstd") {
      return fail("compress: the method is zstd, not " + std::string(o->compress));
    }
    co.requests.compress = true;
  }
  if (o->max_hz != nullptr) {
    // One bad cap refuses the whole client, with the parser's reason after "max_hz: ".
    for (const std::string& text : SplitCommas(o->max_hz)) {
      quorl::host::RateCapRequest cap;
      std::string why;
      if (!quorl::host::ParseRateCap(text, &cap, &why)) return fail("max_hz: " + why);
      co.requests.maxHz.push_back(std::move(cap));
    }
  }
  // The limit itself is accepted: 10000000 passes and 10000001 is refused.
  if (o->max_kbps > 10'000'000) return fail("max_kbps: at most 10000000");
  co.requests.maxKbps = o->max_kbps;
  if (o->tls_ca != nullptr) co.tls.ca = o->tls_ca;
  if (o->tls_cert != nullptr) co.tls.cert = o->tls_cert;
  if (o->tls_key != nullptr) co.tls.key = o->tls_key;
  // The two sides differ exactly when one of the pair is given without the other; both or neither
  // pass.
  if (co.tls.cert.empty() != co.tls.key.empty()) {
    return fail("tls_cert and tls_key: a client certificate needs its key, and a key its "
                "certificate");
  }
  if (o->token != nullptr) co.token = o->token;
  // A line break anywhere is refused rather than trimmed, so a token read from a file must lose
  // its final newline first.
  if (co.token.find_first_of("\r\n") != std::string::npos) {
    return fail("token: a token is one line");
  }
  // An exception must not cross into C callers, so a throw while the client is built becomes a
  // null return.
  try {
    return new quorl_host_client(h, std::move(co), o->recorder);
  } catch (...) {
    return fail("out of memory");
  }
}

int quorl_host_client_step(quorl_host_client* c, int timeout_ms, size_t* fed) {
  if (c == nullptr) return QUORL_HOST_EINVAL;
  // The count is for this step alone, and it is reported below even when the step fails, so the
  // caller knows that new bytes reached the handle.
  c->fed = 0;
  c->stepping = true;
  const DaemonClient::End end = c->client.Step(c, timeout_ms);
  c->stepping = false;
  if (fed != nullptr) *fed = c->fed;
  switch (end) {
    case DaemonClient::End::kGo: return QUORL_HOST_OK;
    case DaemonClient::End::kNoHub:
      // No callback supplies text for this ending, so the message is fetched from the client here.
      c->error = c->client.noHubMessage();
      return QUORL_HOST_ENOHUB;
    case DaemonClient::End::kFailed: return QUORL_HOST_EFAILED;
    case DaemonClient::End::kBadSince: return QUORL_HOST_EINVAL;
    case DaemonClient::End::kStopped: break;
  }
  // Reached for kStopped: `code` says whether the recorder (QUORL_HOST_EFILE) or the decoder
  // stopped the run, and QUORL_HOST_EFAILED stands in when neither left a code.
  return c->code != QUORL_HOST_OK ? c->code : QUORL_HOST_EFAILED;
}

const char* quorl_host_client_status(quorl_host_client* c) {
  if (c == nullptr) return "";
  // After the swap `told` owns the new lines and `status` the ones returned last time, which are
  // then cleared. The returned pointer therefore holds until the next status call or destroy, even
  // if steps add lines in between.
  c->told.swap(c->status);
  c->status.clear();
  return c->told.c_str();
}

// A successful step does not clear the text, so it has meaning only after a call that failed. The
// pointer may go stale once a later step stores another error.
const char* quorl_host_client_error(const quorl_host_client* c) {
  return c == nullptr ? "a null client" : c->error.c_str();
}
int quorl_host_client_connected(const quorl_host_client* c) {
  return c != nullptr && c->client.connected() ? 1 : 0;
}
uint64_t quorl_host_client_connections(const quorl_host_client* c) {
  return c == nullptr ? 0 : c->client.connections();
}
uint64_t quorl_host_client_recv_micros(const quorl_host_client* c) {
  // This is the time given with the latest bytes received, and 0 until some arrive.
  return c == nullptr ? 0 : c->recvMicros;
}
int quorl_host_client_hub(const quorl_host_client* c) {
  return c != nullptr && c->client.hub() ? 1 : 0;
}
// Null is accepted, since delete ignores it. The quorl_host and the recorder stay with the caller.
void quorl_host_client_destroy(quorl_host_client* c) { delete c; }

}  // extern "C"
