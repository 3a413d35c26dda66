/*
 * Carries one client from its accepted socket through an optional TLS handshake and an HTTP
 * request to either a single HTTP answer or a long-lived WebSocket session. Control runs as a
 * chain of completion handlers, each holding a shared_ptr to the viewer and testing closed_ first,
 * since a handler can still run after Close. Once the upgrade is done, a read loop feeds client
 * requests into the subscription maps, while the Send methods pass frames through Push, WriteNext
 * and OnWrite, one write at a time. The byte counters bound what may wait, and a timer adjusts the
 * data limit to the measured link.
 */
#include "apps/foxglove/viewer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "apps/foxglove/hub.h"
#include "apps/foxglove/page.h"
#include "apps/foxglove/protocol.h"
#include "platform/linux/socket_info.h"

namespace quorl::foxglove {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

namespace {

// Bytes, 8192 in all; OnRequest quotes the number in its refusal.
constexpr size_t kMaxRequestHeader = 8 << 10;

// A peer may be gone by the time it is asked for, so the lookup takes an error code instead of
// throwing and yields "?".
std::string PeerOf(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Viewer::Viewer(asio::ip::tcp::socket socket, Hub* hub, const ViewerLimits& limits,
               asio::ssl::context* tls)
    : ws_(std::move(socket), tls), linkTimer_(ws_.get_executor()), hub_(hub), limits_(limits) {
  peer_ = PeerOf(beast::get_lowest_layer(ws_).socket());
  // Cuts at the last colon, since an IPv6 address has colons of its own: "::1:5000" gives "::1". A
  // peer of "?" has no colon, so rfind returns npos and the whole string is kept.
  peerAddress_ = peer_.substr(0, peer_.rfind(':'));
  parser_.header_limit(kMaxRequestHeader);
  // With no body allowed, a request that announces one ends the read with an error, which
  // OnRequest turns into a refusal.
  parser_.body_limit(0);
}

// The viewer must already be owned by a shared_ptr, since shared_from_this is used here. The
// deadline is set once and not renewed between the steps, so a slow TLS handshake leaves less time
// for the HTTP request.
void Viewer::Start(std::chrono::milliseconds handshakeTimeout, Admit admit, Refused refused) {
  admit_ = std::move(admit);
  refused_ = std::move(refused);
  handshakeStart_ = std::chrono::steady_clock::now();
  beast::get_lowest_layer(ws_).expires_after(handshakeTimeout);
  if (ws_.next_layer().tls()) {
    ws_.next_layer().tls_stream().async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this()](beast::error_code ec) { self->OnTlsHandshake(ec); });
    return;
  }
  ReadRequest();
}

void Viewer::OnTlsHandshake(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    // Nothing was said to it but the TLS alert: no HTTP answer, not a byte
    // of the protocol.
    if (ec != beast::error::timeout && ec != asio::error::operation_aborted && refused_) {
      std::string why = ec.message();
      // The error's own text says little about a rejected certificate; OpenSSL's verify result
      // adds the particular reason, such as an expired one.
      const long verify = SSL_get_verify_result(ws_.next_layer().tls_stream().native_handle());
      if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      refused_(why);
    }
    Close();
    return;
  }
  ReadRequest();
}

void Viewer::ReadRequest() {
  // buffer_ and parser_ are members because the read refers to them until its handler runs.
  http::async_read(ws_.next_layer(), buffer_, parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnRequest(ec);
                   });
}

