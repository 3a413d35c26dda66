// A viewer's byte stream: plain TCP, or TLS over TCP, chosen by the server
// for each connection it accepts. One type, so that one Viewer (its
// handshake slots, send queue and link budget) serves both. The plain path
// calls the TCP stream itself, so a plain viewer gets the very bytes a bare
// tcp_stream would send; the TLS path runs every read and write through
// OpenSSL first. Either way the lowest layer is the TCP stream, whose
// timeout bounds the TLS handshake together with the HTTP request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>
#include <utility>

namespace quorl::foxglove {

class ViewerStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

  // `tls` null: plain TCP. Otherwise the context outlives the stream.
  ViewerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(boost::beast::tcp_stream(std::move(socket)), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  boost::beast::tcp_stream& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  const boost::beast::tcp_stream& next_layer() const {
    return tls_ ? tls_->next_layer() : *plain_;
  }

  bool tls() const { return tls_.has_value(); }
  TlsStream& tls_stream() { return *tls_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  // The WebSocket close of either kind: TLS sends its close_notify first.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ViewerStream& s, Handler&& handler) {
    if (s.tls_) {
      boost::beast::async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    } else {
      boost::beast::async_teardown(role, *s.plain_, std::forward<Handler>(handler));
    }
  }
  friend void teardown(boost::beast::role_type role, ViewerStream& s,
                       boost::system::error_code& ec) {
    if (s.tls_) {
      boost::beast::teardown(role, *s.tls_, ec);
    } else {
      boost::beast::teardown(role, *s.plain_, ec);
    }
  }

 private:
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
};

}  // namespace quorl::foxglove
