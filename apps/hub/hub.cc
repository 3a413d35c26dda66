#include "apps/hub/hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "host/daemon_client.h"
#include "host/decoder.h"
#include "host/tls_link.h"
#include "apps/hub/backlog.h"
#include "apps/hub/block_writer.h"
#include "apps/hub/budget.h"
#include "apps/hub/client_gate.h"
#include "apps/hub/recorder.h"
#include "apps/hub/request.h"
#include "apps/hub/rate_cap.h"
#include "apps/hub/robot_clock.h"
#include "apps/hub/zstd_writer.h"
#include "platform/linux/link_budget.h"
#include "platform/linux/socket_info.h"
#include "net/meta_format.h"
#include "net/wire_format.h"

namespace quorl::hub {

namespace {

using Clock = std::chrono::steady_clock;
using Wires = std::bitset<256>;

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxPendingErrors = 16;
constexpr size_t kMaxRecorders = 4;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);
// How long a new client's first request is waited for before it is served
// the default (every stream, live from its connection). Clients write their
// requests as soon as they connect, so this is only reached by a client that
// asks nothing.
constexpr auto kFirstRequestGrace = std::chrono::milliseconds(150);

size_t FramedSize(size_t size) { return BlockWriter::FramedSize(size); }

// Whether `host` names this machine over loopback.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct CatalogItem {
  uint8_t wire = 0;
  int64_t id = 0;
  std::string name;
  nlohmann::json entry;  // as the daemon described it
};

struct Client {
  int fd = -1;
  std::unique_ptr<host::TlsLink> tls;  // null: plain TCP
  uint64_t cursor = 0;
  // A new client is sent its hello alone until its first request line came
  // (or it shut its sending side, or kFirstRequestGrace passed), so that the
  // request applies from its first packet on: `since` gives the backlog
  // first, then live, and `streams` the catalog once, marked rightly. Its
  // cursor stays at its connection meanwhile, so nothing is skipped.
  bool awaitingRequest = false;
  Clock::time_point requestDeadline{};
  // Its socket in the hub's epoll set, and the events it is watched for.
  bool watched = false;
  uint32_t events = 0;
  bool catchingUp = false;
  // Entries in [sentLo, sentHi) were passed before a `since` rewound the
  // cursor: those of the streams in `sentMask` are not sent again, markers
  // are not told again. lowest is the lowest position the cursor has held.
  uint64_t sentLo = 0, sentHi = 0, lowest = 0;
  Wires sentMask;
  bool Passed(const Entry& e) const { return e.pos >= sentLo && e.pos < sentHi; }
  bool Resent(const Entry& e) const { return Passed(e) && sentMask[e.wire]; }
  Selection selection;
  Wires mask;   // the wire ids it receives
  // Wires a catalog change deselected (their stream ended, or the daemon
  // went away) while the cursor was behind it: still in `mask` until the
  // cursor reaches that change's place in the backlog, leavingAt, so that
  // the stream's last packets before it are sent or counted (Hub::Recatalog).
  Wires leaving;
  uint64_t leavingAt = 0;
  Wires known;  // the wire ids of the last catalog it was sent
  Wires goneDue;
  bool catalogDue = true, clockDue = true, lossDue = false;
  std::vector<std::string> errors;
  std::vector<std::string> pings;  // to be answered, as the client wrote them
  std::vector<std::string> catalogParts;  // a catalog being sent
  size_t catalogNext = 0;
  std::string line;
  bool closing = false;
  bool readClosed = false;  // the client shut its sending side
  std::vector<std::string> notes;  // whole records to send, as answers

  // A flight recorder's: its file, and the robot time it ends at.
  std::unique_ptr<Recorder> recorder;
  uint64_t fromUs = 0, untilUs = 0;
  bool recordDone = false;

  BlockWriter out;
  // Compression ({"compress": "zstd"}): due, the answer framed and the
  // plain bytes not yet all sent, then on for good.
  bool compressDue = false, compressSwitch = false;
  ZstdWriter zstd;
  // Bytes framed or compressed that wait for the socket.
  bool Waiting() const { return !out.empty() || zstd.pending() != 0; }

  std::array<uint64_t, 256> sent{}, dropped{}, baseWritten{}, baseLost{};
  // Rate caps of its streams request, and the packets they skipped.
  std::array<RateCap, 256> caps{};
  std::array<double, 256> capHz{};
  std::array<uint64_t, 256> decimated{};
  // Its byte budget ({"max_kbps": N}): while the packet at the cursor waits
  // for tokens, the local time (us, the hub's clock) they suffice at; the
  // loop sleeps until then instead of serving the client again.
  Budget budget;
  uint64_t budgetReadyUs = 0;

  // Its link (Hub::SampleLink): the drain rate learned from its
  // socket, and what that allows to wait for it (0: no limit yet).
  LinkBudget link;
  int linkBounded = -1;  // -1 not yet known; 0 on the loopback
  Clock::time_point nextLinkSample{};
  uint32_t notSentLowat = 0;
  size_t linkQueueBytes = 0;
  // A client that asked for no budget of its own ({"max_kbps"}) gets its
  // link's drain rate as its budget, in kbit/s (0: none handed yet).
  bool ownBudget = false;
  uint64_t linkKbps = 0;
};

class Hub {
 public:
  explicit Hub(const HubOptions& o)
      : o_(o),
        backlog_(o.backlogBytes, o.backlogUs),
        decoder_([this](const host::Packet& p) {
          OnPacket(p);
          return true;
        }),
        robotClock_(IsLoopback(o.daemonHost)) {
    backlog_.SetEvictHook([this](const Entry& e) {
      for (auto& c : clients_) {
        if (c->cursor == e.pos) Skip(*c, e);
      }
    });
    std::random_device random;
    boot_ = (static_cast<uint64_t>(random()) << 32) ^ random();
    scratch_.resize(meta::kMaxCatalogPart + 1024);
  }

  int Run();
  bool ok() const { return backlog_.ok(); }

 private:
  // The daemon side.
  void Tell(const std::string& what);
  std::string DaemonName() const {
    return o_.daemonHost + ":" + std::to_string(o_.daemonPort);
  }
  void ConnectDaemon();
  void DaemonLost(const std::string& why);
  void ReadDaemon();
  void OnPacket(const host::Packet& p);
  void OnMeta(const host::Packet& p, uint64_t robotUs);
  void OnCatalogPart(const nlohmann::json& record);
  void CountDaemon(const nlohmann::json& s, bool gone);
  uint64_t Unwrap(uint32_t stamp);

