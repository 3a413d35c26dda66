// The bridge's server in this process, fed by the test as a packet source
// would, with Beast clients and raw sockets on loopback.
#include "apps/foxglove/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "apps/foxglove/test_client.h"

namespace quorl::foxglove {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Frame;
using testing::RawExchange;
using testing::UpgradeRequest;
using testing::WaitUntil;

std::string Schema() { return R"({"type":"object"})"; }

// The code of the close frame among a server's frames (unmasked), or -1.
int CloseCodeIn(const std::string& bytes) {
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t opcode = byte(at) & 0x0f;
    uint64_t length = byte(at + 1) & 0x7f;
    size_t header = 2;
    if (length >= 126) {
      const size_t extra = length == 126 ? 2 : 8;
      if (at + 2 + extra > bytes.size()) return -1;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + 2 + i);
      header += extra;
    }
    if (at + header + length > bytes.size()) return -1;
    if (opcode == 0x8 && length >= 2) return byte(at + header) << 8 | byte(at + header + 1);
    at += header + length;
  }
  return -1;
}

// A connection from 127.0.0.`host` that sends the first line of an upgrade
// request and then nothing; -1 when it could not connect.
int HoldHandshake(uint16_t port, int host = 1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char kHalf[] = "GET / HTTP/1.1\r\nHost: x\r\n";
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kHalf - 1)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed this held connection (it reads end of file).
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(size_t queueBytes = 8 << 20, int handshakeMs = 300,
                   size_t pendingBytes = 64 << 20,
                   const std::function<void(ServerOptions*)>& more = nullptr) {
    ServerOptions o;
    o.bind = "127.0.0.1";
    o.port = 0;
    o.viewer.queueBytes = queueBytes;
    o.viewer.handshakeTimeout = std::chrono::milliseconds(handshakeMs);
    o.hub.timeInterval = std::chrono::milliseconds(50);
    o.hub.lossInterval = std::chrono::milliseconds(200);
    o.hub.pendingBytes = pendingBytes;
    if (more) more(&o);
    server_ = std::make_unique<Server>(o);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void SetUp() override { StartServer(); }

  Feed& feed() { return server_->feed(); }
  uint16_t port() const { return server_->port(); }

  void TwoChannels() {
    feed().SetChannels({{1, "a", "A", Schema()}, {2, "b", "B", Schema()}});
  }

  // A viewer past serverInfo and, when channels exist, the advertisement:
  // topic -> channel id in *channels.
  std::unique_ptr<Client> Viewer(std::map<std::string, uint32_t>* channels = nullptr,
                                 int receiveBuffer = 0) {
    auto c = Client::Open(port(), "foxglove.websocket.v1", receiveBuffer);
    if (!c) return nullptr;
    auto info = c->NextOp("serverInfo");
    if (!info) return nullptr;
    if (channels != nullptr) {
      auto ad = c->NextOp("advertise");
      if (!ad) return nullptr;
      for (const json& ch : (*ad)["channels"]) (*channels)[ch["topic"]] = ch["id"];
    }
    return c;
  }

  static void Subscribe(Client* c, uint32_t subscription, uint32_t channel) {
    ASSERT_TRUE(c->Send(json{{"op", "subscribe"},
                             {"subscriptions", {{{"id", subscription}, {"channelId", channel}}}}}
                            .dump()));
  }

  // The next Message Data frame, skipping Time frames and text.
  static std::optional<Frame> NextMessage(Client* c, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      auto f = c->Next(timeoutMs);
      if (!f) return std::nullopt;
      if (f->IsMessageData()) return f;
    }
    return std::nullopt;
  }

  // The server still serves: a new viewer gets serverInfo.
  void ExpectAlive() {
    auto c = Client::Open(port());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->NextOp("serverInfo"));
  }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, HandshakesThatAreNotAFoxgloveUpgradeAreRefusedOrClosed) {
  // A plain GET is the page's (page_test.cc); these are the rest.
  const struct {
    const char* what;
    std::string bytes;
    const char* status;  // the reply's status line; "" for no reply
    const char* reply;   // a part of the reply
  } cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\xff garbage\r\n\r\n", "HTTP/1.1 400",
       "400 Bad Request"},
      {"no subprotocol", UpgradeRequest(""), "HTTP/1.1 400", "no subprotocol"},
      {"wrong subprotocol", UpgradeRequest("foxglove.websocket.v2, chat"), "HTTP/1.1 400",
       "no subprotocol"},
      {"a body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405",
       "Allow: GET, HEAD"},
      {"a body on GET", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400",
       "400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431", "header is over"},
      {"nothing at all", "", "", ""},
      {"half a request", "GET / HTTP/1.1\r\nHost:", "", ""},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string reply = RawExchange(port(), c.bytes, 3000, &closed);
    EXPECT_TRUE(closed) << c.what;  // the handshake timeout ends silent ones too
    if (*c.status != '\0') {
      EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply;
      EXPECT_NE(reply.find(c.reply), std::string::npos) << c.what << ": " << reply;
    } else {
      EXPECT_EQ(reply, "") << c.what;
    }
  }
  ExpectAlive();
}

