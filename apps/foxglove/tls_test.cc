// The bridge's server over TLS, against real OpenSSL clients on loopback:
// the test's certificates (a CA, a server certificate for 127.0.0.1, a
// client certificate of that CA, one of another CA and an expired one).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/foxglove/server.h"
#include "apps/foxglove/test_client.h"
#include "tests/support/test_certs.h"

namespace quorl::foxglove {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using testing::WaitUntil;

// A TLS client that trusts the test CA; with `name` it presents NAME.pem.
// `oldest`: it speaks TLS 1.1 and nothing newer.
class TlsClient {
 public:
  // The order matters: OpenSSL copies versions, verify mode and certificate from the context when
  // a connection object is made, so ws_ is emplaced only after the context is complete. The file
  // loaders used here throw on error, so a missing file ends the test at once.
  TlsClient(const std::string& dir, const std::string& name, bool oldest = false)
      : context_(ssl::context::tls_client) {
    if (oldest) {
      // OpenSSL can refuse TLS 1.1 by itself at a higher security level; level 0 lets the hello go
      // out, so that the refusal comes from the server.
      SSL_CTX_set_security_level(context_.native_handle(), 0);
      SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(context_.native_handle(), TLS1_1_VERSION);
    }
    context_.load_verify_file(dir + "/ca.pem");
    context_.set_verify_mode(ssl::verify_peer);
    if (!name.empty()) {
      context_.use_certificate_chain_file(dir + "/" + name + ".pem");
      context_.use_private_key_file(dir + "/" + name + ".key", ssl::context::pem);
    }
    ws_.emplace(io_, context_);
    // For an IP address this matches the address entries of the certificate, so a server
    // certificate for another host fails the client's handshake.
    ws_->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    ws_->read_message_max(64 << 20);
  }

  // TCP only. TlsHandshake comes next, then either Upgrade for WebSocket frames or Raw for plain
  // bytes.
  bool Connect(uint16_t port) {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().connect({asio::ip::make_address("127.0.0.1"), port},
                                                   ec);
    return !ec;
  }

  // The TLS handshake as the client sees it. Under TLS 1.3 the server
  // checks the client's certificate after this has succeeded.
  boost::system::error_code TlsHandshake() {
    return Run([&](auto done) { ws_->next_layer().async_handshake(ssl::stream_base::client, done); });
  }

