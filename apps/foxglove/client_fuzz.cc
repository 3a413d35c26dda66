// libFuzzer target: what a bridge client sends, before and after its
// handshake. Whatever it is, reading it must never crash; a text frame is a
// well-formed subscribe or unsubscribe exactly when it says so, and any
// other gets an error whose status line is valid JSON; an upgrade request
// is read within the bridge's limits and its subprotocol is one served.
//
// Input: byte 0 chooses: even, the rest is a text frame; odd, it is the
// HTTP request a connection begins with.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "apps/foxglove/protocol.h"

namespace {

namespace http = boost::beast::http;
using quorl::foxglove::ClientRequest;
using Json = nlohmann::json;

// The bridge reads a request header of at most 8 KiB, and no body.
constexpr size_t kMaxRequestHeader = 8 << 10;

void TextFrame(std::string_view text) {
  const ClientRequest r = quorl::foxglove::ParseClientText(text);
  const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  const std::string op =
      j.is_object() && j.contains("op") && j["op"].is_string() ? j["op"].get<std::string>() : "";
  switch (r.kind) {
    case ClientRequest::Kind::kSubscribe:
      if (op != "subscribe" || !r.error.empty() ||
          r.subscriptions.size() != j["subscriptions"].size()) {
        abort();
      }
      break;
    case ClientRequest::Kind::kUnsubscribe:
      if (op != "unsubscribe" || !r.error.empty() ||
          r.subscriptionIds.size() != j["subscriptionIds"].size()) {
        abort();
      }
      break;
    case ClientRequest::Kind::kError: {
      if (r.error.empty() || r.error.size() > 256) abort();
      const std::string status = quorl::foxglove::StatusJson(
          quorl::foxglove::StatusLevel::kError, r.error, "");
      if (!Json::accept(status)) abort();
      break;
    }
  }
}

void Request(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(0);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!parser.is_header_done()) return;
  const auto& request = parser.get();
  const auto field = request[http::field::sec_websocket_protocol];
  const std::string_view chosen =
      quorl::foxglove::ChooseSubprotocol(std::string_view(field.data(), field.size()));
  if (!chosen.empty()) {
    bool served = false;
    for (std::string_view s : quorl::foxglove::kSubprotocols) served = served || chosen == s;
    if (!served) abort();
  }
  (void)boost::beast::websocket::is_upgrade(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    TextFrame(rest);
  } else {
    Request(rest);
  }
  return 0;
}