// Sorts the outcome from the least answerable to the best: a peer that is gone, a malformed or
// oversized request, a plain page request, an upgrade without a usable subprotocol, and last an
// upgrade that needs a slot. Each branch but the last ends in Close, directly or once its answer
// is written.
void Viewer::OnRequest(beast::error_code ec) {
  if (closed_) return;
  // Nobody is left to read an answer, or the time for one is up, so the connection closes without
  // it.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted) {
    Close();
    return;
  }
  if (ec == http::error::header_limit) {
    Refuse("the request's header is over " + std::to_string(kMaxRequestHeader) + " bytes",
           http::status::request_header_fields_too_large);
    return;
  }
  // A request with a body (refused before it is read) whose request line
  // named another method than GET or HEAD is told that instead.
  if (ec && !parser_.get().method_string().empty() &&
      parser_.get().method() != http::verb::get && parser_.get().method() != http::verb::head) {
    Refuse("only GET and HEAD are served here", http::status::method_not_allowed);
    return;
  }
  if (ec) {
    Refuse("not a WebSocket upgrade request (" + ec.message() + ")");
    return;
  }
  const auto& request = parser_.get();
  if (!websocket::is_upgrade(request)) {
    ServePage(request.method(),
              std::string_view(request.target().data(), request.target().size()));
    return;
  }
  const auto field = request[http::field::sec_websocket_protocol];
  const std::string_view offered(field.data(), field.size());
  const std::string_view chosen = ChooseSubprotocol(offered);
  if (chosen.empty()) {
    // The client's text is echoed back, so it is cut to 200 characters to keep the answer short.
    Refuse("no subprotocol this server speaks was offered (offered: \"" +
           std::string(offered.substr(0, 200)) + "\"; served: foxglove.websocket.v1, "
           "foxglove.sdk.v1)");
    return;
  }
  // Asked after the other checks, so a request that would be refused anyway does not reach admit_.
  // An empty callback admits everyone.
  if (admit_ && !admit_()) {
    Refuse("this bridge serves as many viewers as it may; try again later",
           http::status::service_unavailable);
    return;
  }
  // From here served() is true and handshaking() false, although the upgrade's answer is not yet
  // sent.
  admitted_ = true;
  // The TCP stream's deadline from Start would otherwise still cut the session off; the WebSocket
  // stream's own timeouts take over on the next line.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The stream keeps this callback beyond the present call, so it owns a copy of the protocol name
  // rather than a view.
  ws_.set_option(websocket::stream_base::decorator(
      [protocol = std::string(chosen)](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, protocol);
        response.set(http::field::server, "quorl-bridge");
      }));
  // A larger message makes the read fail, and OnRead then closes the viewer.
  ws_.read_message_max(limits_.maxClientMessage);
  // Each queued frame goes out as one WebSocket frame instead of being split to fit the write
  // buffer.
  ws_.auto_fragment(false);
  // request refers into parser_, a member, so it stays valid after this function returns.
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code e) {
    self->OnAccept(e);
  });
}

