/*
 * Takes the bytes of each connection through the session to the sink, and to the recorder if there
 * is one. BeginConnection resets what belongs to one connection and must come before its Feed
 * calls; Feed runs the session, whose callbacks reach OnPacket, the catalog check and the hub talk
 * before it returns. Feed's result then tells the caller whether to go on, stop, or report a
 * failure.
 */
#include "tools/recv/intake.h"

#include <cstdio>

namespace quorl::recv {

namespace {

// The callbacks hold sink and talk as plain pointers, so both must outlive the session.
host::Session::Callbacks Hooks(PacketSink* sink,
                               std::function<bool(const host::SessionPacket&)> packet,
                               std::function<void()> noMeta, std::function<void()> catalog,
                               HubTalk* talk) {
  host::Session::Callbacks on;
  on.other = [talk](std::string_view kind, std::string_view record) {
    talk->OnRecord(kind, record);
  };
  on.packet = std::move(packet);
  on.loss = [sink](const host::LossEvent& e) { sink->OnLoss(e); };
  on.noMeta = std::move(noMeta);
  on.catalogChanged = std::move(catalog);
  return on;
}

}  // namespace

Intake::Intake(const Options& options, PacketSink* sink, host::RecordingWriter* recorder,
                 std::function<void(const std::string&)> notice)
    : options_(options),
      sink_(sink),
      recorder_(recorder),
      notice_(std::move(notice)),
      talk_(options,
            [this](const std::string& line) {
              if (notice_) notice_(line);
            },
            [](const std::string& line) { std::fprintf(stderr, "quorl-recv: %s\n", line.c_str()); }),
      session_(Hooks(
                   sink, [this](const host::SessionPacket& p) { return OnPacket(p); },
                   [this] { TellNoMeta(); },
                   [this] {
                     CheckNames();
                     sink_->OnCatalog(session_);
                   },
                   &talk_),
               host::Session::Options{options.maxPacket}) {}

// Once a run, however many connections lack the meta stream.
void Intake::TellNoMeta() {
  if (toldNoMeta_ || !notice_) return;
  toldNoMeta_ = true;
  notice_(
      "the daemon sends no meta stream: streams have no names, times are not placed on UTC and "
      "losses are not counted");
}

// A name of --text that the catalog lacks is told once, so that a run
// waiting for a mistyped name does not wait in silence; told again when the
// name comes and goes again.
void Intake::CheckNames() {
  missingTold_.resize(options_.textNames.size(), false);
  for (size_t i = 0; i < options_.textNames.size(); ++i) {
    const std::string& name = options_.textNames[i];
    const bool known = session_.FindStream(name) != nullptr;
    if (!known && !missingTold_[i] && notice_) {
      notice_("no stream of the daemon is named " + name + " (yet)");
    }
    missingTold_[i] = !known;
  }
}

bool Intake::OnPacket(const host::SessionPacket& packet) {
  // Returning true goes on with the next packet; an unwanted one does not count towards --count.
  if (!sink_->Wants(packet)) return true;
  // The hook can end the run ahead of this packet, which is then neither shown nor counted.
  if (beforePacket_ && !beforePacket_(packet.packet)) {
    stopped_ = true;
    return false;
  }
  uint64_t recv = recvMicros_;
  // Zero means the caller gave no arrival time, so one is derived from the robot's clock. With the
  // connection at 5000000 and a first wanted packet at robot time 200, a packet at 700 gets
  // 5000500. One earlier than the first gets the connection's time, as the unsigned difference
  // would wrap.
  if (recv == 0) {
    if (!haveFirstRobot_) {
      haveFirstRobot_ = true;
      firstRobotUs_ = packet.robotUs;
    }
    const uint64_t since = packet.robotUs >= firstRobotUs_ ? packet.robotUs - firstRobotUs_ : 0;
    recv = connectionMicros_ + since;
  }
  sink_->OnPacket(packet, recv);
  ++shown_;
  if (sink_->Done()) {
    stopped_ = true;
    return false;
  }
  return options_.count == 0 || shown_ < options_.count;
}

Intake::Result Intake::BeginConnection(const std::string& peer, uint64_t micros) {
  session_.Reset();
  talk_.Begin();
  ++connections_;
  connectionMicros_ = micros;
  // Each connection takes a new first packet as its origin; the shown count is left alone, so
  // --count spans connections.
  haveFirstRobot_ = false;
  sink_->OnConnect(peer);
  if (recorder_ == nullptr) return Result::kGo;
  return Kept(recorder_->BeginConnection(micros)) ? Result::kGo : Result::kFailed;
}

Intake::Result Intake::Feed(const uint8_t* data, size_t size, uint64_t recvMicros) {
  // Must be set before the session is fed, because OnPacket reads it during that call.
  recvMicros_ = recvMicros;
  const size_t used = recvMicros != 0
                          ? session_.Feed(data, size, static_cast<int64_t>(recvMicros))
                          : session_.Feed(data, size);
  sink_->Flush();
  // A run that broke the wire format records all it received, so that a
  // replay fails at the same byte.
  const size_t keep = session_.failed() ? size : used;
  sink_->OnBytes(keep);
  // Recorded before the wire error is returned, so the failing bytes are kept; a failed write
  // takes precedence over it.
  if (recorder_ != nullptr && !Kept(recorder_->WriteData(data, keep))) return Result::kFailed;
  if (session_.failed()) return Result::kWireError;
  // Needed besides the used < size test: when the last counted packet ends exactly at the buffer's
  // end, nothing is left over to show that the run is done.
  const bool counted = options_.count != 0 && shown_ >= options_.count;
  return used < size || counted || stopped_ || talk_.finished() ? Result::kDone : Result::kGo;
}

}  // namespace quorl::recv
