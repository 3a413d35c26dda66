// quorl-hub: the daemon's one host, serving any number of clients
// (hub/hub.h); requests per hub/request.h.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <nlohmann/json.hpp>

#include "host/daemon_client.h"
#include "host/decoder.h"
#include "host/tls_link.h"
#include "apps/hub/hub.h"
#include "net/meta_format.h"
#include "net/wire_format.h"
#include "apps/hub/request.h"
#include "tools/common/cli.h"
#include "tools/common/tls_client.h"

namespace {

// "HOST", "HOST:PORT" or "[V6]:PORT"; false when the port is not 1 to 65535.
bool SplitDaemon(const std::string& text, std::string* host, uint16_t* port) {
  // Stays empty when the text names no port; *port is then left untouched, so the caller's default
  // holds.
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    // "[::1]" may end at the bracket; anything after it must be a colon and a port. In
    // "[::1]:54321" the bracket is at 4, the colon at 5 and the port starts at 6.
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (const size_t colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    *host = text.substr(0, colon);
    // Reached only when the text has exactly one colon. A bare IPv6 address such as ::1 has more,
    // so it is taken whole as the host, without a port.
    portText = text.substr(colon + 1);
  } else {
    *host = text;
  }
  if (host->empty()) return false;
  if (portText.empty()) return true;
  // At most five digits get through, so std::stoi can neither throw nor overflow. 99999 passes
  // here and fails the range check below.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int p = std::stoi(portText);
  if (p < 1 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// quorl-hub --trigger NAME: asks the hub at 127.0.0.1:port for a file and
// prints where it goes. 0 when the hub took it, 1 otherwise. Through the
// host library's daemon client, so that a hub that serves only TLS, or wants
// a token first, is asked as any client would ask it: `tls` (any file
// given: TLS) and `token` (its line goes before the trigger's).
class Trigger : public quorl::host::DaemonClient::Listener {
 public:
  // The 8 seconds run from construction, so connecting and any handshake count against them. The
  // decoder's callback holds this object's address, so the object must stay where it was built.
  explicit Trigger(std::string line)
      : line_(std::move(line)),
        until_(std::chrono::steady_clock::now() + std::chrono::seconds(8)),
        decoder_([this](const quorl::host::Packet& p) { return OnPacket(p); }) {}

  // Must come before Run: Connected and Refused use client_ without a null check. It cannot be a
  // constructor argument because SendTrigger builds the trigger first.
  void Attach(quorl::host::DaemonClient* client) { client_ = client; }
  int status() const { return status_; }

  // Gives -1 once the outcome is known, otherwise the milliseconds left, capped at 100: 100 with
  // 8000 left, 40 with 40 left. The deadline is enforced here and nowhere else, so a silent hub is
  // noticed only through these calls.
  int NextWait() override {
    if (status_ >= 0) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until_ - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      std::fprintf(stderr, "quorl-hub: the hub did not answer the trigger\n");
      status_ = 1;
      return -1;
    }
    return static_cast<int>(std::min<int64_t>(left, 100));
  }
  void Refused(quorl::host::DaemonClient::Refusal kind, const std::string& reason,
               bool) override {
    using Refusal = quorl::host::DaemonClient::Refusal;
    // The two connection failures get words that name the peer; for any other kind the reason has
    // to stand alone as the message.
    const std::string who = kind == Refusal::kCannotConnect ? "cannot connect to the hub at " +
                                                                   client_->peer() + ": "
                            : kind == Refusal::kTurnedAway
                                ? "the connection to the hub at " + client_->peer() + " "
                                : "";
    std::fprintf(stderr, "quorl-hub: %s%s\n", who.c_str(), reason.c_str());
    status_ = 1;
  }
  // Sends the prepared request as soon as the connection is up. A failed send settles the status
  // here, so Lost does not report a second error.
  bool Connected() override {
    if (client_->Send(line_)) return true;
    std::fprintf(stderr, "quorl-hub: cannot send the trigger\n");
    status_ = 1;
    return false;
  }
  // Feeds the bytes to the decoder, whose callback OnPacket may settle status_. The result is true
  // only while there is still no answer.
  bool Received(const uint8_t* data, size_t size, uint64_t) override {
    decoder_.Feed(data, size);
    if (decoder_.failed()) {
      std::fprintf(stderr, "quorl-hub: the hub's answer broke the wire format: %s\n",
                   decoder_.error().Message().c_str());
      status_ = 1;
    }
    return status_ < 0;
  }
  void Lost(const std::string& why, bool) override {
    // Once the outcome is known, the end of the connection is no error and must not overwrite a
    // success.
    if (status_ >= 0) return;
    std::fprintf(stderr, "quorl-hub: the hub did not answer the trigger: %s\n", why.c_str());
    status_ = 1;
  }

 private:
  // The answer is the hub's meta record of kind "trigger" (the file) or
  // "error" (why not); every other packet is the stream, passed over.
  bool OnPacket(const quorl::host::Packet& p) {
    // Both tests are needed: the packet must be on the meta stream and its payload must be a meta
    // record. The JSON text starts right after the magic.
    if (p.stream != quorl::meta::kStreamId || !quorl::meta::IsRecord(p.payload, p.size)) {
      return true;
    }
    const auto* text = reinterpret_cast<const char*>(p.payload) + quorl::meta::kMagicSize;
    // With the last argument false, malformed text yields a discarded value instead of an
    // exception. That value is no object, so the next check passes the packet over.
    const auto r =
        nlohmann::json::parse(text, text + p.size - quorl::meta::kMagicSize, nullptr, false);
    if (!r.is_object()) return true;
    const std::string kind = Text(r, "kind");
    if (kind == "trigger") {
      // Only the file's name goes to standard output, so a script can capture it; errors go to
      // standard error.
      std::printf("%s\n", Text(r, "file").c_str());
      status_ = 0;
      return false;
    }
    if (kind == "error") {
      std::fprintf(stderr, "quorl-hub: %s\n", Text(r, "error").c_str());
      status_ = 1;
      return false;
    }
    return true;
  }

  // A string member of the answer, or empty (the answer comes from the
  // network: a member of another type is no reason to stop).
  static std::string Text(const nlohmann::json& r, const char* key) {
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  std::string line_;
  std::chrono::steady_clock::time_point until_;
  quorl::host::Decoder decoder_;
  // Not owned; SendTrigger keeps both objects on its stack for the length of Run.
  quorl::host::DaemonClient* client_ = nullptr;
  // -1 while waiting, 0 after the file's name was printed, 1 after any failure. NextWait, Received
  // and Lost all take a value below 0 as "no outcome yet".
  int status_ = -1;
};

// Sends one request to the hub on this machine and waits for the outcome. Name "crash" with pre
// "30s" becomes {"pre":"30s","trigger":"crash"} and a line feed. An empty pre or post is left out
// of the request.
int SendTrigger(uint16_t port, const std::string& name, const std::string& pre,
                const std::string& post, const quorl::host::TlsFiles& tls,
                const std::string& token) {
  nlohmann::json request = {{"trigger", name}};
  if (!pre.empty()) request["pre"] = pre;
  if (!post.empty()) request["post"] = post;
  quorl::host::DaemonClient::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.tls = tls;
  o.token = token;
  // The line feed is part of the request: the hub takes one JSON object per line.
  Trigger trigger(request.dump() + "\n");
  quorl::host::DaemonClient client(o);
  trigger.Attach(&client);
  client.Run(&trigger);
  // Anything but 0 becomes 1, including a -1 left when Run returned without an outcome.
  return trigger.status() == 0 ? 0 : 1;
}

}  // namespace

// Parses the options, checks those that depend on each other, then takes one of two ways: with
// --trigger it acts as a client of a running hub, otherwise it becomes the hub. Bad usage goes
// through Refuse; failures of the environment, such as an unreadable token file, return 1.
int main(int argc, char** argv) {
  quorl::hub::HubOptions options;
  const quorl::cli::Tool tool{
      "quorl-hub", "quorl-hub [OPTIONS]",
      "Serves the daemon's streams to any number of hosts: quorl-hub is the daemon's one host "
      "and sends each of its clients the daemon's wire format, from a backlog of the last "
      "minutes. A client may send requests, one JSON object per line: {\"streams\": "
      "[\"imu/*\", 20]} to receive only those streams, {\"since\": \"30s\"} to receive the "
      "backlog from then on first.",
      "Refused clients (a failed TLS handshake, a wrong or missing token) are told on "
      "standard error at most once a second, with their count. "
      "SIGINT and SIGTERM stop it. Exit status: 0 stopped by a signal; 1 it could not start "
      "(the port could not be had; the reason is on standard error); 2 bad usage."};
  CLI::App app;
  quorl::cli::Prepare(app, tool);
  std::string daemon = "127.0.0.1:" + std::to_string(quorl::wire::kDefaultPort), backlog = "60s";
  uint64_t backlogMib = 256, queueKib = 8192;
  // options.port has two uses: the port to serve on, and with --trigger the port of the hub to
  // ask.
  quorl::cli::AddListen(app, options.port, options.bind, 54322);
  app.add_option("--daemon", daemon,
                 "the daemon to serve, HOST[:PORT] or [IPV6]:PORT (default 127.0.0.1:54321)")
      ->type_name("HOST:PORT");
  app.add_option("--backlog", backlog, "how long the backlog holds packets: us, ms, s or m "
                                       "(default 60s)")
      ->type_name("AGE");
  app.add_option("--backlog-mib", backlogMib,
                 "the backlog's memory in MiB, 1 to 65536; the oldest packets go first "
                 "(default 256)")
      ->check(quorl::cli::Whole(1, 65536))
      ->type_name("N");
  app.add_option("--client-queue-kib", queueKib,
                 "how far in KiB a client may fall behind before the hub drops its oldest "
                 "packets, 64 to 1048576 (default 8192)")
      ->check(quorl::cli::Whole(64, 1048576))
      ->type_name("N");
  app.add_option("--max-clients", options.maxClients,
                 "clients served at once, 1 to 1024; more are closed at once (default 64)")
      ->check(quorl::cli::Whole(1, 1024))
      ->type_name("N");
  std::string trigger, pre, post;
  uint64_t capMib = 1024;
  app.add_option("--record-dir", options.recordDir,
                 "where triggers write their MCAP files (default: none; triggers are refused)")
      ->type_name("DIR");
  app.add_option("--record-cap-mib", capMib,
                 "the files in --record-dir in MiB, 1 to 1048576; the oldest go first "
                 "(default 1024)")
      ->check(quorl::cli::Whole(1, 1048576))
      ->type_name("N");
  app.add_option("--trigger-stream", options.triggerStream,
                 "a packet on the stream of this name is a trigger, named by its text "
                 "(default hub/trigger; \"\" for none)")
      ->type_name("NAME");
  app.add_option("--trigger", trigger,
                 "do not serve: ask the hub on --port of this machine for a file of the window "
                 "around now, print its name and exit")
      ->type_name("NAME");
  app.add_option("--pre", pre, "with --trigger: the window begins this long before (default 30s)")
      ->type_name("AGE");
  app.add_option("--post", post, "with --trigger: the window ends this long after (default 10s)")
      ->type_name("AGE");
  std::string tokenFile;
  // Toward the hub with --trigger: the plain --tls-* are its serving side.
  quorl::host::TlsFiles hubTls;
  const std::vector<CLI::Option*> hubTlsOptions =
      quorl::cli::AddTlsClient(app, &hubTls, nullptr, "Options", "hub-");
  // The descriptions come from a helper shared with other tools, so the condition that holds only
  // here is put in front afterwards.
  for (CLI::Option* o : hubTlsOptions) o->description("with --trigger: " + o->get_description());
  // Clearing the validator's description keeps it from being added to the type name FILE in the
  // help.
  const auto file = CLI::Validator(CLI::ExistingFile).description("");
  auto* cert = app.add_option("--tls-cert", options.tlsCert,
                              "serve clients with TLS, with this certificate chain (PEM); needs "
                              "--tls-key (default: plain TCP)")
                   ->check(file)
                   ->type_name("FILE");
  auto* key = app.add_option("--tls-key", options.tlsKey, "the private key of --tls-cert (PEM)")
                  ->check(file)
                  ->type_name("FILE");
  app.add_option("--client-ca", options.clientCa,
                 "with --tls-cert: serve only clients whose certificate this CA (PEM) signed "
                 "and that is within its validity (mutual TLS)")
      ->check(file)
      ->needs(cert)
      ->type_name("FILE");
  app.add_option("--token-file", tokenFile,
                 "serve only clients whose first line is {\"token\": \"...\"} with the token "
                 "in FILE's first line; nothing is sent before it came, and a client without "
                 "it is closed within 3 s (with TLS or without; without, the token crosses the "
                 "network in the clear)")
      ->check(file)
      ->type_name("FILE");
  // Needed in both directions, so that neither a certificate without its key nor a key without its
  // certificate gets past parsing.
  cert->needs(key);
  key->needs(cert);
  if (int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;
  // Read before the mode is chosen because both use it: a serving hub demands this token from its
  // clients, while --trigger sends it to the hub.
  if (!tokenFile.empty()) {
    std::string why;
    if (!quorl::host::ReadTokenFile(tokenFile, &options.token, &why)) {
      std::fprintf(stderr, "quorl-hub: --token-file %s\n", why.c_str());
      return 1;
    }
  }
  uint64_t age = 0;
  if ((!pre.empty() || !post.empty()) && trigger.empty()) {
    return quorl::cli::Refuse(tool, "--pre and --post need --trigger");
  }
  // These options only matter toward a hub being asked. Refusing them otherwise keeps a user from
  // taking them for the serving side's TLS options.
  for (const CLI::Option* given : hubTlsOptions) {
    if (given->count() > 0 && trigger.empty()) {
      return quorl::cli::Refuse(tool, given->get_name() + " needs --trigger");
    }
  }
  // Only checks the syntax; the parsed age is dropped and the hub gets the text as typed. A typo
  // is thus bad usage here, before any connection is made.
  for (const std::string* a : {&pre, &post}) {
    if (!a->empty() && !quorl::hub::ParseAge(*a, &age)) {
      return quorl::cli::Refuse(tool, *a + " is not an age like 30s");
    }
  }
  // Leaves before the serving options are examined, so --record-dir, --daemon and --backlog get
  // none of the checks below in this mode.
  if (!trigger.empty()) return SendTrigger(options.port, trigger, pre, post, hubTls, options.token);
  // Tested at startup so that an unwritable directory shows now and not at the first trigger. An
  // empty value means no recording and skips the test.
  if (!options.recordDir.empty() && access(options.recordDir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "quorl-hub: --record-dir %s: %s\n", options.recordDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // MiB to bytes: the default 1024 becomes 1073741824. The largest value allowed, 1048576, gives
  // 2^40, which needs the 64-bit type.
  options.recordCapBytes = capMib << 20;
  if (!SplitDaemon(daemon, &options.daemonHost, &options.daemonPort)) {
    return quorl::cli::Refuse(tool, "--daemon " + daemon + " is not HOST[:PORT]");
  }
  // An age of zero, such as 0s, is refused even if it parses, since the backlog would hold
  // nothing.
  if (!quorl::hub::ParseAge(backlog, &options.backlogUs) || options.backlogUs == 0) {
    return quorl::cli::Refuse(tool, "--backlog " + backlog + " is not an age like 60s");
  }
  // The cast comes before the shift so that the shift is done in size_t: 256 MiB becomes 268435456
  // bytes.
  options.backlogBytes = static_cast<size_t>(backlogMib) << 20;
  options.clientQueueBytes = static_cast<size_t>(queueKib) << 10;
  options.name = quorl::cli::VersionLine("quorl-hub");
  // From here the hub's own result is the exit status.
  return quorl::hub::RunHub(options);
}