// Answers once and closes. The write goes through next_layer(), so it works over TCP and TLS
// alike, and it still falls under the deadline set in Start.
void Viewer::ServePage(http::verb method, std::string_view target) {
  const PageAnswer answer = AnswerPage(method, target);
  if (answer.file == nullptr) {
    Refuse(std::string(answer.text), answer.status, method == http::verb::head);
    return;
  }
  // Held by a member, despite its name for a success too, because the write refers to the response
  // until its handler closes the viewer.
  refusal_ = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
  auto& response = *refusal_;
  response.set(http::field::server, "quorl-bridge");
  response.set(http::field::content_type, std::string(answer.file->contentType));
  response.set(http::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  // The page talks to this server alone: no other origin, no inline script.
  response.set("Content-Security-Policy",
               "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
               "style-src 'self' 'unsafe-inline'; script-src 'self'; object-src 'none'; "
               "base-uri 'none'; frame-ancestors 'none'");
  response.keep_alive(false);
  if (method == http::verb::head) {
    // The length is set by hand: prepare_payload would derive it from the body, which is empty for
    // HEAD.
    response.content_length(answer.file->body.size());
  } else {
    response.body().assign(answer.file->body);
    response.prepare_payload();
  }
  http::async_write(ws_.next_layer(), response,
                    [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
}

// Sends one plain-text answer and closes when the write ends, whether or not it worked. Callers
// must return right after it, since refusal_ is in use by the write.
void Viewer::Refuse(std::string why, http::status status, bool headOnly) {
  refusal_ = std::make_shared<http::response<http::string_body>>(status, 11);
  refusal_->set(http::field::server, "quorl-bridge");
  refusal_->set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) refusal_->set(http::field::allow, "GET, HEAD");
  refusal_->keep_alive(false);
  refusal_->body() = "quorl-bridge: " + why + "\n";
  // Must come before the body is cleared, as it takes Content-Length from it: a why of "x" gives
  // "quorl-bridge: x" and a newline, 16 bytes, and HEAD reports 16 as well.
  refusal_->prepare_payload();
  if (headOnly) refusal_->body().clear();  // the length stays, as for GET
  http::async_write(ws_.next_layer(), *refusal_,
                    [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
}

void Viewer::OnAccept(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  // Set before Attach, because the Send methods discard frames while open_ is false and whatever
  // the hub sends while attaching would be lost.
  open_ = true;
  buffer_.clear();
  hub_->Attach(shared_from_this());
  // A frame sent during Attach can push the control bytes over their limit and close the viewer
  // within that call.
  if (closed_) return;
  Read();
  // A viewer on this machine has no slow link to bound.
  if (const int fd = beast::get_lowest_layer(ws_).socket().native_handle(); !LoopbackPeer(fd)) {
    PreferPacedCongestionControl(fd);  // not to fill the link's own queue (socket_info.h)
    SampleLink();
  }
}

size_t Viewer::DataLimit() const {
  // The link can only lower the limit: with queueBytes at 8 MiB, a link figure of 1,000,000 gives
  // 1,000,000, and one of 20,000,000 still gives 8 MiB.
  return linkQueueBytes_ != 0 ? std::min(linkQueueBytes_, limits_.queueBytes) : limits_.queueBytes;
}

// Every 50 ms while open. Bytes wait for the viewer when the socket holds
// unsent bytes or a frame is queued here.
void Viewer::SampleLink() {
  if (closed_) return;
  const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
  TcpProgress p;
  // If the reading fails, the earlier limits stay in force and the next tick tries again.
  if (ReadTcpProgress(fd, &p)) {
    // Tells the estimator whether the sender had bytes to offer; an idle connection's low
    // throughput says nothing about what the link could carry.
    const bool waiting = p.notsent != 0 || writing_ || !queue_.empty();
    const uint64_t nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    link_.Sample(nanos, p.acked, p.receiverLimitedMicros, waiting && !p.initialSlowStart);
    if (const uint64_t budget = link_.Bytes(); budget != 0) {
      // Half the budget, but at least 4096: a budget of 100,000 gives 50,000 and one of 4,000
      // gives 4096.
      const uint32_t lowat =
          static_cast<uint32_t>(std::clamp<uint64_t>(budget / 2, 4096, uint64_t{UINT32_MAX}));
      const uint32_t old = notSentLowat_;
      // Small changes are skipped to spare a system call on every tick: with 48,000 set, only a
      // value above 54,000 or below 42,000 is applied.
      if (old == 0 || lowat > old + old / 8 || lowat < old - old / 8) {
        // Remembered only when the kernel took it, so after a failure the comparison still runs
        // against the value in force.
        if (SetNotSentLowat(fd, lowat) == 0) notSentLowat_ = lowat;
      }
      // At least a few large messages, so that one image does not push out
      // the small messages beside it.
      linkQueueBytes_ = static_cast<size_t>(std::max<uint64_t>(budget, 64 * 1024));
    }
  }
  linkTimer_.expires_after(std::chrono::milliseconds(50));
  // Close cancels the timer; the handler then gets an error, does not rearm and lets go of its
  // reference. A tick already due when Close ran is stopped by the closed_ test above.
  linkTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->SampleLink();
  });
}

// Reads one whole message. OnRead starts the next read only after handling this one, so a single
// read is outstanding and requests are handled in order.
void Viewer::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnRead(ec);
  });
}

void Viewer::OnRead(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    // A closed connection, or one that broke the protocol: Beast has sent
    // the close frame the protocol asks for (1009 for a frame too large,
    // 1002 for one malformed) where the connection still allowed it.
    Close();
    return;
  }
  if (ws_.got_text()) {
    // A flat_buffer holds its bytes in one contiguous block, so one pointer and size cover the
    // message.
    const auto data = buffer_.cdata();
    Handle(std::string(static_cast<const char*>(data.data()), data.size()));
  } else {
    Tell(static_cast<int>(StatusLevel::kError),
         "binary frames from a client (publishing, service calls) are not offered by this server");
  }
  // The next read appends to buffer_, so without this the old message would be parsed again in
  // front of the new one.
  buffer_.consume(buffer_.size());
  // Answering can close the viewer, when Tell's frame passes the control limit in Push.
  if (!closed_) Read();
}

