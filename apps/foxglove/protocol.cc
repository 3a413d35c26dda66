/*
 * Builds the server's JSON and binary frames and reads the client's text frames, keeping no state
 * between calls. Messages are written in two ways: those that carry producers' strings are
 * assembled by hand with the host's string escaping, the others go through the JSON library. A
 * data frame is filled by two calls, first the five-byte head and then the stamped payload, into
 * memory the caller owns. Requests are parsed without exceptions, and whatever cannot be accepted
 * comes back as an error value with a reason.
 */
#include "apps/foxglove/protocol.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "host/json_text.h"

namespace quorl::foxglove {

namespace {

using nlohmann::json;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text the viewer shows: bytes that are not UTF-8 are replaced rather than
// making dump() fail.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Shifts instead of copying memory, so the result does not depend on the machine's byte order:
// 0x0102 in two bytes gives 02 01. Bits above the given size are dropped.
void PutLittle(uint64_t v, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A whole number from 0 to 2^32 - 1; false for anything else (negative,
// fractional, too large, not a number).
bool ReadId(const json& j, uint32_t* out) {
  // The parser stores 7 as unsigned, -1 as signed and both 1.5 and 1.0 as floating point, so this
  // one test refuses negatives and fractions, strings included.
  if (!j.is_number_unsigned()) return false;
  const uint64_t v = j.get<uint64_t>();
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

ClientRequest Error(std::string why) {
  ClientRequest r;
  r.kind = ClientRequest::Kind::kError;
  r.error = std::move(why);
  return r;
}

// Ops of the protocol that need a capability this server does not offer.
constexpr std::string_view kNotOffered[] = {
    "advertise",          "unadvertise",
    "getParameters",      "setParameters",
    "subscribeParameterUpdates", "unsubscribeParameterUpdates",
    "subscribeConnectionGraph",  "unsubscribeConnectionGraph",
    "fetchAsset",
};

}  // namespace

// Walks the client's list in its order, so the client's preference wins over the order of
// kSubprotocols. For "chat,  foxglove.websocket.v1 " the first token matches nothing and the
// second matches once trimmed.
std::string_view ChooseSubprotocol(std::string_view offered) {
  while (!offered.empty()) {
    const size_t comma = offered.find(',');
    const std::string_view token = Trim(offered.substr(0, comma));
    for (std::string_view served : kSubprotocols) {
      // Returns the constant rather than the token, so the result stays valid after the header
      // text is gone.
      if (token == served) return served;
    }
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return {};
}

std::string ServerInfoJson(std::string_view name, std::string_view sessionId,
                           const std::vector<std::pair<std::string, std::string>>& metadata) {
  json meta = json::object();
  for (const auto& [key, value] : metadata) meta[key] = value;
  return Dump(json{{"op", "serverInfo"},
                   {"name", name},
                   {"capabilities", json::array({"time"})},
                   {"supportedEncodings", json::array()},
                   {"metadata", std::move(meta)},
                   {"sessionId", sessionId}});
}

// Advertisements and status lines carry producers' strings (stream names,
// their schemas, names in loss messages): written through the host's JSON
// text like every other output, keys in the order dump() gave them.
std::string AdvertiseJson(const std::vector<ChannelText>& channels) {
  std::string out = R"({"channels":[)";
  for (const ChannelText& c : channels) {
    // Only before the first channel does the text end in '['; after that it ends in the '}' of the
    // previous one.
    if (out.back() != '[') out.push_back(',');
    out.append(R"({"encoding":"json","id":)").append(std::to_string(c.id));
    if (c.pid > 0 || !c.program.empty()) {
      out.append(R"(,"metadata":{)");
      if (c.pid > 0) out.append(R"("pid":")").append(std::to_string(c.pid)).push_back('"');
      if (!c.program.empty()) {
        // The comma depends on whether a pid was written, as either key may stand alone.
        if (c.pid > 0) out.push_back(',');
        out.append(R"("program":)");
        host::AppendJsonString(c.program, &out);
      }
      out.push_back('}');
    }
    out.append(R"(,"schema":)");
    host::AppendJsonString(c.schema, &out);
    out.append(R"(,"schemaEncoding":"jsonschema","schemaName":)");
    host::AppendJsonString(c.schemaName, &out);
    out.append(R"(,"topic":)");
    host::AppendJsonString(c.topic, &out);
    out.push_back('}');
  }
  out.append(R"(],"op":"advertise"})");
  return out;
}

std::string UnadvertiseJson(const std::vector<uint32_t>& ids) {
  return Dump(json{{"op", "unadvertise"}, {"channelIds", ids}});
}

std::string StatusJson(StatusLevel level, std::string_view message, std::string_view id) {
  std::string out = "{";
  if (!id.empty()) {
    out.append(R"("id":)");
    host::AppendJsonString(id, &out);
    out.push_back(',');
  }
  out.append(R"("level":)").append(std::to_string(static_cast<int>(level)));
  out.append(R"(,"message":)");
  host::AppendJsonString(message, &out);
  out.append(R"(,"op":"status"})");
  return out;
}

std::string RemoveStatusJson(const std::vector<std::string>& ids) {
  return Dump(json{{"op", "removeStatus"}, {"statusIds", ids}});
}

void PutMessageDataHead(uint32_t subscriptionId, uint8_t out[5]) {
  out[0] = kOpMessageData;
  PutLittle(subscriptionId, 4, out + 1);
}

// The output must have room for 8 + payload.size() bytes. Nothing here depends on the
// subscription, so the same stamped bytes fit behind any head.
void PutStampedPayload(uint64_t timestampNs, std::string_view payload, char* out) {
  PutLittle(timestampNs, 8, reinterpret_cast<uint8_t*>(out));
  std::memcpy(out + 8, payload.data(), payload.size());
}

void PutTime(uint64_t timestampNs, uint8_t out[kTimeSize]) {
  out[0] = kOpTime;
  PutLittle(timestampNs, 8, out + 1);
}

ClientRequest ParseClientText(std::string_view text) {
  // No exceptions: a parse failure is a discarded value.
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("not a JSON text");
  if (!j.is_object()) return Error("not a JSON object");
  const auto op = j.find("op");
  if (op == j.end() || !op->is_string()) return Error("no \"op\" string");
  const std::string& name = op->get_ref<const std::string&>();
  // Only a short op name is repeated in an error.
  const std::string shown = name.size() <= 64 ? name : name.substr(0, 64) + "...";

  if (name == "subscribe") {
    const auto subs = j.find("subscriptions");
    if (subs == j.end() || !subs->is_array()) {
      return Error("subscribe: \"subscriptions\" must be an array");
    }
    ClientRequest r;
    r.kind = ClientRequest::Kind::kSubscribe;
    // An empty array is a valid request with no entries. Repeated ids are passed on as they are,
    // for the caller to deal with.
    for (const json& s : *subs) {
      ClientRequest::Subscription sub;
      // The order matters: a const lookup of a missing key is undefined, so contains must come
      // before the brackets, and the object test before both.
      if (!s.is_object() || !s.contains("id") || !s.contains("channelId") ||
          !ReadId(s["id"], &sub.id) || !ReadId(s["channelId"], &sub.channelId)) {
        // One bad entry refuses the whole request; the subscriptions already read are dropped with
        // it.
        return Error("subscribe: every subscription needs \"id\" and \"channelId\", "
                     "whole numbers from 0 to 4294967295");
      }
      r.subscriptions.push_back(sub);
    }
    return r;
  }
  if (name == "unsubscribe") {
    const auto ids = j.find("subscriptionIds");
    if (ids == j.end() || !ids->is_array()) {
      return Error("unsubscribe: \"subscriptionIds\" must be an array");
    }
    ClientRequest r;
    r.kind = ClientRequest::Kind::kUnsubscribe;
    for (const json& id : *ids) {
      uint32_t v = 0;
      if (!ReadId(id, &v)) {
        return Error("unsubscribe: subscription ids are whole numbers from 0 to 4294967295");
      }
      r.subscriptionIds.push_back(v);
    }
    return r;
  }
  // Reached only when the op is neither of the two served, so the client can tell a known but
  // unsupported op from a misspelt one.
  for (std::string_view other : kNotOffered) {
    if (name == other) return Error("op \"" + shown + "\" is not offered by this server");
  }
  return Error("unknown op \"" + shown + "\"");
}

}  // namespace quorl::foxglove
