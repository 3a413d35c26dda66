/*
 * Carries on the small conversation with a hub: Speak sends the trigger request and the pings, and
 * OnRecord takes in the hub's answers. Speak does nothing until the session has a hello, and sends
 * only if that hello came through a hub. An answer, or a daemon in the hub's place, goes through
 * Answered, which sets the exit status and may end the run.
 */
#include "tools/recv/hub_talk.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/daemon_client.h"

namespace quorl::recv {

namespace {
constexpr auto kPingEvery = std::chrono::seconds(1);
}  // namespace

// Only a reference to the options is kept, so they must outlive this object.
HubTalk::HubTalk(const Options& options, std::function<void(const std::string&)> notice,
                 std::function<void(const std::string&)> error)
    : options_(options), notice_(std::move(notice)), error_(std::move(error)) {}

void HubTalk::Begin() {
  // The clock's epoch is always past, so the first ping is due at once. The trigger flags are left
  // alone because they hold for the whole run, not for one connection.
  nextPing_ = Clock::time_point{};
  lastError_.clear();
}

void HubTalk::Answered(int status) {
  answered_ = true;
  status_ = status;
  // With a count or duration set, the run goes on to that bound after the answer.
  finished_ = options_.count == 0 && options_.duration == 0;
}

// A request is one short line, queued whole on the client's connection, or
// left for the next turn while the hub reads nothing.
void HubTalk::Speak(host::DaemonClient& client, const host::Session& session,
                    Clock::time_point now) {
  if ((!options_.ping && options_.trigger.empty()) || session.hello().daemon.empty()) return;
  if (!session.viaHub()) {
    if (toldDaemon_) return;
    toldDaemon_ = true;
    if (!options_.trigger.empty()) {
      error_("--trigger needs quorl-hub: " + PeerName(options_) +
             " is the daemon itself, which reads nothing its hosts send");
      Answered(kExitUsage);
    } else {
      notice_("--ping: " + PeerName(options_) +
              " is the daemon itself, which answers no pings (quorl-hub does); times stay on "
              "the robot's clock");
    }
    return;
  }
  if (!options_.trigger.empty() && !triggerSent_) {
    nlohmann::json request = {{"trigger", options_.trigger}};
    if (!options_.triggerPre.empty()) request["pre"] = options_.triggerPre;
    if (!options_.triggerPost.empty()) request["post"] = options_.triggerPost;
    // A failed Send leaves the flag false, so the next Speak tries again.
    triggerSent_ = client.Send(request.dump() + "\n");
  }
  if (options_.ping && now >= nextPing_) {
    // The next ping is timed from now, and only after a successful Send, so a delay never causes a
    // burst of catch-up pings.
    if (client.Send("{\"ping\": " + std::to_string(host::WallMicros()) + "}\n")) {
      nextPing_ = now + kPingEvery;
    }
  }
}

void HubTalk::OnRecord(std::string_view kind, std::string_view record) {
  if (kind != "trigger" && kind != "error") return;
  // With exceptions turned off, malformed text yields a discarded value, which the object test
  // then rejects.
  const auto r = nlohmann::json::parse(record, nullptr, false);
  if (!r.is_object()) return;
  const auto text = [&](const char* key) {
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (kind == "trigger") {
    // Ignores trigger records that come before this run's request was sent or after its answer.
    if (answered_ || !triggerSent_) return;
    const auto number = [&](const char* key) {
      const auto it = r.find(key);
      return it != r.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t{0};
    };
    notice_("trigger " + text("trigger") + ": the hub records " + text("file") +
            " (robot time " + std::to_string(number("from_us")) + " to " +
            std::to_string(number("until_us")) + " us)");
    Answered(kExitDone);
    return;
  }
  const std::string error = text("error");
  // A prefix test: only an error starting with "trigger:" counts as a refusal, so a refused ping
  // cannot end the run.
  if (triggerSent_ && !answered_ && error.rfind("trigger:", 0) == 0) {
    error_("the hub refused the trigger: " + error);
    Answered(kExitIo);
    return;
  }
  // Told once while it stays the same (a ping before the daemon's first
  // clock record is refused each second).
  if (error != lastError_) notice_("the hub: " + error);
  lastError_ = error;
}

std::string HubTalk::ClockSummary(const host::Session& session) const {
  if (!options_.ping) return "";
  const host::ClockOffset& offset = session.clockOffset();
  const host::ClockOffset::Estimate e = offset.At(static_cast<int64_t>(host::WallMicros()));
  if (!e.valid) return "clock    no estimate: no pong came";
  char line[200];
  // The sign is robot minus host: +500 means the robot's clock is 500 µs ahead.
  std::snprintf(line, sizeof line,
                "clock    robot - host %+.0f us, uncertainty %.0f us, drift %+.2f ppm, "
                "from %zu s of pings",
                e.offsetUs, e.uncertaintyUs, e.driftPpm, offset.size());
  return line;
}

}  // namespace quorl::recv