// Held half-sent handshakes never lock viewers out: from one address they
// displace each other, from many they get a short timeout once slots are
// scarce, and they never take a served viewer's slot.
TEST_F(ServerTest, HeldHandshakesNeverKeepARealViewerOut) {
  server_.reset();
  StartServer(8 << 20, 30000, 64 << 20, [](ServerOptions* o) {
    o->maxViewers = 2;
    o->maxHandshakes = 8;
    o->maxHandshakesPerPeer = 3;
    o->scarceHandshakeTimeout = std::chrono::milliseconds(300);
  });
  std::vector<int> held;
  const auto closeAll = [&] {
    for (int fd : held) close(fd);
  };
  // One address, far more than its share: all but its last few are closed.
  for (int i = 0; i < 40; ++i) {
    held.push_back(HoldHandshake(port(), 2));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return std::count_if(held.begin(), held.end(), ClosedByServer) >= 37;
  })) << "of 40 held from one address, at most 3 may wait";
  auto first = Viewer();
  ASSERT_TRUE(first) << "a viewer from another address after a flood from one";
  // Many addresses fill the handshake slots; a viewer still gets in (the
  // held ones take no viewer slot), and a third is turned away for want of
  // viewer slots, not of handshake slots.
  for (int host = 10; host < 30; ++host) {
    for (int i = 0; i < 3; ++i) {
      held.push_back(HoldHandshake(port(), host));
      ASSERT_GE(held.back(), 0);
    }
  }
  // While slots are scarce, a held handshake is closed after the short
  // timeout, long before the 30 s one (nothing comes after it that could
  // displace it).
  const int late = HoldHandshake(port(), 40);
  ASSERT_GE(late, 0);
  held.push_back(late);
  EXPECT_TRUE(WaitUntil([&] { return ClosedByServer(late); }, 10000));
  auto second = Viewer();
  ASSERT_TRUE(second) << "a viewer while handshakes from 20 addresses are held";
  EXPECT_FALSE(Viewer()) << "two viewers is this server's limit";
  // A served viewer's slot is free again once it leaves.
  first.reset();
  std::unique_ptr<Client> third;
  EXPECT_TRUE(WaitUntil([&] { return (third = Viewer()) != nullptr; }));
  closeAll();
}