// Applies a request item by item: a bad one gets an error status and the others still take effect.
// The two maps stay exact inverses, with at most one subscription per channel.
void Viewer::Handle(const std::string& text) {
  ClientRequest request = ParseClientText(text);
  switch (request.kind) {
    case ClientRequest::Kind::kError:
      Tell(static_cast<int>(StatusLevel::kError), request.error);
      return;
    case ClientRequest::Kind::kSubscribe:
      for (const auto& s : request.subscriptions) {
        // Earlier items of the same request count too: with ids 1 and 2 both naming channel 5, id
        // 1 is entered and id 2 is told that the channel belongs to subscription 1.
        if (!hub_->HasChannel(s.channelId)) {
          Tell(static_cast<int>(StatusLevel::kError),
               "subscribe: no channel " + std::to_string(s.channelId));
        } else if (bySubscription_.count(s.id) != 0) {
          Tell(static_cast<int>(StatusLevel::kError),
               "subscribe: subscription id " + std::to_string(s.id) + " is in use");
        } else if (byChannel_.count(s.channelId) != 0) {
          Tell(static_cast<int>(StatusLevel::kError),
               "subscribe: channel " + std::to_string(s.channelId) +
                   " is subscribed already (subscription " +
                   std::to_string(byChannel_[s.channelId]) + ")");
        } else {
          byChannel_[s.channelId] = s.id;
          bySubscription_[s.id] = s.channelId;
        }
      }
      return;
    case ClientRequest::Kind::kUnsubscribe:
      for (uint32_t id : request.subscriptionIds) {
        auto it = bySubscription_.find(id);
        if (it == bySubscription_.end()) {
          Tell(static_cast<int>(StatusLevel::kError),
               "unsubscribe: no subscription " + std::to_string(id));
          continue;
        }
        // The channel id is read through the iterator, so this erase has to come before the one
        // that invalidates it.
        byChannel_.erase(it->second);
        bySubscription_.erase(it);
      }
      return;
  }
}

// The status is a control frame: it counts against controlBytes, and so this call may close the
// viewer.
void Viewer::Tell(int level, std::string message) {
  SendText(SharedBytes::Copy(StatusJson(static_cast<StatusLevel>(level), message, "")));
}

// *subscriptionId is written only when true is returned.
bool Viewer::SubscriptionOf(uint32_t channelId, uint32_t* subscriptionId) const {
  if (byChannel_.empty()) return false;
  auto it = byChannel_.find(channelId);
  if (it == byChannel_.end()) return false;
  *subscriptionId = it->second;
  return true;
}

void Viewer::DropChannel(uint32_t channelId) {
  auto it = byChannel_.find(channelId);
  if (it == byChannel_.end()) return;
  bySubscription_.erase(it->second);
  byChannel_.erase(it);
}

// Queues one data frame, dropping older waiting ones if needed. The body is shared with other
// viewers' queues, and only the five-byte head is this viewer's own.
void Viewer::SendMessage(uint32_t subscriptionId, const SharedBytes& body) {
  if (closed_ || !open_) return;
  // dataBytes_ still includes a data frame being written, which cannot be dropped. With a limit of
  // 100,000, 60,000 in flight and 30,000 waiting, a frame of 50,005 first evicts the 30,000 and is
  // then dropped itself.
  const size_t limit = DataLimit(), bytes = body.size + 5;
  // The oldest waiting messages make room (the frame being written is not
  // in the queue): a live view wants the newest. Control frames stay.
  for (size_t i = 0; dataBytes_ + bytes > limit && i < queue_.size();) {
    if (!queue_[i].data) {
      ++i;
      continue;
    }
    // i stays put after the erase, because the next frame has moved into its place.
    dataBytes_ -= queue_[i].Bytes();
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    ++dropped_;
    ++droppedTotal_;
  }
  if (dataBytes_ + bytes > limit) {  // larger than all the room there is
    ++dropped_;
    ++droppedTotal_;
    return;
  }
  Out out;
  PutMessageDataHead(subscriptionId, out.head);
  out.headSize = 5;
  out.binary = true;
  out.data = true;
  out.body = body;
  Push(std::move(out));
}

