/*
 * Takes one run's received bytes through the decoder to the sink and, when there is one, the
 * recorder. Feed hands bytes to the decoder, whose callback OnPacket filters, shows and counts
 * packets. BeginConnection comes before a connection's bytes, since it resets the decoder.
 */
#include "tools/recv/session.h"

namespace quorl::recv {

Session::Session(const Options& options, PacketSink* sink, host::RecordingWriter* recorder)
    : options_(options),
      sink_(sink),
      recorder_(recorder),
      decoder_([this](const host::Packet& p) { return OnPacket(p); }, options.max_packet) {}

bool Session::OnPacket(const host::Packet& packet) {
  // Packets the sink does not want are left out of the count: with a count of 3, the third shown
  // packet returns false.
  if (!sink_->Wants(packet)) return true;
  if (before_packet_ && !before_packet_(packet)) {
    stopped_ = true;
    return false;
  }
  sink_->OnPacket(packet);
  ++shown_;
  return options_.count == 0 || shown_ < options_.count;
}

Session::Result Session::BeginConnection(const std::string& peer, uint64_t micros) {
  decoder_.Reset();
  ++connections_;
  sink_->OnConnect(peer);
  if (recorder_ != nullptr && !recorder_->BeginConnection(micros, &failure_)) return Result::kFailed;
  return Result::kGo;
}

Session::Result Session::Feed(const uint8_t* data, size_t size) {
  const size_t used = decoder_.Feed(data, size);
  // A run that broke the wire format records all it received, so that a
  // replay fails at the same byte.
  const size_t keep = decoder_.failed() ? size : used;
  sink_->OnBytes(keep);
  // Written before the wire error is returned, so the recording already holds the failing bytes.
  if (recorder_ != nullptr && !recorder_->WriteData(data, keep, &failure_)) return Result::kFailed;
  if (decoder_.failed()) return Result::kWireError;
  const bool counted = options_.count != 0 && shown_ >= options_.count;
  return used < size || counted || stopped_ ? Result::kDone : Result::kGo;
}

}  // namespace quorl::recv
