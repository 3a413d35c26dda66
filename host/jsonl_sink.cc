/*
 * Writes packets and losses to a stdio stream as JSON lines. OnLoss only queues what it is told;
 * the queue is sorted and written by WriteLosses, which the next OnPacket, Flush or Finish calls,
 * so loss lines come out before the packet that follows them. Both paths build their text in the
 * shared line_ buffer and hand it over in one fwrite.
 */
#include "host/jsonl_sink.h"

#include <algorithm>

#include "host/json_text.h"

namespace quorl::host {

namespace {

// A fleet's rows begin with the robot: {"robot":"r1","sender":...}.
void AppendRobotKey(const std::string& robot, std::string* line) {
  if (robot.empty()) return;
  std::string key = "{\"robot\":";
  AppendJsonString(robot, &key);
  key.push_back(',');
  // The key brings its own opening brace in place of the line's: {"sender":1 becomes
  // {"robot":"r1","sender":1. The line must therefore begin with its brace.
  line->replace(0, 1, key);
}

}  // namespace

void AppendJsonLine(const SessionPacket& packet, uint64_t recvMicros, std::string* out) {
  JsonLinePacket line;
  line.sender = packet.packet.sender;
  line.stream = packet.packet.stream;
  line.timestamp = packet.packet.timestamp;
  line.payload = packet.packet.payload;
  line.size = packet.packet.size;
  line.name = packet.name;
  line.robotUs = packet.robotUs;
  line.hasUtc = packet.hasUtc;
  line.utcNs = packet.utcNs;
  line.hasHost = packet.hasHost;
  line.hostUs = packet.hostUs;
  line.recvMicros = recvMicros;
  AppendJsonLineHead(line, out);
  const size_t before = out->size();
  out->append(",\"fields\":");
  // Without fields the line is cut back to where it stood, so no dangling "fields" key stays in
  // it.
  if (!packet.fields.AppendJson(out)) out->resize(before);
  AppendJsonLineEnd(out);
}

void JsonlSink::OnPacket(const SessionPacket& packet, uint64_t recvMicros) {
  WriteLosses();
  line_.clear();
  AppendJsonLine(packet, recvMicros, &line_);
  AppendRobotKey(robot_, &line_);
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

void JsonlSink::OnLoss(const LossEvent& event) {
  if (event.lostSince == 0 && event.decimatedSince == 0) return;
  // Slots past pendingCount_ are left over from earlier batches and used again; the vector grows
  // only when all are taken.
  if (pendingCount_ == pending_.size()) pending_.emplace_back();
  Loss& loss = pending_[pendingCount_++];
  // Copied now, because OnRobot may name another robot before the line is written.
  loss.robot = robot_;
  loss.stream = event.wire;
  loss.name.assign(event.info != nullptr ? std::string_view(event.info->name) : std::string_view());
  loss.lost = event.lostSince;
  loss.total = event.totals != nullptr ? event.totals->lost : event.lost;
  loss.decimated = event.decimatedSince;
  loss.decimatedTotal = event.totals != nullptr ? event.totals->decimated : event.decimated;
}

void JsonlSink::WriteLosses() {
  if (pendingCount_ == 0) return;
  // Stable: two records that name one stream keep their order.
  std::stable_sort(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_),
                   [](const Loss& a, const Loss& b) {
                     return a.robot != b.robot ? a.robot < b.robot : a.stream < b.stream;
                   });
  line_.clear();
  std::string one;
  for (size_t i = 0; i < pendingCount_; ++i) {
    const Loss& loss = pending_[i];
    one.clear();
    AppendJsonLossLine(loss.stream, loss.name, loss.lost, loss.total, &one, loss.decimated,
                       loss.decimatedTotal);
    AppendRobotKey(loss.robot, &one);
    line_.append(one);
  }
  std::fwrite(line_.data(), 1, line_.size(), out_);
  pendingCount_ = 0;
}

}  // namespace quorl::host