// Handshakes that began while slots were plentiful get the short timeout
// too once slots are scarce: they go as the next connection comes.
TEST_F(ServerTest, HandshakesHeldFromBeforeSlotsWereScarceGoOnceTheyAre) {
  server_.reset();
  StartServer(8 << 20, 30000, 64 << 20, [](ServerOptions* o) {
    o->maxHandshakes = 8;
    o->scarceHandshakeTimeout = std::chrono::milliseconds(300);
  });
  // Four with the 30 s timeout (up to half the slots), then one with the
  // short one: once the server has closed it, the four are older than that.
  std::vector<int> early;
  for (int host = 2; host < 6; ++host) {
    early.push_back(HoldHandshake(port(), host));
    ASSERT_GE(early.back(), 0);
  }
  const int scarce = HoldHandshake(port(), 6);
  ASSERT_GE(scarce, 0);
  ASSERT_TRUE(WaitUntil([&] { return ClosedByServer(scarce); }, 10000));
  for (int fd : early) EXPECT_FALSE(ClosedByServer(fd)) << "closed before slots were scarce";
  const int next = HoldHandshake(port(), 7);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(WaitUntil([&] { return std::all_of(early.begin(), early.end(), ClosedByServer); },
                        10000))
      << "handshakes older than the short timeout outlived a connection while slots were scarce";
  EXPECT_TRUE(Viewer()) << "a viewer gets in";
  for (int fd : early) close(fd);
  close(scarce);
  close(next);
}

TEST_F(ServerTest, AnAddressItCannotListenOnIsTold) {
  const struct {
    std::string bind;
    uint16_t port;
    std::string says;
  } cases[] = {
      {"127.0.0.1", port(), "cannot listen on 127.0.0.1:" + std::to_string(port()) +
                                ": Address already in use"},
      {"localhost", 0, "cannot listen on localhost:0: not a numeric IPv4 or IPv6 address"},
      {"192.0.2.1", 0, "cannot listen on 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.bind = c.bind;
    o.port = c.port;
    Server other(o);
    std::string error;
    EXPECT_FALSE(other.Start(&error)) << c.bind;
    EXPECT_EQ(error, c.says);
  }
}

TEST_F(ServerTest, BothSubprotocolsAreServedAndEchoed) {
  for (const char* protocol : {"foxglove.websocket.v1", "foxglove.sdk.v1"}) {
    bool closed = false;
    const std::string reply = RawExchange(port(), UpgradeRequest(protocol), 300, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    EXPECT_NE(reply.find(std::string("Sec-WebSocket-Protocol: ") + protocol), std::string::npos)
        << reply;
  }
}

TEST_F(ServerTest, BadRequestsGetAStatusErrorAndTheViewerGoesOn) {
  TwoChannels();
  const struct {
    const char* what;
    std::string frame;
    bool text;
    const char* error;  // a part of the status message
  } cases[] = {
      {"garbage", "garbage", true, "not a JSON text"},
      {"not an object", "[1,2,3]", true, "not a JSON object"},
      {"unknown op", R"({"op":"launch"})", true, "unknown op \"launch\""},
      {"op not offered", R"({"op":"advertise","channels":[]})", true, "not offered"},
      {"bad subscribe", R"({"op":"subscribe","subscriptions":[{"id":"x"}]})", true, "channelId"},
      {"unknown channel", R"({"op":"subscribe","subscriptions":[{"id":9,"channelId":999}]})",
       true, "no channel 999"},
      {"unknown subscription", R"({"op":"unsubscribe","subscriptionIds":[42]})", true,
       "no subscription 42"},
      {"deep nesting", std::string(30000, '[') + std::string(30000, ']'), true,
       "not a JSON object"},
      {"binary frame", std::string("\x01\x00\x00\x00\x00hello", 10), false, "binary frames"},
      {"empty binary frame", "", false, "binary frames"},
  };
  std::map<std::string, uint32_t> channels;
  auto viewer = Viewer(&channels);
  ASSERT_TRUE(viewer);
  for (const auto& c : cases) {
    ASSERT_TRUE(viewer->Send(c.frame, c.text)) << c.what;
    auto status = viewer->NextOp("status");
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ((*status)["level"], 2) << c.what;
    EXPECT_NE((*status)["message"].get<std::string>().find(c.error), std::string::npos)
        << c.what << ": " << *status;
  }
  // Still served: a subscription works on the same connection.
  Subscribe(viewer.get(), 5, channels["a"]);
  // Twice the same id, or the same channel again, is refused.
  Subscribe(viewer.get(), 5, channels["b"]);
  auto inUse = viewer->NextOp("status");
  ASSERT_TRUE(inUse);
  EXPECT_NE((*inUse)["message"].get<std::string>().find("in use"), std::string::npos) << *inUse;
  Subscribe(viewer.get(), 6, channels["a"]);
  auto again = viewer->NextOp("status");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["message"].get<std::string>().find("subscribed already"), std::string::npos);
  feed().Message(1, 77, R"({"x":1})");
  feed().Flush();
  auto m = NextMessage(viewer.get());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SubscriptionId(), 5u);
  EXPECT_EQ(m->Payload(), R"({"x":1})");
}