  // The clients' side.
  void Accept();
  std::unique_ptr<Client> NewClient(int fd);
  // Starts or extends a recording; *answer is the trigger record, or the
  // error when it returns false.
  bool Trigger(const Request& r, std::string* answer);
  void ProducerTrigger(const host::Packet& p);
  void EndRecording(Client& c);
  uint64_t RobotNow() const;
  void ReadClient(Client& c);
  void TakeBytes(Client& c, const uint8_t* data, size_t size);
  void Admit(ClientGate::Passed passed);
  void Apply(Client& c, const std::string& line);
  void Remask(Client& c);
  void Recatalog(Client& c);
  void Skip(Client& c, const Entry& e);
  // The cursor reached the catalog change that deselected c.leaving.
  static void Left(Client& c, const Entry& e) {
    if (c.leaving.any() && e.pos >= c.leavingAt) {
      c.mask &= ~c.leaving;
      c.leaving.reset();
    }
  }
  void Bound(Client& c);
  void Fill(Client& c);
  void Flush(Client& c);
  void FlushCompressed(Client& c);
  void Serve(Client& c);
  void SampleLink(Client& c);
  bool HasMore(const Client& c) const;
  // The packet at its cursor waits for its budget's tokens.
  bool BudgetHolds(const Client& c) const {
    return c.budget.on() && c.budgetReadyUs > MicrosOf(now_);
  }
  static uint64_t MicrosOf(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  }
  // On a slow link (Hub::SampleLink) the framed bytes waiting to be sent are
  // held to a quarter of what it drains in 100 ms, as the kernel's are; a
  // record always fits an empty buffer.
  static bool Room(Client& c, size_t bytes) {
    const size_t waiting = c.out.size() + c.zstd.pending();
    if (c.linkQueueBytes != 0 && c.Waiting() && waiting + bytes > c.linkQueueBytes / 4) {
      return false;
    }
    return c.out.Room(bytes);
  }
  void PutRecord(Client& c, uint8_t wire, uint32_t stamp, const uint8_t* payload, size_t size) {
    c.out.PutRecord(wire, stamp, payload, size, sender_);
  }
  static void CloseBlock(Client& c) { c.out.CloseBlock(); }
  bool EmitCatalog(Client& c);
  bool EmitLoss(Client& c);
  bool EmitGone(Client& c, uint8_t wire);
  void Emit(Client& c, size_t size) { PutRecord(c, meta::kStreamId, Stamp(), scratch_.data(), size); }
  meta::StreamCounts CountsOf(const Client& c, uint8_t wire) const;
  uint32_t Stamp() const { return static_cast<uint32_t>(backlog_.latestUs()); }

  HubOptions o_;
  Backlog backlog_;
  host::Decoder decoder_;
  int listen_ = -1;
  int daemon_ = -1;
  Clock::time_point nextConnect_{};
  Clock::duration backoff_ = kFirstBackoff;
  std::string told_;
  bool linkFed_ = false;  // the daemon link has delivered a byte
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<host::TlsContext> tls_;
  std::unique_ptr<ClientGate> gate_;  // with TLS or a token
  uint64_t boot_ = 0, connections_ = 0, catalogSeq_ = 0;
  uint8_t sender_ = 1;
  std::string daemonName_;

  // The robot clock: the latest clock record and the previous packet's time.
  bool hasRobot_ = false;
  uint64_t lastRobotUs_ = 0;
  std::vector<uint8_t> lastClock_;
  bool hasClock_ = false;
  uint64_t clockMonoUs_ = 0;
  int64_t clockUtcNs_ = 0;
  RobotClock robotClock_;     // for pings and trigger windows
  int64_t readAtUs_ = 0;       // the local clock when the daemon's latest bytes came

  // The catalog, and the parts of the one being gathered.
  std::vector<CatalogItem> catalog_;
  int triggerWire_ = -1;  // the wire id of HubOptions::triggerStream, when it is live
  uint64_t catalogPos_ = 0;  // where the latest catalog was installed
  std::array<int64_t, 256> wireId_{};
  uint64_t pendingSeq_ = 0;
  std::map<uint32_t, nlohmann::json> pending_;

  // Daemon counts: this connection's last record, and summed over every
  // connection (so that clients' counts survive a daemon restart).
  struct Counted {
    uint64_t written = 0, lost = 0;
  };
  std::array<Counted, 256> linkBase_{}, total_{};

  // The loop: one epoll set; the daemon link, the listening socket and the
  // signals are told apart by these tags' addresses, a client by its own.
  bool Watch(int fd, uint32_t events, void* tag);
  void Rewatch(Client& c);
  int epoll_ = -1;
  char signal_ = 0, listening_ = 0, daemonLink_ = 0;
  Clock::time_point now_ = Clock::now();  // read once a turn

  std::vector<uint8_t> scratch_;
  uint8_t read_[kReadSize];
};

bool Hub::Watch(int fd, uint32_t events, void* tag) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = tag;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0;
}

// What the client's socket is watched for: its requests until it shut its
// sending side, room while framed bytes wait for it. Changed only when it
// changes, so a turn costs no system call for it.
void Hub::Rewatch(Client& c) {
  const uint32_t want =
      (c.readClosed ? 0u : uint32_t{EPOLLIN}) | (c.Waiting() ? uint32_t{EPOLLOUT} : 0u);
  if (c.watched && want == c.events) return;
  epoll_event e{};
  e.events = want;
  e.data.ptr = &c;
  if (epoll_ctl(epoll_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) == 0) {
    c.watched = true;
    c.events = want;
  } else {
    c.closing = true;  // it could never be read or written again
  }
}

// ---- the daemon side ----

// Each failure is told once while its reason stays the same: a hub waiting
// for its daemon may wait for hours.
void Hub::Tell(const std::string& what) {
  if (what == told_) return;
  told_ = what;
  std::fprintf(stderr, "quorl-hub: %s\n", what.c_str());
}

void Hub::ConnectDaemon() {
  int err = 0;
  std::string resolveError;
  const int fd = host::ConnectToDaemon(o_.daemonHost, o_.daemonPort, std::chrono::seconds(1),
                                       [] { return 50; }, &err, &resolveError);
  if (fd < 0) {
    const std::string why = resolveError.empty() ? std::strerror(err) : resolveError;
    Tell("cannot connect to the daemon at " + DaemonName() + ": " + why + "; trying again");
    nextConnect_ = Clock::now() + backoff_;
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
    return;
  }
  daemon_ = fd;
  // The hub never writes to the daemon, so an ACK for every read would be a
  // packet of its own each time the daemon sends: delayed, the kernel sends
  // one for every two segments as the daemon's bytes arrive instead (the
  // setting lasts, as the connection's traffic is all one way). Only on
  // loopback, where no link's round trip is learned from those ACKs.
  if (IsLoopback(o_.daemonHost)) {
    const int quickAck = 0;
    setsockopt(daemon_, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
  }
  linkFed_ = false;
  decoder_.Reset();
  linkBase_ = {};
  pending_.clear();
  robotClock_.Reset();
}

void Hub::DaemonLost(const std::string& why) {
  close(daemon_);  // which leaves the epoll set
  daemon_ = -1;
  nextConnect_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  if (!linkFed_) {
    // Closed before its first byte: the daemon serves another host.
    Tell("the daemon at " + DaemonName() +
         " closed the connection before its first byte (another host is connected); trying "
         "again");
    return;
  }
  Tell("connection to the daemon at " + DaemonName() + " " + why + "; reconnecting");
  catalog_.clear();
  triggerWire_ = -1;
  for (auto& c : clients_) Recatalog(*c);
  backlog_.Append(EntryKind::kDaemonGone, 0, sender_, Stamp(), backlog_.latestUs(), nullptr, 0);
}

void Hub::ReadDaemon() {
  const ssize_t n = recv(daemon_, read_, sizeof read_, 0);
  readAtUs_ = RobotClock::LocalMicros();
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    DaemonLost(n == 0 ? "closed" : std::string("broke: ") + std::strerror(errno));
    return;
  }
  if (!linkFed_) {
    linkFed_ = true;
    backoff_ = kFirstBackoff;
    Tell("connected to the daemon at " + DaemonName());
  }
  decoder_.Feed(read_, static_cast<size_t>(n));
  if (decoder_.failed()) DaemonLost("broke the wire format: " + decoder_.error().Message());
}