// The frame has no head and keeps the defaults, so it goes out as text and counts as control.
void Viewer::SendText(const SharedBytes& json) {
  if (closed_ || !open_) return;
  Out out;
  out.body = json;
  Push(std::move(out));
}

void Viewer::SendTime(uint64_t timestampNs) {
  if (closed_ || !open_) return;
  // The one waiting Time frame (never the one being written) takes the
  // newer time.
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].time) {
      // Only the head is rewritten: the frame keeps its place in the queue and its size, so
      // controlBytes_ needs no change.
      PutTime(timestampNs, queue_[i].head);
      return;
    }
  }
  Out out;
  PutTime(timestampNs, out.head);
  out.headSize = kTimeSize;
  out.binary = true;
  out.time = true;
  Push(std::move(out));
}

// Adds the frame to its counter, which OnWrite lowers again once the frame is written. It may call
// Close, so callers that go on must test closed_.
void Viewer::Push(Out out) {
  const size_t bytes = out.Bytes();
  if (out.data) {
    dataBytes_ += bytes;
  } else {
    controlBytes_ += bytes;
    if (controlBytes_ > limits_.controlBytes) {
      Close();  // it reads nothing at all
      return;
    }
  }
  queue_.push_back(std::move(out));
  if (!writing_) WriteNext();
}

// Beast allows one write at a time: a frame pushed while one is under way
// waits for OnWrite.
void Viewer::WriteNext() {
  if (writing_ || queue_.empty() || closed_) return;
  // The frame leaves the queue: the write refers to its bytes until
  // OnWrite, and the queue's elements move when one is dropped.
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  const Out& out = inFlight_;
  writing_ = true;
  // Applies to the message about to start, so it is set anew for each frame, as text and binary
  // ones share the queue.
  ws_.binary(out.binary);
  // Head and body go out as one message without being joined in memory. For a text frame the first
  // buffer is empty, for a time frame the second.
  std::array<asio::const_buffer, 2> buffers{
      asio::const_buffer(out.head, out.headSize),
      asio::const_buffer(out.body.data.get(), out.body.size)};
  ws_.async_write(buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnWrite(ec);
  });
}

void Viewer::OnWrite(beast::error_code ec) {
  // Cleared first, so that a Push from Tell below can start the next write.
  writing_ = false;
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  (inFlight_.data ? dataBytes_ : controlBytes_) -= inFlight_.Bytes();
  // Lets go of the shared body now, rather than when the next frame replaces it.
  inFlight_ = Out{};
  // Waits for half the limit, 4 MiB of 8 MiB, so that a viewer hovering at the limit is not sent a
  // warning after nearly every write.
  if (dropped_ != 0 && dataBytes_ <= DataLimit() / 2) {
    const uint64_t n = dropped_;
    dropped_ = 0;
    Tell(static_cast<int>(StatusLevel::kWarning),
         std::to_string(n) + " messages were dropped for this viewer: it took them more slowly "
         "than they came (" + std::to_string(droppedTotal_) + " in all)");
  }
  // Does nothing if Tell has already started a write or closed the viewer.
  WriteNext();
}

// Can be called repeatedly and from within a handler. closed_ is set before anything else, so a
// call that comes back through Detach returns at once.
void Viewer::Close() {
  if (closed_) return;
  closed_ = true;
  linkTimer_.cancel();
  // A write under way still refers to inFlight_ until its handler runs
  // (with operation_aborted, once the socket is closed).
  queue_.clear();
  boost::system::error_code ignored;
  // Errors are ignored, since the peer may have gone first. Closing the socket aborts the pending
  // operations, whose handlers then find closed_ set.
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  // Runs last, as the hub may drop its reference here, and also for a viewer that was refused and
  // so never reached Attach.
  hub_->Detach(this);
}

}  // namespace quorl::foxglove
