// A Foxglove WebSocket server for live viewers (Foxglove, Lichtblick):
// the bridge's front. Viewers connect with subprotocol foxglove.websocket.v1
// or foxglove.sdk.v1, get serverInfo (capability "time"), one channel per
// stream of the source (encoding "json", a JSON Schema each), the Message
// Data of the channels they subscribe to, Time frames of the robot's clock
// several times a second and status lines for losses and for the source's
// state. A packet source (DaemonSource, or any other) feeds the server
// through feed().
//
// Usage:
//   Server server(options);
//   if (!server.Start(&error)) Fail(error);
//   DaemonSource source(daemonOptions, &server.feed());
//   source.Start();
//   ...
//   source.Stop();
//   server.Stop();
//
// Threads: the server runs on one io thread of its own (every viewer, the
// channel table and the timers live there); feed() may be called from one
// other thread. Bad client input gets a status error, or the connection
// closed (a frame over ViewerLimits::maxClientMessage, a broken WebSocket
// frame, a request that is not a Foxglove upgrade); it never stops the
// server. Stop the source before the server.
//
// Connection slots. Viewers that completed their handshake and connections
// still in it are bounded apart, so that held half-sent handshakes never
// take a viewer's place: at most `maxViewers` viewers are served (while
// they are, new connections are closed as they come, and a request that
// completes once the last slot went is answered 503); at most `maxHandshakes` connections wait in
// their handshake, `maxHandshakesPerPeer` of them from one address. A new
// connection past either handshake bound closes the oldest waiting one (of
// its address, else of all) instead of being turned away: a real viewer
// sends its request at once, so it is through before it could be the
// oldest, while a held handshake only ages. Once more than half the
// handshake slots are taken, a new connection gets `scarceHandshakeTimeout`
// for its request instead of ViewerLimits::handshakeTimeout, and those
// already waiting longer than that are closed as it comes.
//
// TLS. Given a certificate and its key (ServerOptions::tls), the server
// speaks TLS only (1.2 or newer): https for the page, wss for the
// protocol, on the same port; with a client CA as well, only viewers that
// present a certificate that CA signed (and that is valid now) get past the
// TLS handshake. A refused handshake costs its slot no longer than it took;
// refusals go to ServerOptions::log at most once a second, counted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/foxglove/feed.h"
#include "apps/foxglove/hub.h"
#include "apps/foxglove/viewer.h"

namespace quorl::foxglove {

// PEM files; every one empty: plain TCP.
struct TlsOptions {
  std::string certFile;  // the server's certificate (and any chain after it)
  std::string keyFile;   // its private key
  std::string clientCaFile;  // when set, viewers must present a certificate it signed
  bool enabled() const { return !certFile.empty(); }
};

struct ServerOptions {
  std::string bind = "0.0.0.0";  // numeric IPv4 or IPv6 address
  uint16_t port = 8765;           // 0: any free port
  size_t maxViewers = 256;
  size_t maxHandshakes = 64;
  size_t maxHandshakesPerPeer = 16;
  std::chrono::milliseconds scarceHandshakeTimeout{1000};
  ViewerLimits viewer;
  HubOptions hub;
  TlsOptions tls;
  // Lines about the server itself (refused TLS handshakes), on the io
  // thread; none when empty.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Reads the TLS files if any, binds, listens and starts the io thread.
  // False with *error (the file or the address, and the reason) when a
  // TLS file cannot be used (unreadable, not PEM, the key not the
  // certificate's) or it cannot listen.
  [[nodiscard]] bool Start(std::string* error);
  // Closes every viewer and the listening socket, and joins the io thread.
  void Stop();

  uint16_t port() const { return port_; }
  Feed& feed() { return hub_; }
  const HubCounters& counters() const { return hub_.counters(); }
  // TLS handshakes that failed since Start.
  uint64_t tlsRefused() const { return tlsRefused_.load(std::memory_order_relaxed); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  bool SetUpTls(std::string* error);
  void OnRefused(const std::string& peer, const std::string& why);
  void LogRefusals();

  ServerOptions options_;
  boost::asio::io_context io_;
  Hub hub_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::optional<boost::asio::ssl::context> tls_;
  // Refusals not yet logged, the latest one's reason, and when the last
  // line went out.
  boost::asio::steady_timer refusalTimer_;
  bool refusalTimerSet_ = false;
  uint64_t refusalsUnlogged_ = 0;
  std::string lastRefusal_;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  std::atomic<uint64_t> tlsRefused_{0};
  // Whether one more viewer may be served now.
  bool RoomForViewer();

  std::vector<std::weak_ptr<Viewer>> connections_;  // every connection, oldest first
  uint16_t port_ = 0;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace quorl::foxglove
