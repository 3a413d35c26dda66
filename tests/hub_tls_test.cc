// quorl-hub's client port with TLS, client certificates and a token, between
// the real daemon with its demo and clients in this process: who is refused
// (before a byte of the stream), who is served, and that what a client
// receives through TLS is every demo counter, intact and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_payload.h"
#include "host/daemon_client.h"
#include "host/session.h"
#include "host/tls_link.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_hub_chain.h"
#include "tests/support/demo_receiver.h"
#include "tests/support/listening.h"
#include "tests/support/loopback.h"
#include "tests/support/test_certs.h"

namespace quorl {
namespace {

using support::ChildProcess;
using support::StartListener;
using Chain = support::DemoHubChain;
using support::WaitFor;
using Receiver = support::DemoReceiver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "s3cret-team-token";

void MakeCerts(support::TestCerts* certs) {
  std::string error;
  ASSERT_TRUE(support::MakeTestCerts(certs, &error)) << error;
}

std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// The demo daemon, and quorl-hub in front of it with `access` options; the
// hub's standard error comes with its output, to read its refusal lines.
// One connection as a stranger or a member makes it: TLS with `tls` (null:
// plain TCP), then `firstLine` (empty: nothing), then reading until the hub
// closes or `readFor` passed.
struct Attempt {
  uint64_t bytes = 0;
  bool ended = false;  // the hub closed it, or its handshake failed
};
Attempt Try(uint16_t port, const host::TlsContext* tls, const std::string& firstLine,
            std::chrono::milliseconds readFor) {
  Attempt a;
  const int fd = support::ConnectLoopback(port, 1000);
  EXPECT_GE(fd, 0);
  if (fd < 0) return a;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<host::TlsLink> link;
  const auto until = Clock::now() + readFor;
  if (tls != nullptr) {
    std::string error;
    link = host::TlsLink::Connect(*tls, fd, "127.0.0.1", &error);
    EXPECT_TRUE(link) << error;
    for (host::TlsLink::Step s; link && (s = link->Handshake()) != host::TlsLink::Step::kDone;) {
      if (s == host::TlsLink::Step::kFailed || Clock::now() > until) {
        a.ended = s == host::TlsLink::Step::kFailed;
        link.reset();
        close(fd);
        return a;
      }
      pollfd p{fd, static_cast<short>(s == host::TlsLink::Step::kWantWrite ? POLLOUT : POLLIN), 0};
      poll(&p, 1, 50);
    }
  }
  if (!firstLine.empty()) {
    // A hub that refused the certificate may have closed already (TLS 1.3
    // tells the client after its side of the handshake).
    const ssize_t n = link ? link->Write(firstLine.data(), firstLine.size())
                           : send(fd, firstLine.data(), firstLine.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(firstLine.size())) {
      a.ended = true;
      link.reset();
      close(fd);
      return a;
    }
  }
  char buf[4096];
  while (Clock::now() < until && a.bytes == 0) {
    pollfd p{fd, POLLIN, 0};
    if (!(link && link->Buffered()) && poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = link ? link->Read(buf, sizeof buf) : recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      a.ended = true;
      break;
    }
    a.bytes += static_cast<uint64_t>(n);
  }
  link.reset();
  close(fd);
  return a;
}

std::unique_ptr<host::TlsContext> ClientContext(const std::string& ca, const std::string& cert,
                                                const std::string& key) {
  std::string error;
  auto context = host::TlsContext::Client(ca, cert, key, &error);
  EXPECT_TRUE(context) << error;
  return context;
}

// The refusal lines the hub printed until they count `expected` clients:
// their count summed, and whether any told the token.
struct Refusals {
  uint64_t counted = 0;
  size_t lines = 0;
  bool toldToken = false;
};
Refusals ReadRefusals(ChildProcess& hub, uint64_t expected) {
  Refusals r;
  const auto until = Clock::now() + 10s;
  std::string line;
  while (r.counted < expected && Clock::now() < until) {
    if (!hub.ReadLine(200, &line)) continue;
    if (line.find(kToken) != std::string::npos) r.toldToken = true;
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "quorl-hub: refused %llu client", &n) == 1) {
      r.counted += n;
      ++r.lines;
    }
  }
  return r;
}