uint64_t Hub::Unwrap(uint32_t stamp) {
  if (!hasRobot_) {
    hasRobot_ = true;
    lastRobotUs_ = stamp;
    return stamp;
  }
  // The value nearest the previous time with the stamp's low 32 bits.
  const uint64_t ref = lastRobotUs_;
  uint64_t v = (ref & ~uint64_t{0xffffffff}) | stamp;
  if (v > ref && v - ref > (uint64_t{1} << 31) && v >= (uint64_t{1} << 32)) {
    v -= uint64_t{1} << 32;
  } else if (v < ref && ref - v > (uint64_t{1} << 31)) {
    v += uint64_t{1} << 32;
  }
  lastRobotUs_ = v;
  return v;
}

void Hub::OnPacket(const host::Packet& p) {
  sender_ = p.sender;
  const uint64_t robotUs = Unwrap(p.timestamp);
  if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) {
    OnMeta(p, robotUs);
    return;
  }
  backlog_.Append(EntryKind::kPacket, p.stream, p.sender, p.timestamp, robotUs, p.payload, p.size);
  if (triggerWire_ >= 0 && p.stream == triggerWire_) ProducerTrigger(p);
  for (auto& c : clients_) Bound(*c);
}

void Hub::CountDaemon(const nlohmann::json& s, bool gone) {
  if (!s.is_object() || !s.contains("wire") || !s["wire"].is_number_unsigned()) return;
  const uint64_t w = s["wire"].get<uint64_t>();
  if (w > 255) return;
  auto get = [&](const char* key) {
    return s.contains(key) && s[key].is_number_unsigned() ? s[key].get<uint64_t>() : 0;
  };
  Counted now{get("written"), get("lost")};
  Counted& base = linkBase_[w];
  // Counts only rise within a stream's life on one connection.
  total_[w].written += now.written >= base.written ? now.written - base.written : now.written;
  total_[w].lost += now.lost >= base.lost ? now.lost - base.lost : now.lost;
  base = gone ? Counted{} : now;
  if (s.contains("id") && s["id"].is_number_integer()) wireId_[w] = s["id"].get<int64_t>();
}

void Hub::OnMeta(const host::Packet& p, uint64_t robotUs) {
  const auto* text = reinterpret_cast<const char*>(p.payload) + meta::kMagicSize;
  const auto record =
      nlohmann::json::parse(text, text + (p.size - meta::kMagicSize), nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("kind") ||
      !record["kind"].is_string()) {
    return;
  }
  const std::string& kind = record["kind"].get_ref<const std::string&>();
  if (kind == "hello") {
    if (record.contains("daemon") && record["daemon"].is_string()) {
      daemonName_ = record["daemon"].get<std::string>().substr(0, 200);
    }
  } else if (kind == "clock") {
    if (record.contains("mono_us") && record["mono_us"].is_number_unsigned()) {
      lastRobotUs_ = record["mono_us"].get<uint64_t>();
      hasRobot_ = true;
      if (record.contains("utc_ns") && record["utc_ns"].is_number_integer()) {
        hasClock_ = true;
        clockMonoUs_ = lastRobotUs_;
        clockUtcNs_ = record["utc_ns"].get<int64_t>();
        robotClock_.OnRecord(clockMonoUs_, clockUtcNs_, readAtUs_);
      }
    }
    lastClock_.assign(p.payload, p.payload + p.size);
    // The record's own time is exact where its packet's stamp may lag.
    backlog_.Append(EntryKind::kClock, meta::kStreamId, p.sender, p.timestamp,
                    hasClock_ ? clockMonoUs_ : robotUs, p.payload, p.size);
  } else if (kind == "catalog") {
    OnCatalogPart(record);
  } else if (kind == "loss") {
    if (record.contains("streams") && record["streams"].is_array()) {
      for (const auto& s : record["streams"]) CountDaemon(s, false);
    }
    backlog_.Append(EntryKind::kLoss, 0, p.sender, p.timestamp, robotUs, nullptr, 0);
  } else if (kind == "gone") {
    CountDaemon(record, true);
    if (record.contains("wire") && record["wire"].is_number_unsigned() &&
        record["wire"].get<uint64_t>() <= 255) {
      const auto w = static_cast<uint8_t>(record["wire"].get<uint64_t>());
      backlog_.Append(EntryKind::kGone, w, p.sender, p.timestamp, robotUs, &w, 1);
    }
  }
  for (auto& c : clients_) Bound(*c);
}

void Hub::OnCatalogPart(const nlohmann::json& r) {
  auto number = [&](const char* key, uint64_t* v) {
    if (!r.contains(key) || !r[key].is_number_unsigned()) return false;
    *v = r[key].get<uint64_t>();
    return true;
  };
  uint64_t seq = 0, part = 0, parts = 0;
  if (!number("seq", &seq) || !number("part", &part) || !number("parts", &parts) || parts == 0 ||
      parts > 4096 || part >= parts || !r.contains("streams") || !r["streams"].is_array()) {
    return;
  }
  if (seq != pendingSeq_) pending_.clear();
  pendingSeq_ = seq;
  pending_[static_cast<uint32_t>(part)] = r["streams"];
  if (pending_.size() != parts || pending_.rbegin()->first != parts - 1) return;
  std::vector<CatalogItem> next;
  Wires seen;
  for (auto& [index, streams] : pending_) {
    for (auto& s : streams) {
      if (!s.is_object() || !s.contains("wire") || !s["wire"].is_number_unsigned() ||
          s["wire"].get<uint64_t>() > 255) {
        continue;
      }
      CatalogItem item;
      item.wire = static_cast<uint8_t>(s["wire"].get<uint64_t>());
      if (seen[item.wire]) continue;
      seen[item.wire] = true;
      if (s.contains("id") && s["id"].is_number_integer()) item.id = s["id"].get<int64_t>();
      if (s.contains("name") && s["name"].is_string()) item.name = s["name"].get<std::string>();
      s.erase("selected");
      item.entry = std::move(s);
      wireId_[item.wire] = item.id;
      next.push_back(std::move(item));
    }
  }
  pending_.clear();
  catalog_ = std::move(next);
  const int before = triggerWire_;
  triggerWire_ = -1;
  for (const CatalogItem& item : catalog_) {
    if (!o_.triggerStream.empty() && item.name == o_.triggerStream) triggerWire_ = item.wire;
  }
  // A producer's first packets may come before the catalog that names its
  // stream: those since the previous catalog are triggers too.
  if (triggerWire_ >= 0 && triggerWire_ != before) {
    Entry e;
    for (uint64_t pos = std::max(catalogPos_, backlog_.tail()); backlog_.At(pos, &e); pos = e.next) {
      if (e.kind != EntryKind::kPacket || e.wire != triggerWire_) continue;
      host::Packet p;
      p.stream = e.wire;
      p.size = e.size;
      p.payload = e.payload;
      ProducerTrigger(p);
    }
  }
  catalogPos_ = backlog_.head();
  for (auto& c : clients_) Recatalog(*c);
  backlog_.Append(EntryKind::kCatalog, 0, sender_, Stamp(), backlog_.latestUs(), nullptr, 0);
}