TEST_F(ServerTest, FramesThatBreakTheLimitOrTheProtocolCloseTheConnection) {
  // A whole frame above the limit from a real client.
  auto viewer = Viewer();
  ASSERT_TRUE(viewer);
  viewer->Send(std::string(1 << 20, ' '));  // may fail midway: the server hangs up
  EXPECT_FALSE(viewer->NextOp("never"));
  EXPECT_TRUE(viewer->closed());

  // Raw frames after a good handshake, each answered with a close frame.
  const struct {
    const char* what;
    std::string frame;
    int code;
  } cases[] = {
      {"a header announcing 100 KiB", std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x90\x00mask", 14),
       1009},
      {"a length of 2^63", std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00", 14),
       1009},
      {"unmasked", std::string("\x81\x02hi", 4), 1002},
      {"a reserved opcode", std::string("\x83\x80\x00\x00\x00\x00", 6), 1002},
      {"a fragmented ping", std::string("\x09\x80\x00\x00\x00\x00", 6), 1002},
      {"reserved bits", std::string("\xf1\x80\x00\x00\x00\x00", 6), 1002},
      {"a continuation first", std::string("\x80\x80\x00\x00\x00\x00", 6), 1002},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string reply =
        RawExchange(port(), UpgradeRequest("foxglove.websocket.v1"), 500, &closed, c.frame);
    ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_EQ(CloseCodeIn(reply.substr(reply.find("\r\n\r\n") + 4)), c.code) << c.what;
  }
  ExpectAlive();
}

TEST_F(ServerTest, MessageDataGoesOnlyToSubscriptionsOfItsChannel) {
  TwoChannels();
  std::map<std::string, uint32_t> channels;
  auto viewer = Viewer(&channels);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(channels.size(), 2u);
  Subscribe(viewer.get(), 7, channels["a"]);
  // Let the subscription arrive before the messages.
  ASSERT_TRUE(viewer->Send(R"({"op":"unsubscribe","subscriptionIds":[1000]})"));
  ASSERT_TRUE(viewer->NextOp("status"));
  for (uint64_t i = 1; i <= 20; ++i) {
    feed().Message(static_cast<uint32_t>(1 + i % 2), 1000 + i, "{\"i\":" + std::to_string(i) + "}");
  }
  feed().Message(9, 5, "{}");  // a key no channel has
  feed().Flush();
  for (uint64_t i = 2; i <= 20; i += 2) {
    auto m = NextMessage(viewer.get());
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->SubscriptionId(), 7u);
    EXPECT_EQ(m->Stamp(), 1000 + i);
    EXPECT_EQ(m->Payload(), "{\"i\":" + std::to_string(i) + "}");
  }
  // After unsubscribe and a subscription of b, only b's messages come.
  ASSERT_TRUE(viewer->Send(R"({"op":"unsubscribe","subscriptionIds":[7]})"));
  Subscribe(viewer.get(), 8, channels["b"]);
  ASSERT_TRUE(viewer->Send(R"({"op":"unsubscribe","subscriptionIds":[1000]})"));
  ASSERT_TRUE(viewer->NextOp("status"));
  feed().Message(1, 1, R"({"a":1})");
  feed().Message(2, 2, R"({"b":1})");
  feed().Flush();
  auto m = NextMessage(viewer.get());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SubscriptionId(), 8u);
  EXPECT_EQ(m->Payload(), R"({"b":1})");
}