TEST(HubTls, RefusesWithoutTheRightCertificateOrTokenBeforeAByteOfTheStream) {
  support::TestCerts certs;
  ASSERT_NO_FATAL_FAILURE(MakeCerts(&certs));
  const std::string tokenFile = WriteFile(certs.dir + "/token", std::string(kToken) + "\n");
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({"--tls-cert", certs.serverCert, "--tls-key",
                                       certs.serverKey, "--client-ca", certs.ca, "--token-file",
                                       tokenFile}, true));
  const auto good = ClientContext(certs.ca, certs.clientCert, certs.clientKey);
  const auto other = ClientContext(certs.ca, certs.otherClientCert, certs.otherClientKey);
  const auto expired = ClientContext(certs.ca, certs.expiredCert, certs.expiredKey);
  const auto none = ClientContext(certs.ca, "", "");
  const std::string right = std::string("{\"token\": \"") + kToken + "\"}\n";
  struct Case {
    const char* what;
    const host::TlsContext* tls;
    std::string firstLine;
    bool served;
  } cases[] = {
      {"the team's certificate and token", good.get(), right, true},
      {"a certificate of another CA", other.get(), right, false},
      {"an expired certificate", expired.get(), right, false},
      {"no certificate", none.get(), right, false},
      {"plain TCP", nullptr, right, false},
      {"a wrong token", good.get(), "{\"token\": \"s3cret-team-tokeN\"}\n", false},
      {"a request in place of the token", good.get(), "{\"streams\": [\"demo/*\"]}\n", false},
      {"a token line cut short", good.get(), "{\"token\": \"s3cret", false},
      {"nothing at all", good.get(), "", false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    const Attempt a = Try(chain.port, c.tls, c.firstLine, c.served ? 10s : 15s);
    if (c.served) {
      EXPECT_GT(a.bytes, 0u) << c.what;
    } else {
      ++refused;
      EXPECT_EQ(a.bytes, 0u) << c.what << ": the refused client received bytes";
      EXPECT_TRUE(a.ended) << c.what << ": the hub kept the connection open";
    }
  }
  // Told with their count, at most once a second, never with the token.
  const Refusals r = ReadRefusals(*chain.hub, refused);
  EXPECT_EQ(r.counted, refused);
  EXPECT_LT(r.lines, refused);
  EXPECT_FALSE(r.toldToken);
}

TEST(HubTls, ATokenOverPlainTcpGatesTheStreamAlone) {
  support::TestCerts certs;
  ASSERT_NO_FATAL_FAILURE(MakeCerts(&certs));
  const std::string tokenFile = WriteFile(certs.dir + "/token", std::string(kToken) + "\n");
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(
      chain.Start({"--token-file", tokenFile, "--record-dir", certs.dir}, true));
  const std::string right = std::string("{\"token\":\"") + kToken + "\"}\n";
  // The bytes after the token line are the client's first request.
  EXPECT_GT(Try(chain.port, nullptr, right + "{\"streams\": [\"demo/*\"]}\n", 10s).bytes, 0u);
  const Attempt wrong = Try(chain.port, nullptr, "{\"token\":\"guess\"}\n", 15s);
  EXPECT_EQ(wrong.bytes, 0u);
  EXPECT_TRUE(wrong.ended);
  // quorl-hub --trigger is answered with the token, refused without it.
  for (const bool withToken : {true, false}) {
    std::vector<std::string> argv = {QUORL_HUB, "--trigger", "t", "--post", "1s", "--port",
                                     std::to_string(chain.port)};
    if (withToken) argv.insert(argv.end(), {"--token-file", tokenFile});
    std::string error;
    auto trigger = ChildProcess::Start(argv, &error);
    ASSERT_TRUE(trigger) << error;
    int status = -1;
    ASSERT_TRUE(trigger->Wait(20000, &status));
    EXPECT_EQ(status, withToken ? 0 : 1) << (withToken ? "with" : "without") << " the token";
  }
}