// ---- the clients' side ----

void Hub::Accept() {
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients_.size() + (gate_ ? gate_->size() : 0) >= o_.maxClients) {
      close(fd);
      continue;
    }
    // The kernel's share of a client's queue stays small, so that the
    // hub's own bound is the one that counts.
    const int sendBuffer = 128 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // Blocks go out as they are framed, as the daemon sends them: a partial
    // block at the end of a turn must not wait for the client's ACK.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (gate_) {
      gate_->Add(fd);  // a client once it passed
      continue;
    }
    auto c = NewClient(fd);
    c->awaitingRequest = true;
    c->requestDeadline = now_ + kFirstRequestGrace;
    clients_.push_back(std::move(c));
  }
}

void Hub::Admit(ClientGate::Passed passed) {
  auto c = NewClient(passed.fd);
  c->tls = std::move(passed.tls);
  // Its grace for a first request begins once it passed the gate.
  c->awaitingRequest = true;
  c->requestDeadline = now_ + kFirstRequestGrace;
  Client& client = *c;
  clients_.push_back(std::move(c));
  TakeBytes(client, reinterpret_cast<const uint8_t*>(passed.rest.data()), passed.rest.size());
  // What the link decrypted past the gate's reads, poll would not tell.
  if (client.tls && client.tls->Buffered() && !client.closing) ReadClient(client);
}

std::unique_ptr<Client> Hub::NewClient(int fd) {
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->cursor = c->sentLo = c->sentHi = c->lowest = backlog_.head();
  for (int w = 0; w < 256; ++w) {
    c->baseWritten[w] = total_[w].written;
    c->baseLost[w] = total_[w].lost;
  }
  Remask(*c);
  meta::Hello hello{daemonName_.empty() ? std::string_view("none yet") : daemonName_, boot_,
                    ++connections_, o_.name};
  const size_t n = meta::EncodeHello(hello, scratch_.data(), scratch_.size());
  if (n != 0) Emit(*c, n);
  return c;
}

uint64_t Hub::RobotNow() const {
  if (!robotClock_.known()) return backlog_.latestUs();
  return robotClock_.MonoAt(RobotClock::LocalMicros());
}

