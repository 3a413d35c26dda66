// For tests and benchmarks: a WebSocket client of the bridge on loopback,
// Beast underneath, every wait bounded, plus a raw TCP client for bytes
// that no WebSocket library would send.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace quorl::foxglove::testing {

// Polls `ready` for up to `limitMs`.
template <typename Ready>
bool WaitUntil(Ready ready, int limitMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Frame {
  bool text = false;
  std::string data;

  bool IsMessageData() const { return !text && !data.empty() && data[0] == 0x01; }
  bool IsTime() const { return !text && !data.empty() && data[0] == 0x02; }
  uint32_t SubscriptionId() const { return Little(1, 4); }
  // Message Data's timestamp, or Time's.
  uint64_t Stamp() const { return Little(IsTime() ? 1 : 5, 8); }
  std::string Payload() const { return data.size() > 13 ? data.substr(13) : std::string(); }
  nlohmann::json Json() const { return nlohmann::json::parse(data, nullptr, false); }

 private:
  uint64_t Little(size_t at, size_t bytes) const {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && at + i < data.size(); ++i) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
    }
    return v;
  }
};

class Client {
 public:
  // Connected and upgraded with `protocol`, or null. `receiveBuffer` > 0
  // sets SO_RCVBUF before connecting (a viewer that stalls soon).
  static std::unique_ptr<Client> Open(uint16_t port,
                                      const std::string& protocol = "foxglove.websocket.v1",
                                      int receiveBuffer = 0) {
    auto c = std::unique_ptr<Client>(new Client());
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto& socket = boost::beast::get_lowest_layer(c->ws_).socket();
    socket.open(asio::ip::tcp::v4(), ec);
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    c->ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [protocol](boost::beast::websocket::request_type& r) {
          r.set(boost::beast::http::field::sec_websocket_protocol, protocol);
        }));
    c->ws_.read_message_max(64 << 20);
    bool done = false;
    c->ws_.async_handshake("127.0.0.1", "/", [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (!c->RunUntil(&done, 5000) || ec) return nullptr;
    return c;
  }

  // The next frame, within `timeoutMs`; nullopt on timeout or a closed
  // connection (closed() tells which).
  std::optional<Frame> Next(int timeoutMs = 5000) {
    bool done = false;
    boost::system::error_code ec;
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(&done, timeoutMs)) return std::nullopt;
    if (ec) {
      closed_ = true;
      return std::nullopt;
    }
    Frame f;
    f.text = ws_.got_text();
    f.data = boost::beast::buffers_to_string(buffer_.data());
    return f;
  }

  // The next text frame with this op (others are skipped), or nullopt.
  std::optional<nlohmann::json> NextOp(const std::string& op, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
      auto f = Next(std::max(left, 1));
      if (!f) return std::nullopt;
      if (!f->text) continue;
      nlohmann::json j = f->Json();
      if (j.is_object() && j.value("op", "") == op) return j;
    }
    return std::nullopt;
  }

  bool Send(const std::string& data, bool text = true) {
    ws_.text(text);
    bool done = false;
    boost::system::error_code ec;
    ws_.async_write(boost::asio::buffer(data), [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return RunUntil(&done, 5000) && !ec;
  }

  bool closed() const { return closed_; }
  // The close code the server sent, once Next saw the connection end.
  uint16_t closeCode() const { return ws_.reason().code; }

 private:
  Client() : ws_(io_) {}

  // Runs the client's own io_context until *done or `timeoutMs`; a timed
  // out operation is cancelled and finished.
  bool RunUntil(bool* done, int timeoutMs) {
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!*done && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    if (*done) return true;
    boost::beast::get_lowest_layer(ws_).cancel();
    io_.restart();
    while (!*done) io_.run_one();
    return false;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool closed_ = false;
};

// Sends `bytes` on a plain TCP connection and returns everything the server
// sent back until it closed, within `timeoutMs` (whether it closed:
// *closed). `afterHeader`, when given, is sent once the reply's HTTP header
// has come, as a client sends its first frames after the handshake.
inline std::string RawExchange(uint16_t port, const std::string& bytes, int timeoutMs,
                               bool* closed, const std::string& afterHeader = "") {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  *closed = false;
  if (ec) return {};
  if (!bytes.empty()) asio::write(socket, asio::buffer(bytes), ec);
  std::string got;
  char chunk[4096];
  bool reading = true;
  bool sentAfter = false;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, size_t n) {
      got.append(chunk, n);
      if (!afterHeader.empty() && !sentAfter && got.find("\r\n\r\n") != std::string::npos) {
        sentAfter = true;
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(afterHeader), ignored);
      }
      if (e) {
        if (e != asio::error::operation_aborted) *closed = true;
        reading = false;
        return;
      }
      read();
    });
  };
  read();
  io.run_for(std::chrono::milliseconds(timeoutMs));
  if (reading) {
    socket.close(ec);
    io.restart();
    io.run();
  }
  return got;
}

// An upgrade request for a raw connection.
inline std::string UpgradeRequest(const std::string& protocolHeader) {
  std::string r =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocolHeader.empty()) r += "Sec-WebSocket-Protocol: " + protocolHeader + "\r\n";
  return r + "\r\n";
}

}  // namespace quorl::foxglove::testing
