// Receiving from the daemon (or quorl-hub) over TCP, through the host
// library's daemon client; this file only phrases its events as
// quorl-recv's status lines and drives the session.
#include "host/daemon_client.h"
#include "tools/recv/run.h"

namespace quorl::recv {

namespace {

// Turns the daemon client's callbacks into intake calls, status lines and an exit status for the
// run. Bytes pass from Received to the session's Feed, and Settled keeps a result of 0 or more as
// the status; -1 means the run goes on. RunLive attaches the host session and the listener's
// client pointer before Run, and reads the status after it.
class LiveListener : public host::DaemonClient::Listener {
 public:
  explicit LiveListener(RunContext* context)
      : context_(context), peer_(PeerName(context->options())) {}

  int status() const { return status_; }
  void Disconnect() {
    // Lost and RunLive both call this, so the flag keeps the sink from hearing of one connection's
    // end twice, or of a connection that was never made.
    if (!connected_) return;
    connected_ = false;
    context_->sink().OnDisconnect();
  }

  void Attach(host::DaemonClient* client) { client_ = client; }

  int NextWait() override {
    const auto now = Clock::now();
    if (status_ >= 0 || context_->Stopping(now)) return -1;
    context_->MaybeTick(now);
    // Pings and a trigger for a hub, on the client's connection.
    if (client_ != nullptr && client_->connected()) {
      context_->session().Speak(*client_, now);
    }
    return context_->WaitMillis(now);
  }

  void Refused(host::DaemonClient::Refusal kind, const std::string& reason, bool again) override {
    std::string line;
    switch (kind) {
      case host::DaemonClient::Refusal::kCannotResolve: line = reason; break;
      case host::DaemonClient::Refusal::kCannotConnect:
        line = "cannot connect to " + peer_ + ": " + reason;
        break;
      case host::DaemonClient::Refusal::kTurnedAway:
        line = "connection to " + peer_ + " " + reason;
        break;
    }
    // A refusal that will be retried leaves status_ at -1; the final one sets kExitIo, which also
    // makes NextWait return -1.
    if (again) {
      context_->Status(line + "; trying again");
    } else {
      context_->Error(line);
      status_ = kExitIo;
    }
  }

  bool Connected() override {
    context_->Status("connected to " + peer_);
    connected_ = true;
    return Settled(context_->session().BeginConnection(peer_, WallMicros()));
  }

  bool Received(const uint8_t* data, size_t size, uint64_t recvMicros) override {
    return Settled(context_->session().Feed(data, size, recvMicros));
  }

  void Lost(const std::string& why, bool again) override {
    std::string line = "connection to " + peer_ + " " + why;
    // Asked now because the decoder still holds the lost connection's state; the next
    // BeginConnection starts the session afresh.
    if (context_->session().InsideRecord()) line += " inside a packet record";
    Disconnect();
    if (again) {
      context_->Status(line + "; reconnecting");
    } else {
      context_->Error(line);
      status_ = kExitIo;
    }
  }

  void Notice(const std::string& line) override { context_->Status(line); }

 private:
  bool Settled(Intake::Result result) {
    const int status = context_->Settle(result);
    if (status >= 0) status_ = status;
    return status < 0;
  }

  RunContext* context_;
  host::DaemonClient* client_ = nullptr;
  std::string peer_;
  int status_ = -1;
  bool connected_ = false;
};

}  // namespace

int RunLive(RunContext* context) {
  const Options& o = context->options();
  host::DaemonClient::Options co;
  co.host = o.host;
  co.port = o.port;
  co.reconnect = o.reconnect;
  // Filled by position, so these values must keep the order of the request's members.
  co.requests = {o.hasStreams, o.streams, o.since, o.reconnect, false, o.maxHz};
  co.requests.compress = o.compress == "zstd";
  co.requests.maxKbps = o.maxKbps;
  co.tls = o.tls;
  co.token = o.token;
  host::DaemonClient client(co);
  client.Attach(&context->session().hostSession());
  LiveListener listener(context);
  listener.Attach(&client);
  const host::DaemonClient::End end = client.Run(&listener);
  // Covers a run that stops while still connected, where Lost has not told the sink.
  listener.Disconnect();
  if (end == host::DaemonClient::End::kNoHub) {
    context->Error(client.noHubMessage());
    return kExitUsage;
  }
  // Without a settled status the run ended normally.
  return listener.status() >= 0 ? listener.status() : kExitDone;
}

}  // namespace quorl::recv