TEST_F(ServerTest, ChannelsFollowTheSourcesList) {
  TwoChannels();
  std::map<std::string, uint32_t> first;
  auto viewer = Viewer(&first);
  ASSERT_TRUE(viewer);
  Subscribe(viewer.get(), 1, first["a"]);
  // b goes; a's schema changes (a new channel); c comes with a's topic
  // taken; the same list again changes nothing.
  const std::vector<ChannelSpec> next = {
      {1, "a", "A", R"({"type":"object","title":"v2"})"}, {3, "a", "A", Schema()}};
  feed().SetChannels(next);
  feed().SetChannels(next);
  auto gone = viewer->NextOp("unadvertise");
  ASSERT_TRUE(gone);
  std::vector<uint32_t> goneIds = (*gone)["channelIds"];
  std::sort(goneIds.begin(), goneIds.end());
  EXPECT_EQ(goneIds, (std::vector<uint32_t>{first["a"], first["b"]}));
  auto ad = viewer->NextOp("advertise");
  ASSERT_TRUE(ad);
  std::map<std::string, uint32_t> now;
  for (const json& ch : (*ad)["channels"]) now[ch["topic"]] = ch["id"];
  ASSERT_EQ(now.size(), 2u) << *ad;
  EXPECT_TRUE(now.count("a") && now.count("a #3")) << *ad;
  for (const auto& [topic, id] : now) {
    EXPECT_NE(id, first["a"]);
    EXPECT_NE(id, first["b"]);
  }
  // The old subscription went with its channel.
  feed().Message(1, 1, "{}");
  feed().Flush();
  EXPECT_FALSE(NextMessage(viewer.get(), 300));
  // A newcomer gets the current channels in one advertisement.
  std::map<std::string, uint32_t> late;
  auto newcomer = Viewer(&late);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(late, now);
}

// A viewer takes a second, different advertisement of a topic for a second
// channel of it: a stream that another process now writes is unadvertised
// and advertised anew, never advertised again under its id.
TEST_F(ServerTest, AStreamOfAnotherProducerIsANewChannelThatSaysWhoWritesIt) {
  feed().SetChannels({{1, "a", "A", Schema(), 10, "p"}, {2, "b", "B", Schema(), 11, "q"}});
  std::map<std::string, uint32_t> first;
  auto viewer = Viewer(&first);
  ASSERT_TRUE(viewer);
  feed().SetChannels({{1, "a", "A", Schema(), 12, "p"}, {2, "b", "B", Schema(), 11, "q"}});
  auto gone = viewer->NextOp("unadvertise");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["channelIds"], json::array({first["a"]}));
  auto ad = viewer->NextOp("advertise");
  ASSERT_TRUE(ad);
  ASSERT_EQ((*ad)["channels"].size(), 1u) << *ad;
  const json& a = (*ad)["channels"][0];
  EXPECT_EQ(a["topic"], "a");
  EXPECT_NE(a["id"], first["a"]);
  EXPECT_EQ(a["metadata"], (json{{"pid", "12"}, {"program", "p"}}));
  // A newcomer sees each channel's producer; b kept its id.
  auto newcomer = Client::Open(port(), "foxglove.websocket.v1");
  ASSERT_TRUE(newcomer && newcomer->NextOp("serverInfo"));
  auto all = newcomer->NextOp("advertise");
  ASSERT_TRUE(all);
  std::map<std::string, json> byTopic;
  for (const json& ch : (*all)["channels"]) byTopic[ch["topic"]] = ch;
  EXPECT_EQ(byTopic["a"]["id"], a["id"]);
  EXPECT_EQ(byTopic["b"]["id"], first["b"]);
  EXPECT_EQ(byTopic["b"]["metadata"], (json{{"pid", "11"}, {"program", "q"}}));
}

