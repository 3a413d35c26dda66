#include "apps/foxglove/server.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quorl::foxglove {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(ServerOptions options)
    : options_(std::move(options)), hub_(io_, options_.hub), acceptor_(io_), retry_(io_) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  boost::system::error_code ec;
  const std::string where = options_.bind + ":" + std::to_string(options_.port);
  const auto address = asio::ip::make_address(options_.bind, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": not a numeric IPv4 or IPv6 address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  hub_.StartTimers();
  Accept();
  started_ = true;
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void Server::Accept() {
  acceptor_.async_accept(
      [this](boost::system::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors, say: try again shortly rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](boost::system::error_code e) {
      if (!e) Accept();
    });
    return;
  }
  std::erase_if(connections_, [](const std::weak_ptr<Viewer>& w) {
    const auto v = w.lock();
    return !v || (!v->handshaking() && !v->served());
  });
  if (!RoomForViewer()) {
    socket.close(ec);
    Accept();
    return;
  }
  boost::system::error_code peerError;
  const auto remote = socket.remote_endpoint(peerError);
  const std::string address = peerError ? "?" : remote.address().to_string();
  std::shared_ptr<Viewer> oldest, oldestOfPeer;
  size_t waiting = 0, waitingOfPeer = 0;
  for (const auto& weak : connections_) {
    auto v = weak.lock();
    if (!v || !v->handshaking()) continue;
    ++waiting;
    if (!oldest) oldest = v;
    if (v->peerAddress() == address) {
      ++waitingOfPeer;
      if (!oldestOfPeer) oldestOfPeer = v;
    }
  }
  // While slots are scarce, every waiting handshake has the short timeout,
  // also those that began before: the ones past it go now.
  const auto scarceTimeout = std::min(options_.scarceHandshakeTimeout,
                                      options_.viewer.handshakeTimeout);
  if ((waiting + 1) * 2 > options_.maxHandshakes) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& weak : connections_) {
      auto v = weak.lock();
      if (!v || !v->handshaking() || now - v->handshakeStart() < scarceTimeout) continue;
      if (v == oldest) oldest.reset();
      if (v == oldestOfPeer) oldestOfPeer.reset();
      if (v->peerAddress() == address) --waitingOfPeer;
      v->Close();
      --waiting;
    }
  }
  if (oldestOfPeer && waitingOfPeer >= options_.maxHandshakesPerPeer) {
    oldestOfPeer->Close();
    --waiting;
  } else if (oldest && waiting >= options_.maxHandshakes) {
    oldest->Close();
    --waiting;
  }
  const auto timeout = (waiting + 1) * 2 > options_.maxHandshakes
                           ? scarceTimeout
                           : options_.viewer.handshakeTimeout;
  socket.set_option(tcp::no_delay(true), ec);
  auto viewer = std::make_shared<Viewer>(std::move(socket), &hub_, options_.viewer);
  connections_.push_back(viewer);
  viewer->Start(timeout, [this] { return RoomForViewer(); });
  Accept();
}

bool Server::RoomForViewer() {
  size_t served = 0;
  for (const auto& weak : connections_) {
    const auto v = weak.lock();
    if (v && v->served()) ++served;
  }
  return served < options_.maxViewers;
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    hub_.Shutdown();
    for (const auto& weak : connections_) {
      if (auto v = weak.lock()) v->Close();
    }
    connections_.clear();
    // What is still under way (Beast's own timers among it) is abandoned:
    // its handlers are destroyed with the io_context, none touches the hub.
    io_.stop();
  });
  thread_.join();
}

}  // namespace quorl::foxglove