  // Like TlsHandshake, returns the error, so a true value means failure and the tests assert
  // false.
  boost::system::error_code Upgrade() {
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "foxglove.websocket.v1");
    }));
    return Run([&](auto done) { ws_->async_handshake("127.0.0.1", "/", done); });
  }

  // Writes `request` through TLS and returns every byte of application
  // data the server sent until it ended the connection (*ended) or 3 s
  // passed.
  std::string Raw(const std::string& request, bool* ended) {
    boost::system::error_code ec;
    // The result is not looked at: a refusing server may already have cut the connection, and the
    // read loop below finds that out anyway.
    Run([&](auto done) {
      asio::async_write(ws_->next_layer(), asio::buffer(request),
                        [done](boost::system::error_code e, size_t) { done(e); });
    });
    std::string got;
    *ended = false;
    // One deadline covers all the reads. Each gets only what is left of it, so a server that
    // trickles bytes can't stretch the 3 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      char chunk[4096];
      size_t n = 0;
      // The handler writes to n and chunk, which live in this iteration. That holds because Run
      // doesn't return before the handler has run, even on a timeout.
      ec = Run([&](auto done) {
        ws_->next_layer().async_read_some(asio::buffer(chunk),
                                          [done, &n](boost::system::error_code e, size_t k) {
                                            n = k;
                                            done(e);
                                          });
      }, static_cast<int>(left.count()));
      got.append(chunk, n);
      // Run reports its own timeout as timed_out, not as the cancelled read's error. That
      // separates a server still holding the connection (*ended stays false) from one that ended
      // it by a close, an alert or a reset.
      if (ec == asio::error::timed_out) return got;
      if (ec) {
        *ended = true;
        return got;
      }
    }
  }

  // Returns the raw text of the first text frame with this op. Gives up after 50 frames of any
  // kind, or at the first read that fails or takes longer than Run's default 3 s.
  std::optional<std::string> NextText(const std::string& op) {
    for (int i = 0; i < 50; ++i) {
      // A new buffer for each frame, since async_read appends to what the buffer already holds.
      beast::flat_buffer buffer;
      if (Run([&](auto done) {
            ws_->async_read(buffer, [done](boost::system::error_code e, size_t) { done(e); });
          })) {
        return std::nullopt;
      }
      if (!ws_->got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      if (json::parse(text, nullptr, false).value("op", "") == op) return text;
    }
    return std::nullopt;
  }

  // The next Message Data frame within `timeoutMs`, skipping others.
  std::optional<testing::Frame> NextMessage(int timeoutMs) {
    // Skipped frames complete their reads too, so without a deadline a steady flow of other frames
    // would keep this loop going.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      beast::flat_buffer buffer;
      if (Run([&](auto done) {
            ws_->async_read(buffer, [done](boost::system::error_code e, size_t) { done(e); });
          }, timeoutMs)) {
        return std::nullopt;
      }
      testing::Frame f{ws_->got_text(), beast::buffers_to_string(buffer.data())};
      if (f.IsMessageData()) return f;
    }
    return std::nullopt;
  }

  // True once the frame is written. That says nothing about whether the server has acted on it
  // yet.
  bool Send(const std::string& text) {
    ws_->text(true);
    return !Run([&](auto done) {
      ws_->async_write(asio::buffer(text), [done](boost::system::error_code e, size_t) { done(e); });
    });
  }

 private:
  // Runs one operation to its end, at most `timeoutMs`: its error, or
  // timed_out (the operation cancelled and finished).
  template <typename Op>
  boost::system::error_code Run(Op op, int timeoutMs = 3000) {
    // The handler refers to these two locals, so every way out of Run must come after it has been
    // called.
    bool finished = false;
    boost::system::error_code result;
    op([&finished, &result](boost::system::error_code e) {
      result = e;
      finished = true;
    });
    // An io_context that ran out of work in the previous Run stays stopped, and run_one_for would
    // return at once without this.
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One operation may take many handlers, as a TLS handshake does with its several reads and
    // writes, so the loop goes on until the final one sets finished.
    while (!finished && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    if (finished) return result;
    // Cancelling the TCP layer makes the pending socket operation fail, and the error travels up
    // through TLS and WebSocket to the handler. The loop below waits for it.
    beast::get_lowest_layer(*ws_).cancel();
    io_.restart();
    while (!finished) io_.run_one();
    return asio::error::timed_out;
  }

  // Members are destroyed in reverse order, so the stream goes before the context and the
  // io_context it uses.
  asio::io_context io_;
  ssl::context context_;
  std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> ws_;
};

// The certificates are made once for the suite and shared through dir_; each test starts its own
// server and collects that server's log lines.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<support::TestCerts>();
    // An empty dir marks the failure. SetUp then fails every test with certsError_ before its body
    // runs.
    if (!support::MakeTestCerts(certs_.get(), &certsError_)) certs_->dir.clear();
    dir_ = certs_->dir;
  }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override { ASSERT_FALSE(dir_.empty()) << certsError_; }

  // A TLS server; with a client CA unless `clientCa` is empty.
  bool StartServer(std::string* error, std::string clientCa = "ca.pem",
                   std::string cert = "server.pem", std::string key = "server.key") {
    ServerOptions o;
    o.bind = "127.0.0.1";
    // Port 0 lets the system pick a free one; the tests read it back from server_->port().
    o.port = 0;
    o.viewer.handshakeTimeout = std::chrono::milliseconds(3000);
    o.hub.timeInterval = std::chrono::milliseconds(50);
    // An empty client CA must stay empty: Path("") would give the directory with a slash, which is
    // not an empty setting.
    o.tls = {Path(cert), Path(key), clientCa.empty() ? "" : Path(clientCa)};
    // The lock lets the server log from a thread of its own while a test reads. The time is taken
    // on arrival, for the test that measures the gaps between lines.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back({std::chrono::steady_clock::now(), line});
    };
    server_ = std::make_unique<Server>(o);
    return server_->Start(error);
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  struct Line {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  // Returns a copy, so callers can search it without holding the lock against the server.
  std::vector<Line> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  static inline std::unique_ptr<support::TestCerts> certs_;
  static inline std::string certsError_;
  static inline std::string dir_;
  std::mutex logMutex_;
  std::vector<Line> log_;
  // Last, so that it stops (and logs what it has left) before the log goes.
  std::unique_ptr<Server> server_;
};