TEST_F(ServerTest, TimeFollowsTheNewestMessageAndLossesAreToldOncePerInterval) {
  TwoChannels();
  auto viewer = Viewer(nullptr);
  ASSERT_TRUE(viewer);
  feed().Message(1, 5'000'000'000, "{}");
  feed().Message(2, 4'000'000'000, "{}");  // older: time does not go back
  feed().Flush();
  uint64_t seen = 0;
  for (int i = 0; i < 100 && seen != 5'000'000'000; ++i) {
    auto f = viewer->Next(2000);
    ASSERT_TRUE(f);
    if (f->IsTime()) seen = f->Stamp();
  }
  EXPECT_EQ(seen, 5'000'000'000u);

  // Ten loss reports at once come out as one status line, or two should
  // an interval end between them; together they tell all 30.
  for (int i = 1; i <= 10; ++i) feed().Loss(1, 3, 3 * i);
  uint64_t told = 0;
  int lines = 0;
  while (told < 30) {
    auto status = viewer->NextOp("status");
    ASSERT_TRUE(status) << told;
    ++lines;
    EXPECT_EQ((*status)["level"], 1);
    EXPECT_EQ((*status)["id"], "loss:a");
    const std::string text = (*status)["message"];
    ASSERT_EQ(text.rfind("a: ", 0), 0u) << text;
    told += std::stoull(text.substr(3));
  }
  EXPECT_EQ(told, 30u);
  EXPECT_LE(lines, 2);
  EXPECT_FALSE(viewer->NextOp("status", 600));  // nothing more was lost
}

TEST_F(ServerTest, TheSourcesStateIsToldToViewersAndNewcomers) {
  TwoChannels();
  feed().SourceUp("connected to the daemon at x:1");
  auto viewer = Viewer(nullptr);
  ASSERT_TRUE(viewer);
  feed().SourceDown("lost the daemon at x:1: closed by the daemon; reconnecting");
  auto down = viewer->NextOp("status");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["level"], 2);
  EXPECT_EQ((*down)["id"], "source");
  EXPECT_NE((*down)["message"].get<std::string>().find("lost the daemon"), std::string::npos);

  auto newcomer = Viewer(nullptr);
  ASSERT_TRUE(newcomer);
  auto told = newcomer->NextOp("status");
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["message"], (*down)["message"]);

  feed().SourceUp("connected to the daemon at x:1");
  for (Client* c : {viewer.get(), newcomer.get()}) {
    auto up = c->NextOp("status");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["level"], 0);
    EXPECT_EQ((*up)["id"], "source");
  }
}

// A viewer that stops reading loses messages, and is told how many once it
// reads again; a viewer beside it gets every one, in order.
// The most the kernel lets a TCP socket's send buffer grow to.
size_t MaxSendBuffer() {
  size_t low = 0, initial = 0, max = 4 << 20;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    if (std::fscanf(f, "%zu %zu %zu", &low, &initial, &max) != 3) max = 4 << 20;
    std::fclose(f);
  }
  return max;
}

