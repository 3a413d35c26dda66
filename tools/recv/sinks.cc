#include "tools/recv/sinks.h"

#include <cinttypes>

#include "tools/recv/text_format.h"

namespace quorl::recv {

void JsonlSink::OnPacket(const host::Packet& packet) {
  line_.clear();
  AppendJsonLine(packet, &line_);
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

TextSink::TextSink(std::FILE* out, const std::vector<int>& streams) : out_(out) {
  for (int id : streams) streams_.set(static_cast<size_t>(id));
  prefix_ = streams_.count() > 1;
}

void TextSink::OnPacket(const host::Packet& packet) {
  line_.clear();
  if (prefix_) line_.append(std::to_string(packet.stream)).append(": ");
  size_t size = packet.size;
  if (size > 0 && packet.payload[size - 1] == '\n') --size;
  AppendEscaped(packet.payload, size, &line_);
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

TableSink::TableSink(std::FILE* out, bool live, std::string source, Clock::time_point start)
    : out_(out), live_(live), source_(std::move(source)), start_(start), last_render_(start) {}

void TableSink::OnPacket(const host::Packet& packet) {
  Stream& s = streams_[packet.stream];
  seen_.set(packet.stream);
  ++s.packets;
  s.bytes += packet.size;
  s.last_timestamp = packet.timestamp;
}

void TableSink::OnConnect(const std::string& peer) {
  source_ = peer;
  ++connections_;
}

void TableSink::Tick(Clock::time_point now) {
  if (live_) Render(now, false);
}

// A run that never connected has nothing to sum up.
void TableSink::Finish(Clock::time_point now) {
  if (connections_ > 0) Render(now, true);
}

// Live, the rates cover the time since the previous redraw; in the summary,
// the whole run.
void TableSink::Render(Clock::time_point now, bool summary) {
  const Clock::time_point since = summary ? start_ : last_render_;
  const double seconds = std::chrono::duration<double>(now - since).count();
  const double per = seconds > 0 ? 1.0 / seconds : 0.0;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (live_ && !summary) std::fputs("\x1b[H\x1b[2J", out_);
  std::fprintf(out_, "%s  %s  %.1f s  connections %" PRIu64 "  wire bytes %" PRIu64 "\n",
               summary ? "summary" : "quorl-recv", source_.c_str(), elapsed, connections_,
               wire_bytes_);
  std::fprintf(out_, "%6s %12s %11s %13s %15s\n", "stream", "packets", "packets/s", "bytes/s",
               "last timestamp");
  uint64_t packets = 0, bytes = 0, packets_delta = 0, bytes_delta = 0;
  for (size_t id = 0; id < streams_.size(); ++id) {
    if (!seen_[id]) continue;
    Stream& s = streams_[id];
    const uint64_t dp = summary ? s.packets : s.packets - s.packets_before;
    const uint64_t db = summary ? s.bytes : s.bytes - s.bytes_before;
    std::fprintf(out_, "%6zu %12" PRIu64 " %11.1f %13.1f %15" PRIu32 "\n", id, s.packets,
                 static_cast<double>(dp) * per, static_cast<double>(db) * per, s.last_timestamp);
    packets += s.packets;
    bytes += s.bytes;
    packets_delta += dp;
    bytes_delta += db;
    s.packets_before = s.packets;
    s.bytes_before = s.bytes;
  }
  std::fprintf(out_, "%6s %12" PRIu64 " %11.1f %13.1f\n", "total", packets,
               static_cast<double>(packets_delta) * per, static_cast<double>(bytes_delta) * per);
  last_render_ = now;
}

std::unique_ptr<PacketSink> MakeSink(const Options& options, std::FILE* out, bool out_is_terminal,
                                     Clock::time_point start) {
  switch (options.mode) {
    case Options::Mode::kJsonl:
      return std::make_unique<JsonlSink>(out);
    case Options::Mode::kText:
      return std::make_unique<TextSink>(out, options.text_streams);
    case Options::Mode::kTable:
      break;
  }
  if (options.quiet) return std::make_unique<NullSink>();
  const std::string source =
      options.replay_path.empty() ? PeerName(options) : options.replay_path;
  return std::make_unique<TableSink>(out, out_is_terminal, source, start);
}

}  // namespace quorl::recv
