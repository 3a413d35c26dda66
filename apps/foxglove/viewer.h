// One viewer's WebSocket connection: the handshake (a Foxglove subprotocol,
// or an HTTP 400 that says why; a plain GET is answered with the bridge's
// page, page.h), the client's requests, and a bounded send
// queue.
//
// Send queue. Message Data frames are queued while the bytes of those
// queued stay within the queue's limit; past it the oldest waiting ones are
// dropped to make room (a live view wants the newest), counted, and once the
// queue has drained to half the limit the viewer gets a warning status with
// the count. Control frames (advertise, unadvertise,
// status, time) are never dropped, for a viewer that misses one would show
// wrong channels; at most one Time frame waits at a time (a newer one
// replaces it). A viewer whose control frames pile up beyond a hard limit
// does not read at all and is closed. So a stalled viewer costs bounded
// memory and never holds back anyone else.
//
// A viewer on a slow link (not the loopback): every 50 ms its socket tells
// what the link drains (link_budget.h); once that is known the kernel keeps
// at most half of 100 ms of it unsent (TCP_NOTSENT_LOWAT) and the queue's
// limit is 100 ms of it (at least 64 kB), so that what waits for the viewer
// is dropped here, oldest first, rather than held for seconds in the
// kernel and the queue; its connection runs BBR where the kernel offers
// it, so that the link's own queue does not fill up either. A fast viewer,
// one in its first slow start and one that reads slowly are left to the
// limits above.
//
// Over TLS (a server given a certificate) the TLS handshake comes first,
// within the same handshake timeout and slot as the HTTP request; one that
// fails (no client certificate, one the server does not trust, a plain
// HTTP request) closes the connection before a byte of HTTP is read or
// sent, and is reported to the server's `Refused` callback.
//
// Thread safety: everything runs on the server's one io thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apps/foxglove/viewer_stream.h"
#include "platform/linux/link_budget.h"

namespace quorl::foxglove {

class Hub;

// Bytes queued for any number of viewers, in one allocation.
struct SharedBytes {
  std::shared_ptr<const char[]> data;
  size_t size = 0;

  static SharedBytes Copy(std::string_view text) {
    auto block = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    return {std::move(block), text.size()};
  }
};

struct ViewerLimits {
  size_t queueBytes = 8 << 20;         // Message Data bytes waiting
  size_t controlBytes = 16 << 20;      // control frames waiting before the viewer is closed
  size_t maxClientMessage = 64 << 10;  // the largest frame a client may send
  std::chrono::milliseconds handshakeTimeout{5000};
};

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  // `tls` null: plain TCP; else TLS with that context, which outlives the viewer.
  Viewer(boost::asio::ip::tcp::socket socket, Hub* hub, const ViewerLimits& limits,
         boost::asio::ssl::context* tls = nullptr);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Asked once the upgrade request is read and good, before it is
  // answered: whether there is room for one more served viewer. No: the
  // request is refused with 503.
  using Admit = std::function<bool()>;
  // Told why a TLS handshake failed (not when it timed out or the server
  // closed it).
  using Refused = std::function<void(const std::string& why)>;

  // Over TLS first the TLS handshake; then reads the HTTP upgrade request
  // (both within `handshakeTimeout`) and answers it.
  void Start(std::chrono::milliseconds handshakeTimeout, Admit admit, Refused refused = {});
  // Closes the connection at once; no more frames are sent.
  void Close();

  // The viewer's subscription of a channel, or false.
  bool SubscriptionOf(uint32_t channelId, uint32_t* subscriptionId) const;
  // Forgets the subscriptions of a channel that went.
  void DropChannel(uint32_t channelId);

  // `body` is the frame after its first five bytes: timestamp and payload.
  void SendMessage(uint32_t subscriptionId, const SharedBytes& body);
  void SendText(const SharedBytes& json);
  void SendTime(uint64_t timestampNs);

  uint64_t dropped() const { return droppedTotal_; }
  const std::string& peer() const { return peer_; }
  // The peer's address alone (no port).
  const std::string& peerAddress() const { return peerAddress_; }
  // Still in its handshake: the request not yet read, or not admitted.
  bool handshaking() const { return !admitted_ && !closed_; }
  // When Start began the handshake.
  std::chrono::steady_clock::time_point handshakeStart() const { return handshakeStart_; }
  // Admitted (upgraded, or being upgraded) and not closed.
  bool served() const { return admitted_ && !closed_; }

 private:
  struct Out {
    uint8_t head[16] = {};
    uint8_t headSize = 0;
    bool binary = false;
    bool data = false;  // a Message Data frame, counted against queueBytes
    bool time = false;
    SharedBytes body;
    size_t Bytes() const { return headSize + body.size; }
  };

  void OnTlsHandshake(boost::beast::error_code ec);
  void ReadRequest();
  void OnRequest(boost::beast::error_code ec);
  // A plain HTTP request: the embedded page's file, or 404/405.
  void ServePage(boost::beast::http::verb method, std::string_view target);
  // headOnly: the answer to a HEAD, its length without its bytes.
  void Refuse(std::string why,
              boost::beast::http::status status = boost::beast::http::status::bad_request,
              bool headOnly = false);
  void OnAccept(boost::beast::error_code ec);
  void Read();
  void OnRead(boost::beast::error_code ec);
  void Handle(const std::string& text);
  void Tell(int level, std::string message);
  void Push(Out out);
  void WriteNext();
  void OnWrite(boost::beast::error_code ec);
  // The Message Data bytes that may wait: the limit, or what the link
  // drains in 100 ms once that is known.
  size_t DataLimit() const;
  void SampleLink();

  boost::beast::websocket::stream<ViewerStream> ws_;
  boost::asio::steady_timer linkTimer_;
  LinkBudget link_;
  uint32_t notSentLowat_ = 0;
  size_t linkQueueBytes_ = 0;  // 0: the link's rate is not known
  Hub* hub_;
  ViewerLimits limits_;
  std::string peer_, peerAddress_;
  Admit admit_;
  Refused refused_;
  bool admitted_ = false;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
  bool open_ = false;    // the handshake is done
  bool closed_ = false;  // Close was called
  bool writing_ = false;

  std::deque<Out> queue_;  // waiting, not the frame in flight
  Out inFlight_;           // the frame being written, while writing_
  size_t dataBytes_ = 0, controlBytes_ = 0;
  uint64_t dropped_ = 0;       // since the viewer was last told
  uint64_t droppedTotal_ = 0;
  std::chrono::steady_clock::time_point handshakeStart_{};

  std::unordered_map<uint32_t, uint32_t> byChannel_;       // channel id -> subscription id
  std::unordered_map<uint32_t, uint32_t> bySubscription_;  // subscription id -> channel id
};

}  // namespace quorl::foxglove
