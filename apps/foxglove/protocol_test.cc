/*
 * Checks the protocol functions directly, with no server or socket. Outgoing JSON is parsed again
 * and compared by value, so key order does not matter, while binary frames are compared byte for
 * byte. Incoming texts are run through the parser, both accepted ones and a table of refused ones.
 * Control bytes, invalid UTF-8 and numbers at the edge of 32 bits recur because they are where
 * encoding and range checks break.
 */
#include "apps/foxglove/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::foxglove {
namespace {

TEST(FoxgloveProtocol, ChoosesTheFirstOfferedSubprotocolItServes) {
  // The rows cover the client's order, stray blanks, empty tokens and near misses.
  // "foxglove.websocket.v1x" must not match, which rules out comparing prefixes only.
  const struct {
    const char* offered;
    const char* chosen;
  } cases[] = {
      {"foxglove.websocket.v1", "foxglove.websocket.v1"},
      {"foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"foxglove.sdk.v1, foxglove.websocket.v1", "foxglove.sdk.v1"},
      {"chat,  foxglove.websocket.v1 ", "foxglove.websocket.v1"},
      {"", ""},
      {"foxglove.websocket.v2", ""},
      {"foxglove.websocket.v1x", ""},
      {",,", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseSubprotocol(c.offered), c.chosen) << c.offered;
}

TEST(FoxgloveProtocol, BinaryFramesAreLittleEndianAfterTheirOpcode) {
  uint8_t head[5];
  PutMessageDataHead(3, head);
  std::string frame(reinterpret_cast<const char*>(head), sizeof head);
  // Makes room for the 8 timestamp bytes and the 2 of "{}" before they are written. The data
  // pointer is taken afterwards, as resizing may move the buffer.
  frame.resize(sizeof head + 10);
  PutStampedPayload(1, "{}", frame.data() + sizeof head);
  // The length 15 is 5 + 8 + 2. It has to be given because the frame contains zero bytes, where a
  // plain literal would be cut short.
  EXPECT_EQ(frame, std::string("\x01\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00{}", 15));

  uint8_t time[kTimeSize];
  // Eight different bytes show the order: the lowest, 08, must come first after the opcode.
  PutTime(0x0102030405060708ull, time);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(time), sizeof time),
            std::string("\x02\x08\x07\x06\x05\x04\x03\x02\x01", 9));
}

TEST(FoxgloveProtocol, ServerMessagesAreTheProtocolsJson) {
  using nlohmann::json;
  const json info = json::parse(ServerInfoJson("quorl-bridge", "s1", {{"daemon", "h:1"}}));
  EXPECT_EQ(info["op"], "serverInfo");
  EXPECT_EQ(info["capabilities"], json::array({"time"}));
  EXPECT_EQ(info["metadata"]["daemon"], "h:1");
  EXPECT_EQ(info["sessionId"], "s1");

  const json ad = json::parse(AdvertiseJson({{7, "demo/log", "foxglove.Log", "{}"}}));
  EXPECT_EQ(ad["op"], "advertise");
  ASSERT_EQ(ad["channels"].size(), 1u);
  // Equality of the whole object also proves that no "metadata" key appears when pid and program
  // are left at their defaults.
  EXPECT_EQ(ad["channels"][0],
            (json{{"id", 7}, {"topic", "demo/log"}, {"encoding", "json"},
                  {"schemaName", "foxglove.Log"}, {"schema", "{}"},
                  {"schemaEncoding", "jsonschema"}}));

  // A producer's control bytes stay inside their strings; no raw one is sent.
  const std::string odd =
      AdvertiseJson({{1, "a\n\x01\"b", "s\x7f", "{\"k\":1}"}, {2, "c", "d", ""}});
  // Read as unsigned, or bytes above 0x7f would count as negative. The 0x7f in the schema name
  // passes, as JSON requires escapes only below 0x20.
  for (char c : odd) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << odd;
  const json two = json::parse(odd);
  // Parsing gives back the original bytes, so escaping lost nothing.
  EXPECT_EQ(two["channels"][0]["topic"], "a\n\x01\"b");
  EXPECT_EQ(two["channels"][0]["schemaName"], "s\x7f");
  EXPECT_EQ(two["channels"][0]["schema"], "{\"k\":1}");
  EXPECT_EQ(two["channels"][1]["id"], 2);
  EXPECT_EQ(json::parse(AdvertiseJson({})),
            (json{{"op", "advertise"}, {"channels", json::array()}}));

  // The producer rides as string-valued channel metadata, each part only
  // when known; its program is a producer's bytes like any name.
  struct Owner {
    int64_t pid;
    const char* program;
    json metadata;  // null: no "metadata" key
  };
  // A pid of 0 or -3 counts as unknown. The last program tries to close its string and object
  // early, and its \xff comes back as the replacement character, ef bf bd in UTF-8.
  const Owner owners[] = {
      {0, "", nullptr},
      {-3, "", nullptr},
      {1234, "imu_node", {{"pid", "1234"}, {"program", "imu_node"}}},
      {77, "", {{"pid", "77"}}},
      {0, "x\"}],\n\xff", {{"program", "x\"}],\n\xef\xbf\xbd"}}},
  };
  for (const Owner& o : owners) {
    const std::string text = AdvertiseJson({{3, "t", "s", "{}", o.pid, o.program}});
    // Held as a copy, since the parsed document it comes from is gone at the end of the statement.
    const json channel = json::parse(text)["channels"][0];
    if (o.metadata.is_null()) {
      EXPECT_FALSE(channel.contains("metadata")) << text;
    } else {
      EXPECT_EQ(channel["metadata"], o.metadata) << text;
    }
    // The topic follows the metadata in the text, so this shows that an odd program did not
    // disturb what comes after it.
    EXPECT_EQ(channel["topic"], "t") << text;
  }

  // A message with bytes that are not UTF-8 is still one JSON text.
  const json status = json::parse(StatusJson(StatusLevel::kWarning, "bad \xff byte", ""));
  EXPECT_EQ(status["level"], 1);
  EXPECT_EQ(status["op"], "status");
  EXPECT_EQ(status["message"], "bad \xef\xbf\xbd byte");
  EXPECT_FALSE(status.contains("id"));
  // The id goes through the same escaping as the message, so a control byte in it survives too.
  EXPECT_EQ(json::parse(StatusJson(StatusLevel::kError, "x\ny", "loss/\x02"))["id"], "loss/\x02");
  EXPECT_EQ(json::parse(UnadvertiseJson({1, 2}))["channelIds"], json::array({1, 2}));
}

TEST(FoxgloveProtocol, ReadsSubscribeAndUnsubscribe) {
  // Uses both ends of the id range: 0 is an ordinary id, and 4294967295 is the largest that fits.
  ClientRequest r = ParseClientText(
      R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":4},{"id":4294967295,"channelId":1}]})");
  ASSERT_EQ(r.kind, ClientRequest::Kind::kSubscribe) << r.error;
  ASSERT_EQ(r.subscriptions.size(), 2u);
  EXPECT_EQ(r.subscriptions[0].channelId, 4u);
  EXPECT_EQ(r.subscriptions[1].id, 4294967295u);

  // The op comes last and an unknown key is present, so neither key order nor extra keys may
  // matter.
  r = ParseClientText(R"({"subscriptionIds":[5,6],"op":"unsubscribe","extra":true})");
  ASSERT_EQ(r.kind, ClientRequest::Kind::kUnsubscribe) << r.error;
  EXPECT_EQ(r.subscriptionIds, (std::vector<uint32_t>{5, 6}));
}

TEST(FoxgloveProtocol, RefusesEveryOtherTextWithAReason) {
  // Each reason is only a fragment of the error, so the wording around it can change. The id
  // 4294967296 is one past the largest allowed, and "1" as a string is not converted.
  const struct {
    std::string text;
    const char* reason;  // a part of the error
  } cases[] = {
      {"", "not a JSON text"},
      {"{\"op\":", "not a JSON text"},
      {"\xff\xfe", "not a JSON text"},
      {"[1,2]", "not a JSON object"},
      {"{}", "no \"op\""},
      {"{\"op\":7}", "no \"op\""},
      {"{\"op\":\"publish\"}", "unknown op \"publish\""},
      {"{\"op\":\"" + std::string(5000, 'x') + "\"}", "unknown op \"xxxx"},
      {"{\"op\":\"advertise\",\"channels\":[]}", "not offered"},
      {"{\"op\":\"getParameters\",\"parameterNames\":[]}", "not offered"},
      {"{\"op\":\"subscribe\"}", "must be an array"},
      {"{\"op\":\"subscribe\",\"subscriptions\":{}}", "must be an array"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":1}]}", "channelId"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":-1,\"channelId\":1}]}", "channelId"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":1.5,\"channelId\":1}]}", "channelId"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":4294967296,\"channelId\":1}]}",
       "channelId"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":\"1\",\"channelId\":1}]}", "channelId"},
      {"{\"op\":\"subscribe\",\"subscriptions\":[7]}", "channelId"},
      {"{\"op\":\"unsubscribe\",\"subscriptionIds\":[1,\"2\"]}", "whole numbers"},
      {"{\"op\":\"unsubscribe\"}", "must be an array"},
      // Deep nesting must not exhaust the stack.
      {std::string(60000, '[') + std::string(60000, ']'), "not a JSON object"},
  };
  for (const auto& c : cases) {
    const ClientRequest r = ParseClientText(c.text);
    EXPECT_EQ(r.kind, ClientRequest::Kind::kError) << c.text.substr(0, 80);
    // Shows that the text was refused for the expected cause and not by an earlier check.
    EXPECT_NE(r.error.find(c.reason), std::string::npos)
        << c.text.substr(0, 80) << " -> " << r.error;
    // The 5000-character op is the row that tests this: it is cut to 64 characters plus "...",
    // which makes an error of 80 characters.
    EXPECT_LT(r.error.size(), 200u);
  }
}

}  // namespace
}  // namespace quorl::foxglove
