// The intake of a run, what live runs and replays share: one host session (the decoder with the
// meta stream read) per connection, the sink, the recording and the --count
// limit.
//
// Thread safety: none; one thread drives a session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/recording.h"
#include "host/session.h"
#include "tools/recv/hub_talk.h"
#include "tools/recv/options.h"
#include "tools/recv/sinks.h"

namespace quorl::recv {

class Intake {
 public:
  enum class Result {
    kGo,         // all bytes taken; go on
    kDone,       // --count reached, or the before-packet hook stopped it
    kWireError,  // wireError() says where and what
    kFailed,     // writing the recording failed; failure() says why
  };

  // `recorder` may be null (no --record); both must outlive the session.
  // `notice` gets the status lines the session has to tell (once each).
  Intake(const Options& options, PacketSink* sink, host::RecordingWriter* recorder,
          std::function<void(const std::string&)> notice);

  // Called before each packet that the sink wants (replay pacing). Returning
  // false drops the packet and ends Feed with kDone (the run is stopping).
  void SetBeforePacket(std::function<bool(const host::Packet&)> before) {
    beforePacket_ = std::move(before);
  }

  // A connection begins at `micros` since the Unix epoch: the session starts
  // afresh (its counts go on), and the recording starts a new connection
  // entry.
  Result BeginConnection(const std::string& peer, uint64_t micros);
  // Bytes of the current connection, received at `recvMicros` since the
  // Unix epoch. A replay passes 0: the packets' receive time is then the
  // connection's start plus the robot time since its first packet. Only
  // the bytes up to the packet that reached --count are decoded and
  // recorded.
  Result Feed(const uint8_t* data, size_t size, uint64_t recvMicros = 0);
  // Whether the bytes so far end inside a packet record, whose start is then
  // lost with the connection.
  bool InsideRecord() const { return session_.decoder().inRecord(); }

  // Sends on `client`'s connection what is due to a hub (hub_talk.h).
  void Speak(host::DaemonClient& client, Clock::time_point now) {
    talk_.Speak(client, session_, now);
  }
  const HubTalk& talk() const { return talk_; }
  // --ping's estimate for the summary; empty without --ping.
  std::string ClockSummary() const { return talk_.ClockSummary(session_); }

  // The host session beneath, for the daemon client to attach to.
  host::Session& hostSession() { return session_; }
  const host::DecodeError& wireError() const { return session_.error(); }
  const std::string& failure() const { return failure_; }
  uint64_t shown() const { return shown_; }
  uint64_t connections() const { return connections_; }

 private:
  bool OnPacket(const host::SessionPacket& packet);
  void TellNoMeta();
  void CheckNames();

  const Options& options_;
  PacketSink* sink_;
  host::RecordingWriter* recorder_;
  std::function<void(const std::string&)> notice_;
  std::function<bool(const host::Packet&)> beforePacket_;
  bool stopped_ = false;
  bool toldNoMeta_ = false;
  HubTalk talk_;
  host::Session session_;
  uint64_t shown_ = 0;
  uint64_t connections_ = 0;
  // The receive time of the bytes being fed; for a replay, the connection's
  // start and the robot time of its first packet.
  uint64_t recvMicros_ = 0;
  uint64_t connectionMicros_ = 0;
  bool haveFirstRobot_ = false;
  uint64_t firstRobotUs_ = 0;
  std::vector<bool> missingTold_;  // per name of --text
  // False after a failed recording write, whose message becomes failure().
  bool Kept(const Status& written) {
    if (!written.ok()) failure_ = written.Message();
    return written.ok();
  }

  std::string failure_;
};

}  // namespace quorl::recv
