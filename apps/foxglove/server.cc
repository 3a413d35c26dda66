/*
 * Runs the listening side on a single io thread: Start binds the socket and arms the first accept,
 * and from then on OnAccept, the timers and the refusal log take turns there, so what they share
 * needs no lock. OnAccept is where the slot rules live: it prunes dead connections, closes
 * handshakes that must give way, then starts a viewer and arms the next accept. Stop hands its
 * teardown to the same thread and joins it.
 */
#include "apps/foxglove/server.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorl::foxglove {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The parameter is moved from by the time hub_ is built, hence options_.hub. This relies on
// options_ and io_ being declared ahead of the members that use them.
Server::Server(ServerOptions options)
    : options_(std::move(options)),
      hub_(io_, options_.hub),
      acceptor_(io_),
      retry_(io_),
      refusalTimer_(io_) {}

// Does nothing when Start never succeeded or Stop already ran; otherwise the thread is joined
// before the members it uses are destroyed.
Server::~Server() { Stop(); }

namespace {

// OpenSSL says only "system lib" of a file it cannot open: say why here.
bool Readable(const std::string& what, const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read the " + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace

bool Server::SetUpTls(std::string* error) {
  namespace ssl = asio::ssl;
  const TlsOptions& t = options_.tls;
  if (!Readable("TLS certificate", t.certFile, error) || !Readable("TLS key", t.keyFile, error) ||
      (!t.clientCaFile.empty() && !Readable("client CA", t.clientCaFile, error))) {
    return false;
  }
  // An engaged tls_ is also what makes OnAccept create TLS viewers, so Start resets it when a
  // later step here fails.
  tls_.emplace(ssl::context::tls_server);
  ssl::context& c = *tls_;
  c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                ssl::context::no_compression | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  c.use_certificate_chain_file(t.certFile, ec);
  if (ec) {
    *error = "cannot use the TLS certificate " + t.certFile + ": " + ec.message();
    return false;
  }
  c.use_private_key_file(t.keyFile, ssl::context::pem, ec);
  if (ec) {
    *error = "cannot use the TLS key " + t.keyFile + " with the certificate " + t.certFile +
             ": " + ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(c.native_handle()) != 1) {
    *error = "the TLS key " + t.keyFile + " is not the key of the certificate " + t.certFile;
    return false;
  }
  if (!t.clientCaFile.empty()) {
    c.load_verify_file(t.clientCaFile, ec);
    // The file is read a second time for the CA names alone. The context takes ownership of the
    // list below, so it is not freed here.
    STACK_OF(X509_NAME)* names =
        ec ? nullptr : SSL_load_client_CA_file(t.clientCaFile.c_str());
    if (ec || names == nullptr) {
      *error = "cannot use the client CA " + t.clientCaFile + ": " +
               (ec ? ec.message() : std::string("no certificate in it"));
      return false;
    }
    // Told to the viewer, so that a browser offers the certificates this
    // CA signed.
    SSL_CTX_set_client_CA_list(c.native_handle(), names);
    // With verify_peer alone, a client that sends no certificate at all would still be let in.
    c.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return true;
}

bool Server::Start(std::string* error) {
  if (options_.tls.enabled() && !SetUpTls(error)) {
    tls_.reset();
    return false;
  }
  boost::system::error_code ec;
  const std::string where = options_.bind + ":" + std::to_string(options_.port);
  // No name lookup happens here, so "localhost" is refused as well.
  const auto address = asio::ip::make_address(options_.bind, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": not a numeric IPv4 or IPv6 address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT. Each
  // step runs only if those before it succeeded, so ec keeps the first failure.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": " + ec.message();
    // Overwrites ec, so the message has to be built first.
    acceptor_.close(ec);
    return false;
  }
  // With port 0 the system picks the port, so it is read back from the socket.
  port_ = acceptor_.local_endpoint(ec).port();
  hub_.StartTimers();
  // Queued before the thread starts: run() returns at once when it finds no work.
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
  // Not accepting again is what ends the loop once Stop has closed the acceptor.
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
  // New connections are appended at the back, so the first match in the scan is the oldest.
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
  // The new connection counts too: with 64 slots, 31 waiting gives 64 and is not scarce, while 32
  // gives 66 and is.
  if ((waiting + 1) * 2 > options_.maxHandshakes) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& weak : connections_) {
      auto v = weak.lock();
      if (!v || !v->handshaking() || now - v->handshakeStart() < scarceTimeout) continue;
      // Cleared so that the eviction below does not pick, and count, a viewer already closed here.
      if (v == oldest) oldest.reset();
      if (v == oldestOfPeer) oldestOfPeer.reset();
      if (v->peerAddress() == address) --waitingOfPeer;
      v->Close();
      --waiting;
    }
  }
  // One eviction is enough, since closing one from this address also frees a slot in the total.
  // With a bound of 16, the 17th from an address closes the first of them.
  if (oldestOfPeer && waitingOfPeer >= options_.maxHandshakesPerPeer) {
    oldestOfPeer->Close();
    --waiting;
  } else if (oldest && waiting >= options_.maxHandshakes) {
    oldest->Close();
    --waiting;
  }
  // Computed anew, because the closures above may have ended the scarcity.
  const auto timeout = (waiting + 1) * 2 > options_.maxHandshakes
                           ? scarceTimeout
                           : options_.viewer.handshakeTimeout;
  socket.set_option(tcp::no_delay(true), ec);
  auto viewer = std::make_shared<Viewer>(std::move(socket), &hub_, options_.viewer,
                                         tls_ ? &*tls_ : nullptr);
  // Only a weak reference is kept: the list does not keep a viewer alive, and expired entries are
  // pruned at the next accept.
  connections_.push_back(viewer);
  Viewer::Refused refused;
  if (tls_) {
    refused = [this, peer = viewer->peer()](const std::string& why) { OnRefused(peer, why); };
  }
  // Room is passed as a function, not a value, so the answer is that of the moment it is asked:
  // slots may fill during the handshake.
  viewer->Start(timeout, [this] { return RoomForViewer(); }, std::move(refused));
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

// The first refusal after a quiet second is logged at once; those that
// follow within the second are counted and logged together when it ends.
void Server::OnRefused(const std::string& peer, const std::string& why) {
  // Atomic because tlsRefused() may be read from other threads; the fields after it stay on the io
  // thread.
  tlsRefused_.fetch_add(1, std::memory_order_relaxed);
  ++refusalsUnlogged_;
  lastRefusal_ = peer + ": " + why;
  if (refusalTimerSet_) return;
  const auto next = lastRefusalLog_ + std::chrono::seconds(1);
  // The zero time means nothing was logged yet. Ten refusals at 0.0, 0.1 ... 0.9 s give one line
  // at once for the first and one at 1.0 s for the other nine.
  if (lastRefusalLog_ == std::chrono::steady_clock::time_point{} ||
      std::chrono::steady_clock::now() >= next) {
    LogRefusals();
    return;
  }
  refusalTimerSet_ = true;
  refusalTimer_.expires_at(next);
  refusalTimer_.async_wait([this](boost::system::error_code ec) {
    // Cleared on cancellation too, but then nothing is logged here: Stop logs the remainder
    // itself.
    refusalTimerSet_ = false;
    if (!ec) LogRefusals();
  });
}

void Server::LogRefusals() {
  if (refusalsUnlogged_ == 0) return;
  lastRefusalLog_ = std::chrono::steady_clock::now();
  const uint64_t n = refusalsUnlogged_;
  // Reset even when no log function is set, so the count does not pile up.
  refusalsUnlogged_ = 0;
  if (!options_.log) return;
  options_.log("refused " + std::to_string(n) + (n == 1 ? " TLS handshake" : " TLS handshakes") +
               " (the last from " + lastRefusal_ + ")");
}

// Must not be called from the io thread, the log function included, since it joins that thread.
void Server::Stop() {
  if (!started_) return;
  started_ = false;
  // Posted because the acceptor, timers, hub and connections belong to the io thread.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    refusalTimer_.cancel();
    LogRefusals();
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