bool Hub::Trigger(const Request& r, std::string* answer) {
  const uint64_t now = RobotNow();
  const uint64_t from = now > r.preUs ? now - r.preUs : 0, until = now + r.postUs;
  Client* active = nullptr;
  size_t recorders = 0;
  for (auto& x : clients_) {
    if (!x->recorder || x->recordDone) continue;
    ++recorders;
    if (x->untilUs >= from) active = x.get();
  }
  std::string path;
  uint64_t fileFrom = from, fileUntil = until;
  if (active != nullptr) {
    active->untilUs = std::max(active->untilUs, until);  // one file for overlapping windows
    path = active->recorder->path();
    fileFrom = active->fromUs;
    fileUntil = active->untilUs;
  } else if (recorders >= kMaxRecorders) {
    *answer = "trigger: " + std::to_string(kMaxRecorders) + " files are being recorded";
    return false;
  } else {
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    path = o_.recordDir + "/" + r.trigger + "-" + stamp + ".mcap";
    for (int i = 2; access(path.c_str(), F_OK) == 0 || access((path + ".part").c_str(), F_OK) == 0;
         ++i) {
      path = o_.recordDir + "/" + r.trigger + "-" + stamp + "-" + std::to_string(i) + ".mcap";
    }
    std::string error;
    auto recorder = Recorder::Open(path, &error);
    if (!recorder) {
      *answer = "trigger: " + error;
      return false;
    }
    auto rc = NewClient(-1);
    rc->recorder = std::move(recorder);
    rc->fromUs = from;
    rc->untilUs = until;
    rc->cursor = rc->lowest = rc->sentLo = rc->sentHi = backlog_.Seek(from);
    clients_.push_back(std::move(rc));
  }
  nlohmann::json note = {{"kind", "trigger"}, {"trigger", r.trigger}, {"file", path},
                         {"from_us", fileFrom}, {"until_us", fileUntil}};
  *answer = "QRM1" + note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

// A packet of the trigger stream: a trigger request (a JSON object with
// trigger, pre and post), or a name (a line end left out); else "producer".
void Hub::ProducerTrigger(const host::Packet& p) {
  if (o_.recordDir.empty()) return;
  Request r;
  std::string text(reinterpret_cast<const char*>(p.payload), std::min<size_t>(p.size, kMaxLine));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string error;
  const bool request = !text.empty() && text[0] == '{';
  const std::string line =
      request ? text
              : nlohmann::json{{"trigger", text}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
  if (!ParseRequest(line, &r, &error) || !r.hasTrigger) {
    r = Request{};
    r.hasTrigger = true;
    r.trigger = "producer";
  }
  std::string answer;
  if (!Trigger(r, &answer)) Tell("flight recorder: " + answer);
}

void Hub::EndRecording(Client& c) {
  CloseBlock(c);
  Flush(c);
  std::string error;
  if (!c.recorder->Finish(&error)) {
    Tell("flight recorder: " + c.recorder->path() + ": " + error);
  }
  EnforceCap(o_.recordDir, o_.recordCapBytes, c.recorder->path());
  c.closing = true;
}

void Hub::Remask(Client& c) {
  const Wires before = c.mask;
  c.mask.reset();
  if (c.selection.all) {
    c.mask.set();
    for (RateCap& cap : c.caps) cap.Set(0);
    c.capHz.fill(0);
    for (int w = 0; w < 256; ++w) {
      c.budget.SetPriority(static_cast<uint8_t>(w), 0);
      c.budget.SetMaxAge(static_cast<uint8_t>(w), Budget::kDefaultMaxAgeUs);
    }
    return;
  }
  std::array<double, 256> hz{};
  for (const CatalogItem& item : catalog_) {
    if (c.selection.Selects(item.name, item.id)) {
      c.mask[item.wire] = true;
      hz[item.wire] = c.selection.MaxHz(item.name, item.id);
      c.budget.SetPriority(item.wire, c.selection.Priority(item.name, item.id));
      const uint64_t age = c.selection.MaxAgeUs(item.name, item.id);
      c.budget.SetMaxAge(item.wire, age != 0 ? age : Budget::kDefaultMaxAgeUs);
    }
  }
  // A cap starts afresh only when it is set or changed: a catalog that
  // merely grew keeps the streams' periods running. A stream deselected
  // keeps its cap, for the packets it may still have ahead of the cursor
  // (Client::leaving).
  for (size_t w = 0; w < hz.size(); ++w) {
    if (before[w] && !c.mask[w]) continue;
    if (c.capHz[w] != hz[w] || (c.mask[w] && !before[w])) c.caps[w].Set(hz[w]);
    c.capHz[w] = hz[w];
  }
}

// The catalog changed, and its marker is appended next, at the backlog's
// head. A stream it selects now is sent from the cursor on (its first
// packets may come just before the catalog that lists it); one it no longer
// selects stays selected until the cursor reaches the marker, since a
// client behind still has that stream's last packets ahead of it.
void Hub::Recatalog(Client& c) {
  const Wires before = c.mask;
  Remask(c);
  c.leaving = (c.leaving | (before & ~c.mask)) & ~c.mask;
  if (c.leaving.none()) return;
  if (c.cursor == backlog_.head()) {
    c.leaving.reset();
    return;
  }
  c.leavingAt = backlog_.head();
  c.mask |= c.leaving;
}

void Hub::ReadClient(Client& c) {
  uint8_t buf[4096];
  // Decrypted bytes left in a TLS link are not seen by epoll: read them too.
  do {
    const ssize_t n = c.tls ? c.tls->Read(buf, sizeof buf) : recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
      // It sent all it will (printf ... | nc): it is served on.
      c.readClosed = true;
      c.awaitingRequest = false;
      return;
    }
    if (n < 0) {
      c.closing = true;
      return;
    }
    TakeBytes(c, buf, static_cast<size_t>(n));
  } while (c.tls && c.tls->Buffered() && !c.closing);
}

void Hub::TakeBytes(Client& c, const uint8_t* buf, size_t n) {
  if (n == 0) return;
  for (size_t i = 0; i < n && !c.closing; ++i) {
    const uint8_t b = buf[i];
    if (b == '\n') {
      if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
      if (!c.line.empty()) Apply(c, c.line);
      c.line.clear();
    } else if ((b < 0x20 && b != '\t' && b != '\r') || c.line.size() >= kMaxLine) {
      c.closing = true;  // not text, or no line end in sight: a flood
    } else {
      c.line.push_back(static_cast<char>(b));
    }
  }
  // Served once what came ends at a line's end: requests written together
  // all apply before the first packet.
  if (c.awaitingRequest && c.line.empty() && buf[n - 1] == '\n') c.awaitingRequest = false;
}

void Hub::Apply(Client& c, const std::string& line) {
  Request r;
  std::string error;
  if (!ParseRequest(line, &r, &error)) {
    // A client that sends bad requests faster than it reads the answers is
    // flooding.
    if (c.errors.size() >= kMaxPendingErrors) c.closing = true;
    c.errors.push_back(std::move(error));
    return;
  }
  if (r.hasSince && c.cursor < c.sentHi) {
    // Its packets are not yet told apart from the ones a second rewind
    // would send again.
    c.errors.push_back("since: the backlog of an earlier since is still being sent");
    return;
  }
  if (r.hasTrigger) {
    if (o_.recordDir.empty()) {
      c.errors.push_back("trigger: this hub records no files (it was started without --record-dir)");
      return;
    }
    std::string answer;
    if (!Trigger(r, &answer)) {
      c.errors.push_back(std::move(answer));
      return;
    }
    if (c.notes.size() >= kMaxPendingErrors) c.closing = true;  // asks faster than it reads
    c.notes.push_back(std::move(answer));
  }
  if (r.compress && !c.zstd.started() && !c.compressSwitch) c.compressDue = true;
  if (r.hasMaxKbps) {
    c.ownBudget = true;
    c.budget.Set(r.maxKbps);
    c.budgetReadyUs = 0;
  }
  if (r.hasPing) {
    if (c.pings.size() >= kMaxPendingErrors) c.closing = true;  // asks faster than it reads
    c.pings.push_back(std::move(r.ping));
  }
  const Wires before = c.mask;
  if (r.hasStreams) {
    c.selection = std::move(r.streams);
    Remask(c);
    c.mask |= c.leaving;  // their last packets are still ahead of the cursor
    c.catalogDue = true;
  }
  if (r.hasSince) {
    const uint64_t latest = backlog_.latestUs();
    const uint64_t from =
        r.sinceIsAge ? (latest > r.sinceUs ? latest - r.sinceUs : 0) : r.sinceUs;
    const uint64_t pos = backlog_.Seek(from);
    if (pos < c.cursor) {
      c.sentMask |= before;
      c.sentLo = c.lowest;
      c.sentHi = c.cursor;
      c.cursor = c.lowest = std::min(c.lowest, pos);
      c.catchingUp = true;
    }
  }
}

meta::StreamCounts Hub::CountsOf(const Client& c, uint8_t w) const {
  meta::StreamCounts s;
  s.wire = w;
  s.id = wireId_[w];
  s.written = total_[w].written - c.baseWritten[w];
  s.lost = total_[w].lost - c.baseLost[w];
  s.sent = c.sent[w];
  s.hub = true;
  s.dropped = c.dropped[w];
  s.decimated = c.decimated[w];
  return s;
}

// Steps the cursor past `e` without sending it, counting what that costs.
void Hub::Skip(Client& c, const Entry& e) {
  switch (e.kind) {
    case EntryKind::kPacket:
      if (c.mask[e.wire] && !c.Resent(e)) {
        ++c.dropped[e.wire];
        c.lossDue = true;
      }
      break;
    case EntryKind::kCatalog:
      Left(c, e);
      c.catalogDue = true;
      break;
    // The latest clock record stands in for a skipped one, so that the
    // client's stamps stay placed on the robot's clock.
    case EntryKind::kClock: c.clockDue = true; break;
    case EntryKind::kLoss: c.lossDue = true; break;
    case EntryKind::kGone:
      if (!c.Passed(e)) c.goneDue[e.wire] = true;
      break;
    case EntryKind::kDaemonGone:
      Left(c, e);
      if (!c.Passed(e)) c.goneDue |= c.known;
      c.catalogDue = true;
      break;
    default: break;
  }
  c.cursor = e.next;
}

// A live client more than its queue behind loses the oldest of it.
void Hub::Bound(Client& c) {
  if (c.recorder) return;  // fed at its file's pace; only eviction costs it
  const uint64_t head = backlog_.head();
  // On a slow link, no more than it drains in about 100 ms: older packets
  // would only arrive stale.
  const size_t limit = c.linkQueueBytes != 0 ? std::min(o_.clientQueueBytes, c.linkQueueBytes)
                                             : o_.clientQueueBytes;
  if (c.catchingUp) {
    if (head - c.cursor > limit) return;
    c.catchingUp = false;
  }
  Entry e;
  while (head - c.cursor > limit && backlog_.At(c.cursor, &e)) Skip(c, e);
}

// Builds the client's catalog when it is due, then sends its parts as room
// allows; true once every part went out.
bool Hub::EmitCatalog(Client& c) {
  if (c.catalogParts.empty()) {
    c.catalogDue = false;
    // Entries as the daemon wrote them, with "selected"; parts cut as the
    // daemon cuts them.
    std::vector<std::string> entries;
    entries.reserve(catalog_.size());
    for (const CatalogItem& item : catalog_) {
      nlohmann::json e = item.entry;
      e["selected"] = static_cast<bool>(c.mask[item.wire]);
      entries.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    constexpr size_t kOverhead = 128;  // the record's other fields
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t begin = 0; begin < entries.size() || parts.empty();) {
      size_t end = begin, bytes = kOverhead;
      while (end < entries.size() &&
             (end == begin || bytes + entries[end].size() + 1 <= meta::kMaxCatalogPart)) {
        bytes += entries[end++].size() + 1;
      }
      parts.emplace_back(begin, end);
      begin = end;
    }
    const uint64_t seq = ++catalogSeq_;
    for (size_t p = 0; p < parts.size(); ++p) {
      std::string text = "QRM1{\"kind\":\"catalog\",\"seq\":" + std::to_string(seq) +
                         ",\"part\":" + std::to_string(p) +
                         ",\"parts\":" + std::to_string(parts.size()) + ",\"streams\":[";
      for (size_t i = parts[p].first; i < parts[p].second; ++i) {
        if (i != parts[p].first) text += ',';
        text += entries[i];
      }
      text += "]}";
      c.catalogParts.push_back(std::move(text));
    }
    c.catalogNext = 0;
    c.known.reset();
    for (const CatalogItem& item : catalog_) c.known[item.wire] = true;
  }
  while (c.catalogNext < c.catalogParts.size()) {
    const std::string& text = c.catalogParts[c.catalogNext];
    if (!Room(c, FramedSize(text.size()))) return false;
    PutRecord(c, meta::kStreamId, Stamp(), reinterpret_cast<const uint8_t*>(text.data()),
              text.size());
    ++c.catalogNext;
  }
  c.catalogParts.clear();
  return true;
}

bool Hub::EmitLoss(Client& c) {
  meta::StreamCounts counts[256];
  size_t n = 0;
  for (int w = 0; w < 256; ++w) {
    if ((c.mask[w] && c.known[w]) || c.sent[w] != 0 || c.dropped[w] != 0 ||
        c.decimated[w] != 0) {
      counts[n++] = CountsOf(c, static_cast<uint8_t>(w));
    }
  }
  if (n == 0) return true;
  const size_t size = meta::EncodeLoss(counts, n, scratch_.data(), scratch_.size());
  if (size == 0) return true;
  if (!Room(c, FramedSize(size))) return false;
  Emit(c, size);
  return true;
}

bool Hub::EmitGone(Client& c, uint8_t w) {
  if (!c.known[w] && c.sent[w] == 0 && c.dropped[w] == 0 && c.decimated[w] == 0) return true;
  const size_t size = meta::EncodeGone(CountsOf(c, w), scratch_.data(), scratch_.size());
  if (size != 0) {
    if (!Room(c, FramedSize(size))) return false;
    Emit(c, size);
  }
  c.known[w] = false;
  c.sent[w] = c.dropped[w] = c.decimated[w] = 0;
  c.baseWritten[w] = total_[w].written;
  c.baseLost[w] = total_[w].lost;
  return true;
}

void Hub::Fill(Client& c) {
  // The plain bytes end with the block of the compress record: nothing is
  // framed after it until they all went out and the compressor is on.
  if (c.compressSwitch) return;
  if (c.awaitingRequest) return CloseBlock(c);  // its hello goes out alone
  // The budget's held packets of the ranks before `rank`, in rank order, as
  // its tokens allow: false when the block has no room for the next one.
  const auto sendHeld = [&](int rank) {
    Budget::Held h;
    for (;;) {
      const Budget::Due due = c.budget.NextHeld(rank, backlog_.latestUs(), MicrosOf(now_), &h);
      if (due == Budget::Due::kNone) return true;
      const bool send = due == Budget::Due::kSend && c.mask[h.wire];
      if (send) {
        if (!Room(c, FramedSize(h.size))) return false;
        PutRecord(c, h.wire, h.stamp, h.payload, h.size);
        ++c.sent[h.wire];
      } else {
        ++c.dropped[h.wire];  // told in the next loss record
      }
      c.budget.Release(h.wire, send);
    }
  };
  while (!c.closing && !(c.recorder && (c.recordDone || c.recorder->Busy()))) {
    if (c.compressDue) {
      static constexpr std::string_view kAnswer = R"(QRM1{"kind":"compress","compress":"zstd"})";
      if (!Room(c, FramedSize(kAnswer.size()))) break;
      PutRecord(c, meta::kStreamId, Stamp(), reinterpret_cast<const uint8_t*>(kAnswer.data()),
                kAnswer.size());
      CloseBlock(c);
      c.compressDue = false;
      c.compressSwitch = true;
      return;
    }
    if (!c.notes.empty()) {
      const std::string& text = c.notes.front();
      if (!Room(c, FramedSize(text.size()))) break;
      PutRecord(c, meta::kStreamId, Stamp(), reinterpret_cast<const uint8_t*>(text.data()),
                text.size());
      c.notes.erase(c.notes.begin());
      continue;
    }
    if (!c.errors.empty()) {
      nlohmann::json r = {{"kind", "error"}, {"error", c.errors.front()}};
      const std::string text =
          "QRM1" + r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (!Room(c, FramedSize(text.size()))) break;
      PutRecord(c, meta::kStreamId, Stamp(), reinterpret_cast<const uint8_t*>(text.data()),
                text.size());
      c.errors.erase(c.errors.begin());
      continue;
    }
    if (!c.pings.empty()) {
      std::string text;
      if (!robotClock_.known()) {
        text = R"(QRM1{"kind":"error","error":"ping: the daemon has sent no clock record yet"})";
      } else {
        // The daemon's clock now, as its clock records place it.
        const int64_t now = RobotClock::LocalMicros();
        text = "QRM1{\"kind\":\"pong\",\"ping\":" + c.pings.front() +
               ",\"mono_us\":" + std::to_string(robotClock_.MonoAt(now)) +
               ",\"utc_ns\":" + std::to_string(robotClock_.UtcNsAt(now)) + "}";
      }
      if (!Room(c, FramedSize(text.size()))) break;
      PutRecord(c, meta::kStreamId, Stamp(), reinterpret_cast<const uint8_t*>(text.data()),
                text.size());
      c.pings.erase(c.pings.begin());
      continue;
    }
    if (c.goneDue.any()) {
      size_t w = 0;
      while (!c.goneDue[w]) ++w;
      // Its held packet came before the stream ended.
      if (c.budget.Discard(static_cast<uint8_t>(w))) ++c.dropped[w];
      if (!EmitGone(c, static_cast<uint8_t>(w))) break;
      c.goneDue[w] = false;
      continue;
    }
    if (c.catalogDue || !c.catalogParts.empty()) {
      if (!EmitCatalog(c)) break;
      continue;
    }
    if (c.clockDue) {
      if (!lastClock_.empty()) {
        if (!Room(c, FramedSize(lastClock_.size()))) break;
        PutRecord(c, meta::kStreamId, Stamp(), lastClock_.data(), lastClock_.size());
      }
      c.clockDue = false;
      continue;
    }
    if (c.lossDue) {
      if (!EmitLoss(c)) break;
      c.lossDue = false;
      continue;
    }
    Entry e;
    if (!backlog_.At(c.cursor, &e)) break;  // at head
    if (c.recorder && e.kind != EntryKind::kPad && e.keyUs > c.untilUs) {
      c.recordDone = true;  // the window is whole
      break;
    }
    switch (e.kind) {
      case EntryKind::kPacket:
        if (!c.mask[e.wire] || c.Resent(e)) break;
        if (!Room(c, FramedSize(e.size))) return CloseBlock(c);
        // The held packets of the streams ranked before this one go first,
        // and the room is looked at again after them: they take of it too.
        if (c.budget.holding() &&
            (!sendHeld(c.budget.Rank(e.wire)) || !Room(c, FramedSize(e.size)))) {
          return CloseBlock(c);
        }
        if (c.caps[e.wire].capped()) {
          // After the room: a packet that waits for room must not be taken
          // twice. By the packet's own robot time: the backlog's key is the
          // running maximum over every stream, ahead of this one's by as much
          // as the daemon's streams are skewed in its batches.
          if (!c.caps[e.wire].Take(e.robotUs)) {
            ++c.decimated[e.wire];  // told in the next loss record
            break;
          }
        }
        // A newer packet of its own stream replaces the one it holds.
        if (c.budget.holding() && c.budget.Discard(e.wire)) ++c.dropped[e.wire];
        if (c.budget.on()) {
          // Its age behind the newest packet, by robot time.
          const uint64_t latest = backlog_.latestUs();
          const uint64_t age = latest > e.robotUs ? latest - e.robotUs : 0;
          const size_t bytes = FramedSize(e.size);
          const uint64_t nowUs = MicrosOf(now_);
          switch (c.budget.Decide(e.wire, bytes, age, nowUs)) {
            case Budget::Verdict::kSend: break;
            case Budget::Verdict::kDrop:
              ++c.dropped[e.wire];  // told in the next loss record
              c.cursor = e.next;
              continue;
            case Budget::Verdict::kHold:
              if (!c.budget.Hold(e.wire, e.stamp, e.robotUs, e.payload, e.size, bytes)) {
                ++c.dropped[e.wire];
              }
              c.cursor = e.next;
              continue;
            case Budget::Verdict::kWait:
              c.budgetReadyUs = std::max(c.budget.ReadyAt(bytes), nowUs + 1);
              return CloseBlock(c);
          }
        }
        PutRecord(c, e.wire, e.stamp, e.payload, e.size);
        ++c.sent[e.wire];
        break;
      case EntryKind::kClock:
        if (!Room(c, FramedSize(e.size))) return CloseBlock(c);
        PutRecord(c, meta::kStreamId, e.stamp, e.payload, e.size);
        break;
      default:
        // A marker sets what is due; one already passed before a rewind only
        // steps the cursor (a catalog again is harmless).
        if (!c.Passed(e) || e.kind == EntryKind::kCatalog || e.kind == EntryKind::kPad) {
          Skip(c, e);
        } else {
          Left(c, e);
          c.cursor = e.next;
        }
        continue;
    }
    c.cursor = e.next;
  }
  // At the head (or stopped): the held packets go as the tokens allow; the
  // loop wakes when they cover the next one.
  if (c.budget.holding() && sendHeld(Budget::kAllRanks) && c.budget.holding()) {
    c.budgetReadyUs = std::max(c.budget.HeldReadyAt(), MicrosOf(now_) + 1);
  }
  CloseBlock(c);
}

bool Hub::HasMore(const Client& c) const {
  if (c.awaitingRequest) return false;
  return c.cursor != backlog_.head() || c.compressDue || !c.errors.empty() || !c.pings.empty() ||
         !c.notes.empty() || c.goneDue.any() || c.catalogDue ||
         !c.catalogParts.empty() || c.clockDue || c.lossDue || c.budget.holding();
}

// Frames and sends until the socket is full or nothing is left, up to a
// share of 16 MiB per turn so that one client catching up does not keep the
// others waiting.
void Hub::Serve(Client& c) {
  for (int round = 0; round < 64 && !c.closing; ++round) {
    Fill(c);
    Flush(c);
    if (c.Waiting() || !HasMore(c) || (c.recorder && c.recorder->Busy()) || BudgetHolds(c)) {
      break;
    }
  }
  SampleLink(c);
  if (!c.recorder || c.closing) return;
  // The window ends by the robot clock even when no packet comes after it.
  if (c.cursor == backlog_.head() && RobotNow() > c.untilUs) c.recordDone = true;
  if (c.recordDone) EndRecording(c);
}

// Every 50 ms: what the client's socket says of its link. Bytes wait for it
// when the socket holds unsent bytes or refused some (they stay in `out`);
// once the link's drain rate is known, the socket keeps at most half of
// 100 ms of it unsent (TCP_NOTSENT_LOWAT) and the client's queue in the
// backlog at most 100 ms of it (Bound), so that a slow client skips to
// recent packets, counted as dropped, instead of receiving seconds-old ones;
// its connection runs BBR where the kernel offers it.
// A fast client, one in its first slow start and one that reads slowly are
// left alone (link_budget.h).
void Hub::SampleLink(Client& c) {
  const auto now = now_;
  if (c.recorder || c.fd < 0 || c.closing || now < c.nextLinkSample) return;
  c.nextLinkSample = now + std::chrono::milliseconds(50);
  if (c.linkBounded < 0) {
    c.linkBounded = LoopbackPeer(c.fd) ? 0 : 1;
    // Not to fill the link's own queue either (socket_info.h).
    if (c.linkBounded == 1) PreferPacedCongestionControl(c.fd);
  }
  if (c.linkBounded == 0) return;  // a local program: no link to bound
  TcpProgress p;
  if (!ReadTcpProgress(c.fd, &p)) return;
  const bool waiting = p.notsent != 0 || c.Waiting();
  const uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  c.link.Sample(nanos, p.acked, p.receiverLimitedMicros, waiting && !p.initialSlowStart);
  const uint64_t budget = c.link.Bytes();
  if (budget == 0) return;
  const uint32_t lowat =
      static_cast<uint32_t>(std::clamp<uint64_t>(budget / 2, 4096, uint64_t{UINT32_MAX}));
  const uint32_t old = c.notSentLowat;
  if (old == 0 || lowat > old + old / 8 || lowat < old - old / 8) {
    if (SetNotSentLowat(c.fd, lowat) == 0) c.notSentLowat = lowat;
  }
  // At least a few large packets, so that one 16 kB frame does not push
  // out the small packets beside it.
  c.linkQueueBytes = static_cast<size_t>(std::max<uint64_t>(budget, 64 * 1024));
  // The budget then decides what the link carries: the small streams
  // first, the stale packets dropped, rather than the order they came in.
  // It counts the streams' records, and the link carries the blocks'
  // headers and the meta stream beside them, so the link stays the
  // narrower and its rate is still learned, rising as well as falling.
  // Handed again only when it moved by an eighth: Set refills the bucket.
  const uint64_t kbps = c.link.Rate() * 8 / 1000;
  const uint64_t had = c.linkKbps;
  if (!c.ownBudget && kbps != 0 && (had == 0 || kbps > had + had / 8 || kbps < had - had / 8)) {
    c.linkKbps = kbps;
    c.budget.Set(kbps);
  }
}

void Hub::Flush(Client& c) {
  if (c.recorder) {
    c.recorder->Feed(c.out.data(), c.out.size());
    c.out.Consumed(c.out.size());
    return;
  }
  if (c.zstd.started()) return FlushCompressed(c);
  while (!c.out.empty() && !c.closing) {
    // Fill closed the last block: whole blocks go out.
    const ssize_t n = c.tls ? c.tls->Write(c.out.data(), c.out.size())
                            : send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.closing = true;
      return;
    }
    c.out.Consumed(static_cast<size_t>(n));
  }
  if (c.compressSwitch && c.out.empty() && !c.closing) {
    // The compress record went out as the last plain byte.
    std::string error;
    if (!c.zstd.Start(&error)) {
      Tell("a client's compression: " + error);
      c.closing = true;
      return;
    }
    c.compressSwitch = false;
  }
}