TEST(HubTls, ThroughTlsEveryDemoCounterArrivesIntactAndInOrder) {
  support::TestCerts certs;
  ASSERT_NO_FATAL_FAILURE(MakeCerts(&certs));
  const std::string tokenFile = WriteFile(certs.dir + "/token", std::string(kToken) + "\n");
  Chain chain;
  ASSERT_NO_FATAL_FAILURE(chain.Start({"--tls-cert", certs.serverCert, "--tls-key",
                                       certs.serverKey, "--client-ca", certs.ca, "--token-file",
                                       tokenFile}, true));
  host::DaemonClient::Options o;
  o.port = chain.port;
  o.tls = {certs.ca, certs.clientCert, certs.clientKey};
  o.token = kToken;
  o.requests.hasStreams = true;
  o.requests.streams = {"demo/*"};
  Receiver receiver(o);
  receiver.Start();
  // demo/flags runs at 1 kHz: a few seconds of every demo stream.
  ASSERT_TRUE(WaitFor([&] { return receiver.Packets("demo/flags") >= 3000; }))
      << "refused: " << receiver.refusal();
  receiver.Stop();
  const auto counts = receiver.counts();
  EXPECT_GE(counts.size(), 3u);
  support::ExpectDemoStreamsWhole(counts);
}

// The hello alone, one TLS record that the client's first look at the
// connection has decrypted already, is delivered without more bytes after it.
TEST(HubTls, AHubWithoutItsDaemonStillSaysHelloThroughTls) {
  support::TestCerts certs;
  ASSERT_NO_FATAL_FAILURE(MakeCerts(&certs));
  std::unique_ptr<ChildProcess> hub;
  // No daemon listens on port 1.
  const uint16_t port = StartListener({QUORL_HUB, "--port", "0", "--bind", "127.0.0.1",
                                       "--daemon", "127.0.0.1:1", "--tls-cert", certs.serverCert,
                                       "--tls-key", certs.serverKey},
                                      &hub);
  ASSERT_NE(port, 0);
  host::DaemonClient::Options o;
  o.port = port;
  o.tls.ca = certs.ca;
  Receiver receiver(o);
  receiver.Start();
  EXPECT_TRUE(WaitFor([&] { return receiver.bytes() > 0; }, 15s))
      << "refused: " << receiver.refusal();
}

TEST(HubTls, TheClientRefusesAHubItCannotVerify) {
  support::TestCerts certs;
  ASSERT_NO_FATAL_FAILURE(MakeCerts(&certs));
  struct Case {
    const char* what;
    std::string serverCert, serverKey, ca;
    const char* reason;  // in what the client tells
  } cases[] = {
      {"a certificate for another name", certs.wrongNameCert, certs.wrongNameKey, certs.ca,
       "mismatch"},
      {"a certificate of a CA it does not trust", certs.serverCert, certs.serverKey,
       certs.otherCa, "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    Chain chain;
    ASSERT_NO_FATAL_FAILURE(
        chain.Start({"--tls-cert", c.serverCert, "--tls-key", c.serverKey}, true));
    host::DaemonClient::Options o;
    o.port = chain.port;
    o.tls.ca = c.ca;
    Receiver receiver(o);
    receiver.Start();
    ASSERT_TRUE(WaitFor([&] { return !receiver.refusal().empty(); }, 15s)) << c.what;
    receiver.Stop();
    EXPECT_EQ(receiver.end(), host::DaemonClient::End::kFailed) << c.what;
    EXPECT_NE(receiver.refusal().find("certificate verify failed"), std::string::npos)
        << c.what << ": " << receiver.refusal();
    EXPECT_NE(receiver.refusal().find(c.reason), std::string::npos)
        << c.what << ": " << receiver.refusal();
    EXPECT_EQ(receiver.Packets("demo/flags"), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quorl
