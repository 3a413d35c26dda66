#include "producer/bus_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "bus/bus_client.h"
#include "bus/protocol.h"
#include "bus/socket_io.h"
#include "producer/clock.h"
#include "quorl/producer.h"

namespace quorl::producer {

BusLink::~BusLink() { Close(); }

void BusLink::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int BusLink::State() const {
  switch (step_) {
    case Step::kRegistered:
      return QUORL_PUBLISHED;
    case Step::kRefused:
      return QUORL_REFUSED;
    default:
      return QUORL_PENDING;
  }
}

int BusLink::Publish(const std::string& path, int timeoutMs, std::string* error) {
  if (published_ && path == path_ && step_ == Step::kRegistered) return QUORL_PUBLISHED;
  Close();
  published_ = true;
  path_ = path;
  step_ = Step::kConnect;
  const uint64_t now = MonotonicMicros();
  nextService_ = now + kServiceMicros;
  if (Attempt(now)) {
    bus::Reply reply;
    int passed = -1;
    switch (bus::Receive(fd_, timeoutMs, &reply, &passed, &error_)) {
      case bus::ReceiveResult::kReply:
        if (passed >= 0) close(passed);
        Answer(reply.status, reply.text);
        break;
      case bus::ReceiveResult::kNothing:
        error_ = "no answer from the daemon at " + (path.empty() ? bus::DefaultPath() : path) +
                 " yet; still waiting";
        break;
      case bus::ReceiveResult::kClosed:
      case bus::ReceiveResult::kBad:
        Close();
        step_ = Step::kConnect;
        break;
    }
  }
  if (error != nullptr) *error = error_;
  return State();
}

bool BusLink::Attempt(uint64_t nowMicros) {
  fd_ = bus::Connect(path_, &error_);
  if (fd_ < 0) return false;
  // The descriptions go first: the daemon keeps them until the
  // registration and files them with it, so it knows the names before the
  // pump can take a packet of the region, and a host never sees a
  // described stream's first packets unnamed. Their answers come after the
  // registration's. A new connection (perhaps to a restarted daemon) knows
  // nothing of them.
  for (Description& d : descriptions_) d.sent = false;
  SendDescriptionsNow();
  bus::Request request;
  request.kind = bus::kRegister;
  request.type = type_;
  if (!bus::Send(fd_, request, regionFd_, &error_)) {
    Close();
    return false;
  }
  step_ = Step::kAwaitReply;
  sentAt_ = nowMicros;
  return true;
}

void BusLink::Answer(int32_t status, const char* text) {
  if (status == bus::kBusOk) {
    step_ = Step::kRegistered;
    error_.clear();
    if (!wakes_) SetWakes(false);
    // Those that did not fit beside the registration, or came since.
    SendDescriptions();
    return;
  }
  // A refusal is about the region itself (its seals, size, type) or the
  // daemon's limits, which do not change by asking again.
  step_ = Step::kRefused;
  error_ = std::string("the daemon refused the region: ") + text;
  Close();
}

void BusLink::Advance(uint64_t nowMicros) {
  nextService_ = nowMicros + kServiceMicros;
  bus::Reply reply;
  int passed = -1;
  switch (step_) {
    case Step::kConnect:
      Attempt(nowMicros);
      return;
    case Step::kAwaitReply:
      switch (bus::Receive(fd_, 0, &reply, &passed, &error_)) {
        case bus::ReceiveResult::kReply:
          if (passed >= 0) close(passed);
          if (reply.kind == bus::kRegister) Answer(reply.status, reply.text);
          return;
        case bus::ReceiveResult::kNothing:
          if (nowMicros - sentAt_ < kReplyPatienceMicros) return;
          error_ = "the daemon did not answer the registration";
          break;
        case bus::ReceiveResult::kClosed:
        case bus::ReceiveResult::kBad:
          break;
      }
      Close();
      step_ = Step::kConnect;
      return;
    case Step::kRegistered: {
      if (DrainReplies()) {
        SendDescriptions();
        return;
      }
      // The daemon went away: register again with the next one, at once if
      // it is already there.
      Close();
      step_ = Step::kConnect;
      error_ = "the daemon hung up; registering again";
      Attempt(nowMicros);
      return;
    }
    case Step::kRefused:
      return;
  }
}

bool BusLink::DrainReplies() {
  // Bounded: a daemon cannot keep the producer here.
  for (int n = 0; n < 64; ++n) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) return false;
    bus::Reply reply;
    int passed = -1;
    if (bus::Receive(fd_, 0, &reply, &passed, &error_) != bus::ReceiveResult::kReply) return false;
    if (passed >= 0) close(passed);
    // Answers to descriptions; the only other ones are to duplicates.
    if (reply.kind == bus::kDescribe && reply.status != bus::kBusOk) {
      error_ = std::string("the daemon refused a description: ") + reply.text;
    }
  }
  return true;
}

void BusLink::SetDescription(int32_t streamId, std::vector<uint8_t> message) {
  bool found = false;
  for (Description& d : descriptions_) {
    if (d.streamId != streamId) continue;
    d.message = std::move(message);
    d.sent = false;
    found = true;
    break;
  }
  if (!found) descriptions_.push_back({streamId, std::move(message), false});
  SendDescriptions();
}

void BusLink::SendDescriptions() {
  if (step_ != Step::kRegistered) return;
  SendDescriptionsNow();
}

void BusLink::SendDescriptionsNow() {
  for (Description& d : descriptions_) {
    if (d.sent) continue;
    if (bus::SendMessage(fd_, d.message.data(), d.message.size(), -1) !=
        static_cast<ssize_t>(d.message.size())) {
      // Full (the rest go at the next Service) or broken (seen there too).
      nextService_ = 0;
      return;
    }
    d.sent = true;
  }
}

void BusLink::Wake() {
  if (step_ != Step::kRegistered) return;
  bus::Request request;
  request.kind = bus::kWake;
  std::string ignored;
  // EAGAIN (the daemon is busy) drops the wake-up: it runs soon anyway.
  // Anything else is a broken link; look at it now rather than in 200 ms.
  if (!bus::Send(fd_, request, -1, &ignored) && errno != EAGAIN) nextService_ = 0;
}

void BusLink::SetWakes(bool on) {
  wakes_ = on;
  if (step_ != Step::kRegistered) return;
  bus::Request request;
  request.kind = bus::kWakes;
  request.type = on ? 1 : 0;
  std::string ignored;
  // Lost only with a broken link; the next registration says it again.
  if (!bus::Send(fd_, request, -1, &ignored) && errno != EAGAIN) nextService_ = 0;
}

}  // namespace quorl::producer