TEST_F(TlsTest, OnlyAViewerWithACertificateOfTheClientCaGetsTheProtocol) {
  std::string error;
  ASSERT_TRUE(StartServer(&error)) << error;
  server_->feed().SetChannels({{1, "imu", "Imu", R"({"type":"object"})"}});

  {
    TlsClient good(dir_, "client");
    ASSERT_TRUE(good.Connect(server_->port()));
    ASSERT_FALSE(good.TlsHandshake());
    ASSERT_FALSE(good.Upgrade());
    auto info = good.NextText("serverInfo");
    ASSERT_TRUE(info);
    auto ad = good.NextText("advertise");
    ASSERT_TRUE(ad);
    const json channels = json::parse(*ad)["channels"];
    ASSERT_EQ(channels.size(), 1u) << *ad;
    EXPECT_EQ(channels[0]["topic"], "imu");
    // Message Data goes through TLS too, once the subscription is in.
    ASSERT_TRUE(good.Send(R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" +
                          std::to_string(channels[0]["id"].get<uint32_t>()) + "}]}"));
    std::optional<testing::Frame> m;
    // The subscribe frame may not have been handled when the first message is published, so a new
    // one is published each round until one arrives.
    for (int i = 0; i < 50 && !m; ++i) {
      server_->feed().Message(1, 1000 + i, R"({"x":1})");
      server_->feed().Flush();
      m = good.NextMessage(200);
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SubscriptionId(), 7u);
    EXPECT_EQ(m->Payload(), R"({"x":1})");
  }
  // The served viewer must not count as a refusal; the counts below start from this zero.
  EXPECT_EQ(server_->tlsRefused(), 0u);

  // Each refused in the TLS handshake: no HTTP answer, no protocol byte.
  struct Case {
    const char* what;
    const char* certificate;  // "": none
    const char* reason;       // in the log line
    bool oldest = false;      // TLS 1.1 only
  };
  const Case cases[] = {
      {"the right certificate, TLS 1.1", "client", "unsupported protocol", true},
      {"signed by another CA", "other-client", "unable to get local issuer certificate"},
      {"expired", "expired", "certificate has expired"},
      {"no certificate", "", "peer did not return a certificate"},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    TlsClient client(dir_, c.certificate, c.oldest);
    ASSERT_TRUE(client.Connect(server_->port())) << c.what;
    // The TLS 1.1 client already fails here. For the others the handshake may succeed, so the
    // request is sent and the connection must end without one byte of application data.
    if (!client.TlsHandshake()) {  // TLS 1.3: the verdict comes after
      bool ended = false;
      const std::string got = client.Raw(testing::UpgradeRequest("foxglove.websocket.v1"), &ended);
      EXPECT_TRUE(ended) << c.what << ": the server held the connection open";
      EXPECT_EQ(got, "") << c.what;
    }
    ++refused;
    EXPECT_TRUE(WaitUntil([&] { return server_->tlsRefused() == refused; })) << c.what;
    // Refusal lines are held to one a second, so the reason may show up well after the counter has
    // moved.
    EXPECT_TRUE(WaitUntil([&] {
      for (const Line& l : Log()) {
        if (l.text.find(c.reason) != std::string::npos) return true;
      }
      return false;
    }, 3000)) << c.what << ": no log line says \"" << c.reason << "\"";
  }

  // A plain ws:// viewer meets TLS: no upgrade, no HTTP answer at all.
  EXPECT_FALSE(testing::Client::Open(server_->port()));
  bool closed = false;
  const std::string got =
      testing::RawExchange(server_->port(), testing::UpgradeRequest("foxglove.websocket.v1"),
                           3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  EXPECT_EQ(got.find("serverInfo"), std::string::npos) << got;
  // Client::Open and RawExchange each made one refused connection: 4 cases plus 2 gives 6.
  EXPECT_TRUE(WaitUntil([&] { return server_->tlsRefused() == refused + 2; }));

  // The served viewer's channel is still there for the next good one.
  TlsClient again(dir_, "client");
  ASSERT_TRUE(again.Connect(server_->port()));
  ASSERT_FALSE(again.TlsHandshake());
  ASSERT_FALSE(again.Upgrade());
  EXPECT_TRUE(again.NextText("advertise"));
}

TEST_F(TlsTest, WithoutAClientCaAnyTlsViewerIsServedAndThePageComesOverHttps) {
  std::string error;
  ASSERT_TRUE(StartServer(&error, "")) << error;
  TlsClient anonymous(dir_, "");
  ASSERT_TRUE(anonymous.Connect(server_->port()));
  ASSERT_FALSE(anonymous.TlsHandshake());
  ASSERT_FALSE(anonymous.Upgrade());
  EXPECT_TRUE(anonymous.NextText("serverInfo"));

  TlsClient browser(dir_, "");
  ASSERT_TRUE(browser.Connect(server_->port()));
  ASSERT_FALSE(browser.TlsHandshake());
  bool ended = false;
  const std::string page = browser.Raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &ended);
  EXPECT_TRUE(ended);
  // rfind with position 0 can match only at the start, so this checks that the reply begins with
  // the status line.
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 400);
}