TEST_F(ServerTest, AStalledViewerLosesMessagesAndIsToldWhileTheOthersGetEveryOne) {
  server_.reset();
  StartServer(256 << 10);
  TwoChannels();
  std::map<std::string, uint32_t> channels;
  auto reader = Viewer(&channels);
  auto stalled = Viewer(&channels, 4096);
  ASSERT_TRUE(reader && stalled);
  Subscribe(reader.get(), 1, channels["a"]);
  Subscribe(stalled.get(), 1, channels["a"]);
  for (Client* c : {reader.get(), stalled.get()}) {
    ASSERT_TRUE(c->Send(R"({"op":"unsubscribe","subscriptionIds":[1000]})"));
    ASSERT_TRUE(c->NextOp("status"));
  }
  // The source keeps at most 100 messages (100 kB) ahead of the reader, so
  // the reader's queue never fills however slowly this machine runs. The
  // stalled viewer is sent more than its queue (256 kB) and the largest
  // send buffer the kernel grows a socket to (tcp_wmem's maximum) could
  // hold together, with a megabyte to spare: it must lose some, however the
  // kernel sizes its buffers.
  const int kMessages = static_cast<int>(((256 << 10) + MaxSendBuffer() + (1 << 20)) / 1000);
  const std::string pad(1000, 'p');
  std::atomic<int> got{0};
  std::atomic<bool> failed{false};
  std::thread source([&] {
    for (int i = 0; i < kMessages && !failed; ++i) {
      while (i - got.load() > 100 && !failed) std::this_thread::sleep_for(std::chrono::microseconds(200));
      feed().Message(1, static_cast<uint64_t>(i), "{\"i\":" + std::to_string(i) + ",\"p\":\"" +
                                                       pad + "\"}");
      if (i % 10 == 9) feed().Flush();
    }
    feed().Flush();
  });
  while (got.load() < kMessages) {
    auto m = NextMessage(reader.get());
    if (!m || m->Stamp() != static_cast<uint64_t>(got.load())) {
      failed = true;
      break;
    }
    got.fetch_add(1);
  }
  source.join();
  ASSERT_FALSE(failed) << "the reader missed a message after " << got.load();

  // The stalled one reads now: what it got and what it was told it lost
  // add up to what was sent.
  uint64_t received = 0, told = 0;
  int64_t last = -1;
  uint64_t tail = 0;  // messages in a row without a gap before the last
  // Until a second passes with nothing but Time frames.
  auto quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < quietUntil) {
    auto f = stalled->Next(1000);
    if (!f) break;
    if (f->IsTime()) continue;
    quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (f->IsMessageData()) {
      EXPECT_GT(static_cast<int64_t>(f->Stamp()), last);
      tail = static_cast<int64_t>(f->Stamp()) == last + 1 ? tail + 1 : 1;
      last = static_cast<int64_t>(f->Stamp());
      ++received;
    } else if (f->text) {
      const json j = f->Json();
      if (j.value("op", "") != "status") continue;
      const std::string text = j["message"];
      ASSERT_NE(text.find("dropped for this viewer"), std::string::npos) << text;
      EXPECT_EQ(j["level"], 1);
      told += std::stoull(text);
    }
  }
  EXPECT_GT(told, 0u);
  EXPECT_EQ(received + told, static_cast<uint64_t>(kMessages));
  // What was dropped was the oldest: the newest message of all came, and
  // those that came last are the newest, without a gap.
  EXPECT_EQ(last, kMessages - 1);
  EXPECT_GE(tail, 100u);
}

// What the source hands over beyond the bridge's own bound is dropped at
// once (the source never waits) and told to every viewer.
TEST_F(ServerTest, MessagesBeyondWhatTheBridgeHoldsAreDroppedAndTold) {
  server_.reset();
  StartServer(8 << 20, 300, 1024);
  TwoChannels();
  std::map<std::string, uint32_t> channels;
  auto viewer = Viewer(&channels);
  ASSERT_TRUE(viewer);
  Subscribe(viewer.get(), 1, channels["a"]);
  ASSERT_TRUE(viewer->Send(R"({"op":"unsubscribe","subscriptionIds":[1000]})"));
  ASSERT_TRUE(viewer->NextOp("status"));
  // Each message takes 500 + 8 bytes: two fit in 1024, before one Flush.
  for (uint64_t i = 0; i < 10; ++i) feed().Message(1, i, std::string(500, ' '));
  feed().Flush();
  for (uint64_t i = 0; i < 2; ++i) {
    auto m = NextMessage(viewer.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Stamp(), i);
  }
  auto status = viewer->NextOp("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["id"], "bridge");
  EXPECT_EQ((*status)["message"].get<std::string>().rfind("8 messages dropped in the bridge", 0),
            0u)
      << *status;
  EXPECT_EQ(server_->counters().droppedInBridge.load(), 8u);
}

TEST_F(ServerTest, StopsWithViewersConnectedStalledAndMidHandshake) {
  server_.reset();
  StartServer(8 << 20, 20000);
  TwoChannels();
  std::map<std::string, uint32_t> channels;
  auto stalled = Viewer(&channels, 4096);
  ASSERT_TRUE(stalled);
  Subscribe(stalled.get(), 1, channels["a"]);
  for (int i = 0; i < 500; ++i) feed().Message(1, 1, std::string(2000, ' '));
  feed().Flush();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket half(io);
  half.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(half, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Not a speed check: Stop must not wait for the handshake timeout or
  // the stalled viewer (either would be a hang of seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorl::foxglove
