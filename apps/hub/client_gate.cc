/*
 * Holds accepted sockets until they have finished a TLS handshake, sent a valid token line, or
 * both, depending on how the gate was set up. Add records a connection with one deadline covering
 * both stages. AddPollFds and WaitMs then tell the caller's poll what to wait for, and Process
 * advances every waiting connection through Step, whatever poll reported, so deadlines are
 * enforced too. A connection leaves either through the pass callback, which takes over its
 * descriptor, or through Refuse, which closes it and feeds the counters that Tell reports.
 */
#include "apps/hub/client_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/hub/request.h"

namespace quorl::hub {

namespace {

std::string PeerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "a client";
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  port = ntohs(a->sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace

ClientGate::ClientGate(const host::TlsContext* tls, std::string token,
                       std::chrono::milliseconds window)
    : tls_(tls), token_(std::move(token)), window_(window) {}

ClientGate::~ClientGate() {
  for (Waiting& w : waiting_) {
    w.tls.reset();
    close(w.fd);
  }
}

void ClientGate::Add(int fd) {
  Waiting w;
  w.fd = fd;
  w.until = Clock::now() + window_;
  // Taken now because a refusal names the peer after its descriptor is closed.
  w.peer = PeerOf(fd);
  if (tls_ != nullptr) {
    std::string error;
    w.tls = host::TlsLink::Accept(*tls_, fd, &error);
    if (!w.tls) {
      Refuse(w, error);
      Tell(Clock::now());
      return;
    }
  }
  waiting_.push_back(std::move(w));
}

void ClientGate::AddPollFds(std::vector<pollfd>* fds) const {
  for (const Waiting& w : waiting_) {
    fds->push_back({w.fd, static_cast<short>(w.wantsWrite ? POLLOUT : POLLIN), 0});
  }
}

// The callback runs while waiting_ is being erased from, so it must not call Add on this gate.
void ClientGate::Process(const std::function<void(Passed)>& pass) {
  std::erase_if(waiting_, [&](Waiting& w) { return Step(w, pass); });
  Tell(Clock::now());
}

bool ClientGate::Step(Waiting& w, const std::function<void(Passed)>& pass) {
  if (w.tls && !w.tls->established()) {
    const host::TlsLink::Step step = w.tls->Handshake();
    if (step == host::TlsLink::Step::kFailed) {
      Refuse(w, "TLS handshake: " + w.tls->error());
      return true;
    }
    w.wantsWrite = step == host::TlsLink::Step::kWantWrite;
    if (step != host::TlsLink::Step::kDone) {
      // The deadline is looked at only when the socket has nothing more to give, so a handshake
      // that completes late still goes on.
      if (Clock::now() < w.until) return false;
      Refuse(w, "no TLS handshake within " + std::to_string(window_.count()) + " ms");
      return true;
    }
    w.wantsWrite = false;
  }
  if (!token_.empty()) {
    // The first line, and nothing beyond the bytes it needs: a line longer
    // than any request is not a token.
    char buf[512];
    size_t end = std::string::npos;
    // Reading goes on until a line end or an empty socket, since bytes already decrypted inside
    // the TLS link would not wake poll.
    while (end == std::string::npos) {
      // Room is at least 1: a line over kMaxLine without an end was refused below. A zero-length
      // read would return 0 and look like a close.
      const size_t room = std::min(sizeof buf, kMaxLine + 1 - w.line.size());
      const ssize_t n = w.tls ? w.tls->Read(buf, room) : recv(w.fd, buf, room, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Clock::now() < w.until) return false;
        Refuse(w, w.line.empty() ? "no token within " + std::to_string(window_.count()) + " ms"
                                 : "no whole token line within " +
                                       std::to_string(window_.count()) + " ms");
        return true;
      }
      if (n <= 0) {
        Refuse(w, n == 0 ? "closed before its token" : "broke before its token");
        return true;
      }
      const size_t before = w.line.size();
      w.line.append(buf, static_cast<size_t>(n));
      // Earlier bytes held no line end, so the search starts at the new ones.
      end = w.line.find('\n', before);
      if (end == std::string::npos && w.line.size() > kMaxLine) {
        Refuse(w, "a first line longer than any token line");
        return true;
      }
    }
    // With exceptions off, malformed JSON gives a discarded value, which fails the is_object test.
    // A '\r' before the line end is JSON whitespace and does no harm.
    const auto r = nlohmann::json::parse(w.line.begin(), w.line.begin() + static_cast<long>(end),
                                         nullptr, false);
    const auto it = r.is_object() ? r.find("token") : r.end();
    if (!r.is_object() || it == r.end() || !it->is_string()) {
      Refuse(w, "no token in its first line");
      return true;
    }
    if (!host::SecretEquals(it->get_ref<const std::string&>(), token_)) {
      Refuse(w, "a wrong token");
      return true;
    }
    w.line.erase(0, end + 1);
  }
  Passed p;
  p.fd = w.fd;
  p.tls = std::move(w.tls);
  p.rest = std::move(w.line);
  w.fd = -1;
  pass(std::move(p));
  return true;
}

void ClientGate::Refuse(Waiting& w, const std::string& why) {
  // The link goes before the descriptor it works on is closed.
  w.tls.reset();
  close(w.fd);
  w.fd = -1;
  ++refused_;
  ++refusedTotal_;
  latest_ = w.peer + ": " + why;
}

void ClientGate::Tell(Clock::time_point now) {
  // nextTell_ starts at the clock's epoch, so the first refusal is told at once. Two more within
  // the next second are told together as 2.
  if (refused_ == 0 || now < nextTell_) return;
  std::fprintf(stderr, "quorl-hub: refused %llu client%s since the last such line (the latest, %s)\n",
               static_cast<unsigned long long>(refused_), refused_ == 1 ? "" : "s",
               latest_.c_str());
  refused_ = 0;
  nextTell_ = now + std::chrono::seconds(1);
}

int ClientGate::WaitMs() const {
  const auto now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (const Waiting& w : waiting_) next = std::min(next, w.until);
  if (refused_ != 0) next = std::min(next, nextTell_);
  if (next == Clock::time_point::max()) return -1;
  // The cast truncates, so 1 is added to avoid waking just before the deadline and spinning: 0.4
  // ms left gives 1, while 3 ms overdue gives -2, clamped to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
}

}  // namespace quorl::hub