TEST_F(TlsTest, RefusalsAreLoggedAtMostOnceASecondWithTheirCount) {
  std::string error;
  ASSERT_TRUE(StartServer(&error)) << error;
  constexpr int kRefusals = 6;
  for (int i = 0; i < kRefusals; ++i) {
    TlsClient client(dir_, "");
    ASSERT_TRUE(client.Connect(server_->port()));
    if (!client.TlsHandshake()) {
      bool ended = false;
      client.Raw(testing::UpgradeRequest("foxglove.websocket.v1"), &ended);
    }
  }
  // Every refusal is counted in some line; the lines are a second apart.
  uint64_t counted = 0;
  std::vector<Line> lines;
  // Log returns the whole history each time, so the sum starts again from 0 on every poll;
  // otherwise earlier lines would be added twice.
  ASSERT_TRUE(WaitUntil([&] {
    lines = Log();
    counted = 0;
    for (const Line& l : lines) {
      unsigned long long n = 0;
      if (std::sscanf(l.text.c_str(), "refused %llu", &n) == 1) counted += n;
    }
    return counted >= kRefusals;
  })) << counted;
  // The wait ends at six or more; this also rejects a refusal counted twice.
  EXPECT_EQ(counted, static_cast<uint64_t>(kRefusals));
  EXPECT_LT(lines.size(), static_cast<size_t>(kRefusals)) << "one line per refusal";
  for (size_t i = 1; i < lines.size(); ++i) {
    // Allows 100 ms of slack below the full second. The gap is checked between all neighbouring
    // log lines, not just refusals.
    EXPECT_GE(lines[i].at - lines[i - 1].at, std::chrono::milliseconds(900))
        << lines[i - 1].text << " / " << lines[i].text;
  }
}

TEST_F(TlsTest, UnusableFilesStopTheStartAndNameTheFile) {
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // server reads it.
    std::ofstream(Path("garbage.pem")) << "not a certificate\n";
  }
  struct Case {
    const char* what;
    const char* cert;
    const char* key;
    const char* clientCa;
    const char* named;  // in the error
  };
  // Each row spoils one file and leaves the rest usable, so the name in the error must come from
  // that file. An empty clientCa means none is configured.
  const Case cases[] = {
      {"a certificate that is not there", "missing.pem", "server.key", "", "missing.pem"},
      {"a certificate that is not PEM", "garbage.pem", "server.key", "", "garbage.pem"},
      {"a key that is not there", "server.pem", "missing.key", "", "missing.key"},
      {"the key of another certificate", "server.pem", "client.key", "", "client.key"},
      {"a client CA that is not there", "server.pem", "server.key", "missing-ca.pem",
       "missing-ca.pem"},
      {"a client CA that is not PEM", "server.pem", "server.key", "garbage.pem", "garbage.pem"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(StartServer(&error, c.clientCa, c.cert, c.key)) << c.what;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.what << ": " << error;
    server_.reset();
  }
}

}  // namespace
}  // namespace quorl::foxglove