// Whole blocks are compressed and flushed in one batch once the previous
// batch's bytes all went out, so a client can always decompress what it has.
void Hub::FlushCompressed(Client& c) {
  while (!c.closing) {
    if (c.zstd.pending() == 0) {
      if (c.out.size() == 0) return;
      std::string error;
      const size_t took = c.zstd.Compress(c.out.data(), c.out.size(), &error);
      if (took == 0) {
        Tell("a client's compression: " + error);
        c.closing = true;
        return;
      }
      c.out.Consumed(took);
      continue;
    }
    const ssize_t n = c.tls ? c.tls->Write(c.zstd.data(), c.zstd.pending())
                            : send(c.fd, c.zstd.data(), c.zstd.pending(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.closing = true;
      return;
    }
    c.zstd.Consumed(static_cast<size_t>(n));
  }
}

// ---- the loop ----

int Listen(const HubOptions& o, uint16_t* bound) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, o.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, o.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "quorl-hub: --bind %s is not a numeric IPv4 or IPv6 address\n",
                 o.bind.c_str());
    return -1;
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "quorl-hub: cannot listen on %s port %u: %s\n", o.bind.c_str(), o.port,
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  *bound = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

int Hub::Run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (!o_.tlsCert.empty()) {
    std::string error;
    tls_ = host::TlsContext::Server(o_.tlsCert, o_.tlsKey, o_.clientCa, &error);
    if (!tls_) {
      std::fprintf(stderr, "quorl-hub: TLS: %s\n", error.c_str());
      return 1;
    }
  }
  if (tls_ || !o_.token.empty()) {
    gate_ = std::make_unique<ClientGate>(tls_.get(), o_.token,
                                         std::chrono::milliseconds(o_.admitMs));
  }
  uint16_t port = 0;
  listen_ = Listen(o_, &port);
  if (sfd < 0 || listen_ < 0) {
    if (sfd < 0) std::fprintf(stderr, "quorl-hub: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  const bool v6 = o_.bind.find(':') != std::string::npos;
  std::printf("quorl-hub: listening on %s%s%s:%u\n", v6 ? "[" : "", o_.bind.c_str(),
              v6 ? "]" : "", port);
  std::fflush(stdout);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || !Watch(sfd, EPOLLIN, &signal_) || !Watch(listen_, EPOLLIN, &listening_)) {
    std::fprintf(stderr, "quorl-hub: epoll: %s\n", std::strerror(errno));
    return 1;
  }
  epoll_event events[64];
  std::vector<pollfd> gateFds;
  for (;;) {
    if (daemon_ < 0 && Clock::now() >= nextConnect_) {
      ConnectDaemon();
      if (daemon_ >= 0 && !Watch(daemon_, EPOLLIN, &daemonLink_)) DaemonLost("cannot be watched");
    }
    // -1 while nothing is due at a time: the loop then sleeps until an
    // event, with no timer armed and cancelled on every wake.
    int wait = -1;
    const auto due = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    for (auto& c : clients_) {
      if (c->awaitingRequest) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(c->requestDeadline - now_).count();
        due(static_cast<int>(std::max<int64_t>(left, 0)));
      } else if (c->recorder) {
        due(20);  // its writer drains, its window ends
      } else if (BudgetHolds(*c)) {
        // Its budget's tokens suffice then; nothing else it has is due
        // before a request or a packet wakes the loop anyway.
        const uint64_t left = c->budgetReadyUs - MicrosOf(now_);
        const uint64_t ms = std::min<uint64_t>((left + 999) / 1000, 1000);
        due(static_cast<int>(ms));
      } else if (!c->Waiting() && HasMore(*c)) {
        due(0);  // Serve stopped at its share
      }
      if (c->fd >= 0) Rewatch(*c);
    }
    if (daemon_ < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextConnect_ -
                                                                               Clock::now());
      due(static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000)));
    }
    if (const int ms = gate_ ? gate_->WaitMs() : -1; ms >= 0) due(ms);
    int n = 0;
    if (gate_ && gate_->size() > 0) {
      // Connections at the gate are polled beside the epoll set (only while
      // some wait: handshakes are rare), then the set is read at once.
      gateFds.clear();
      gateFds.push_back({epoll_, POLLIN, 0});
      gate_->AddPollFds(&gateFds);
      if (poll(gateFds.data(), gateFds.size(), wait) < 0 && errno != EINTR) {
        std::fprintf(stderr, "quorl-hub: poll: %s\n", std::strerror(errno));
        return 1;
      }
      n = epoll_wait(epoll_, events, 64, 0);
    } else {
      n = epoll_wait(epoll_, events, 64, wait);
    }
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "quorl-hub: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    now_ = Clock::now();
    bool stop = false, accept = false, daemonReady = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &signal_) stop = true;
      if (tag == &listening_) accept = true;
      if (tag == &daemonLink_) daemonReady = true;
    }
    if (stop) break;
    if (daemonReady && daemon_ >= 0) ReadDaemon();
    // Clients are read after the daemon, each turn's packets first.
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &signal_ || tag == &listening_ || tag == &daemonLink_) continue;
      Client& c = *static_cast<Client*>(tag);
      const uint32_t e = events[i].events;
      if ((e & (EPOLLHUP | EPOLLERR)) && c.readClosed) c.closing = true;
      if (!c.readClosed && (e & (EPOLLIN | EPOLLHUP | EPOLLERR))) ReadClient(c);
    }
    if (accept) Accept();
    if (gate_) gate_->Process([this](ClientGate::Passed p) { Admit(std::move(p)); });
    for (auto& c : clients_) {
      if (c->awaitingRequest && now_ >= c->requestDeadline) c->awaitingRequest = false;
      Serve(*c);
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client>& c) {
      if (!c->closing) return false;
      if (c->fd >= 0) close(c->fd);  // which leaves the epoll set
      return true;
    });
  }
  // Recordings end with what has come, whole and indexed.
  for (auto& c : clients_) {
    if (c->recorder && !c->closing) {
      Serve(*c);
      if (!c->closing) EndRecording(*c);
    }
    if (c->fd >= 0) close(c->fd);
  }
  clients_.clear();
  gate_.reset();
  if (daemon_ >= 0) close(daemon_);
  close(listen_);
  close(sfd);
  if (epoll_ >= 0) close(epoll_);
  return 0;
}

}  // namespace

int RunHub(const HubOptions& options) {
  auto hub = std::make_unique<Hub>(options);
  if (!hub->ok()) {
    std::fprintf(stderr, "quorl-hub: cannot allocate a backlog of %zu MiB; choose less with "
                 "--backlog-mib\n", options.backlogBytes >> 20);
    return 1;
  }
  return hub->Run();
}

}  // namespace quorl::hub
