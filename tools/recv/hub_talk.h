// What quorl-recv says to quorl-hub on its connection: --ping's pings and
// --trigger's request. The daemon itself reads nothing from its host, so
// nothing is sent before a hello record says the peer is a hub.
//
//   --ping      {"ping": T}, T this host's wall clock in microseconds, once
//               the hub's hello came and then once a second; the session
//               layer turns the pongs into the robot clock's offset
//               (host/clock_offset.h), which places packets on the host's
//               clock ("t_host") and is summed up at the end.
//   --trigger   {"trigger": NAME, "pre": ..., "post": ...} once a run; the
//               hub's answer (its file, or why not) is told, and the run
//               ends with it unless --count or --duration bounds the run.
//
// Thread safety: none; it belongs to the run's one session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/daemon_client.h"
#include "host/session.h"
#include "tools/recv/options.h"
#include "tools/recv/sinks.h"

namespace quorl::recv {

class HubTalk {
 public:
  // `notice` gets status lines, `error` error lines.
  HubTalk(const Options& options, std::function<void(const std::string&)> notice,
          std::function<void(const std::string&)> error);

  // A new connection begins.
  void Begin();
  // Sends on `client`'s connection what is due, now that `session` has
  // read what came.
  void Speak(host::DaemonClient& client, const host::Session& session, Clock::time_point now);
  // A meta record the session does not read itself.
  void OnRecord(std::string_view kind, std::string_view record);

  // The run is over: --trigger was answered (or refused by a daemon) and
  // nothing else bounds the run.
  bool finished() const { return finished_; }
  // The exit status the talk asks for: 0, or that of a refused trigger.
  int status() const { return status_; }
  // The offset estimate for the summary; empty without --ping.
  std::string ClockSummary(const host::Session& session) const;

 private:
  void Answered(int status);

  const Options& options_;
  std::function<void(const std::string&)> notice_, error_;
  bool triggerSent_ = false, answered_ = false, toldDaemon_ = false;
  bool finished_ = false;
  int status_ = 0;
  Clock::time_point nextPing_{};
  std::string lastError_;
};

}  // namespace quorl::recv
