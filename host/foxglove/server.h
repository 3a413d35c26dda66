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
// server. At most `maxViewers` connections (handshakes included) are served
// at once; more are closed as they come. Stop the source before the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/foxglove/feed.h"
#include "host/foxglove/hub.h"
#include "host/foxglove/viewer.h"

namespace quorl::foxglove {

struct ServerOptions {
  std::string bind = "0.0.0.0";  // numeric IPv4 or IPv6 address
  uint16_t port = 8765;           // 0: any free port
  size_t maxViewers = 256;
  ViewerLimits viewer;
  HubOptions hub;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds, listens and starts the io thread. False with *error (the
  // address and the reason) when it cannot listen.
  [[nodiscard]] bool Start(std::string* error);
  // Closes every viewer and the listening socket, and joins the io thread.
  void Stop();

  uint16_t port() const { return port_; }
  Feed& feed() { return hub_; }
  const HubCounters& counters() const { return hub_.counters(); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  ServerOptions options_;
  boost::asio::io_context io_;
  Hub hub_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::vector<std::weak_ptr<Viewer>> connections_;  // every connection, in its handshake too
  uint16_t port_ = 0;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace quorl::foxglove
