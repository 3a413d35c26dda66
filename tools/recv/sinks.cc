/*
 * Writes packets and losses to one FILE as JSON lines, text lines or a table. JSON losses wait in
 * a buffer until the next packet, flush or finish, while text lines go out at once. The table only
 * adds to per-stream counters, which the live redraw and the final summary print. OnRobot selects
 * the robot that later packets and losses belong to, so it has to come before them. OnConnect has
 * to come before a connection's packets: it cuts the time statistics off from the previous
 * connection, and without it the table prints no summary.
 */
#include "tools/recv/sinks.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "tools/recv/text_format.h"

namespace quorl::recv {

namespace {

constexpr uint64_t kWindowUs = 1'000'000;

std::string_view NameOf(const host::LossEvent& event) {
  return event.info != nullptr ? std::string_view(event.info->name) : std::string_view();
}

}  // namespace

// A fleet's rows begin with the robot: {"robot":"r1","sender":...}.
static void AppendRobotKey(const std::string& robot, std::string* line) {
  // The key takes the place of the line's opening brace: {"sender":3} becomes
  // {"robot":"r1","sender":3}. The line must therefore start with a brace and hold at least one
  // member, since the key ends in a comma.
  if (robot.empty()) return;
  std::string key = "{\"robot\":";
  AppendJsonString(robot, &key);
  key.push_back(',');
  line->replace(0, 1, key);
}

void JsonlSink::OnPacket(const host::SessionPacket& packet, uint64_t recv_micros) {
  WriteLosses();
  line_.clear();
  AppendJsonLine(packet, recv_micros, &line_);
  AppendRobotKey(robot_, &line_);
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

void JsonlSink::OnLoss(const host::LossEvent& event) {
  if (event.lostSince == 0) return;
  // Entries past pending_count_ are left from earlier batches and are reused with their string
  // buffers; the vector grows only when all are taken. Each field is set again below, so nothing
  // of an old loss shows through.
  if (pending_count_ == pending_.size()) pending_.emplace_back();
  Loss& loss = pending_[pending_count_++];
  loss.robot = robot_;
  loss.stream = event.wire;
  loss.name.assign(NameOf(event));
  loss.lost = event.lostSince;
  loss.total = event.totals != nullptr ? event.totals->lost : event.lost;
}

void JsonlSink::WriteLosses() {
  if (pending_count_ == 0) return;
  // Stable: two records that name one stream keep their order.
  std::stable_sort(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_),
                   [](const Loss& a, const Loss& b) {
                     // Robots compare as strings, so r10 comes before r2.
                     return a.robot != b.robot ? a.robot < b.robot : a.stream < b.stream;
                   });
  line_.clear();
  std::string one;
  for (size_t i = 0; i < pending_count_; ++i) {
    const Loss& loss = pending_[i];
    one.clear();
    AppendLossLine(loss.stream, loss.name, loss.lost, loss.total, &one);
    AppendRobotKey(loss.robot, &one);
    line_.append(one);
  }
  std::fwrite(line_.data(), 1, line_.size(), out_);
  // Only the count goes back to zero; the entries stay for OnLoss to fill again.
  pending_count_ = 0;
}

TextSink::TextSink(std::FILE* out, const std::vector<int>& streams,
                   const std::vector<std::string>& names)
    : out_(out), names_(names) {
  // Ids must be 0 to 255. Outside that range, bitset::set throws std::out_of_range, also for a
  // negative id, which the cast makes huge.
  for (int id : streams) streams_.set(static_cast<size_t>(id));
  // A repeated id sets the same bit and counts once, so ids 5 and 5 give no prefix, while id 5 and
  // one name make two and do.
  prefix_ = streams_.count() + names_.size() > 1;
}

bool TextSink::Wants(const host::SessionPacket& packet) const {
  if (streams_[packet.packet.stream]) return true;
  if (packet.name.empty()) return false;
  return std::find(names_.begin(), names_.end(), packet.name) != names_.end();
}

void TextSink::OnPacket(const host::SessionPacket& sp, uint64_t /*recv_micros*/) {
  const host::Packet& packet = sp.packet;
  line_.clear();
  if (!robot_.empty()) line_.append(robot_).append(": ");
  if (prefix_) {
    // A stream chosen both by id and by name is labelled by its id.
    if (streams_[packet.stream]) {
      line_.append(std::to_string(packet.stream));
    } else {
      line_.append(sp.name);
    }
    line_.append(": ");
  }
  size_t size = packet.size;
  // The size test keeps an empty payload from being read at index -1; such a packet still prints a
  // line. Just one line end goes: of "hi\n\n" the second is dropped and the first is left to
  // AppendEscaped.
  if (size > 0 && packet.payload[size - 1] == '\n') --size;
  AppendEscaped(packet.payload, size, &line_);
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

TableSink::TableSink(std::FILE* out, bool live, std::string source, Clock::time_point start)
    : out_(out), live_(live), source_(std::move(source)), start_(start), last_render_(start) {
  // One source exists from the start, so current_ is never null and packets can be counted without
  // any OnRobot call.
  sources_.push_back(std::make_unique<Source>());
  current_ = sources_.front().get();
}

void TableSink::OnRobot(std::string_view robot) {
  // fleet_ is tested too because the first source starts with an empty name: an empty robot name
  // would match it, and the robot column would never be turned on.
  if (current_->robot == robot && fleet_) return;
  if (!fleet_) {
    // The first robot takes the place kept for the daemon.
    fleet_ = true;
    current_ = sources_.front().get();
    current_->robot.assign(robot);
    return;
  }
  // sources_ stays sorted by robot name, as the binary search needs and as the rows are printed.
  // Inserting may move the vector's pointers but not the Source objects they own, so current_
  // stays valid.
  const auto at = std::lower_bound(
      sources_.begin(), sources_.end(), robot,
      [](const std::unique_ptr<Source>& s, std::string_view r) { return s->robot < r; });
  if (at != sources_.end() && (*at)->robot == robot) {
    current_ = at->get();
    return;
  }
  auto source = std::make_unique<Source>();
  source->robot.assign(robot);
  current_ = sources_.insert(at, std::move(source))->get();
}

void TableSink::SetName(Stream* s, std::string_view name) {
  if (!name.empty() && s->name != name) s->name.assign(name);
}

void TableSink::CountTime(Stream* s, uint64_t robot_us) {
  // A step back in robot time gives no interval; unsigned subtraction would wrap to a huge one.
  if (s->has_last && robot_us >= s->last_robot_us) {
    // Welford's update: exact enough over billions of intervals.
    const double x = static_cast<double>(robot_us - s->last_robot_us);
    ++s->intervals;
    // `delta` uses the mean before the update and the second factor the mean after it. Intervals
    // 10, 20 and 30 give means 10, 15 and 20 and interval_m2 0, 50 and 200, so the jitter is
    // sqrt(200 / 3), about 8.2.
    const double delta = x - s->interval_mean;
    s->interval_mean += delta / static_cast<double>(s->intervals);
    s->interval_m2 += delta * (x - s->interval_mean);
  }
  s->has_last = true;
  s->last_robot_us = robot_us;

  // Past this test robot_us is not before the current window, so the subtractions below can't
  // wrap. The packets of a window cut short here are left out of the rates.
  if (!s->in_window || robot_us < s->window_origin_us + s->window_index * kWindowUs) {
    // The first packet, or time went back: windows start again here.
    s->in_window = true;
    s->window_origin_us = robot_us;
    s->window_index = 0;
    s->window_packets = 1;
    return;
  }
  const uint64_t index = (robot_us - s->window_origin_us) / kWindowUs;
  if (index == s->window_index) {
    ++s->window_packets;
    return;
  }
  // The current window is whole, and so are the empty ones up to `index`.
  const uint64_t empty = index - s->window_index - 1;
  // With 3 packets in window 0 and the next at 2.5 s, `index` is 2 and window 1 was empty: the
  // minimum is 0, the maximum 3, and the mean 3 packets over 2 windows, 1.5.
  const uint64_t low = empty > 0 ? 0 : s->window_packets;
  // window_min starts at 0, so the first whole window has to set it; std::min alone would leave it
  // at 0.
  s->window_min = s->windows == 0 ? low : std::min(s->window_min, low);
  s->window_max = std::max(s->window_max, s->window_packets);
  s->window_sum += s->window_packets;
  s->windows += 1 + empty;
  s->window_index = index;
  s->window_packets = 1;
}

void TableSink::OnPacket(const host::SessionPacket& packet, uint64_t /*recv_micros*/) {
  Stream& s = current_->streams[packet.packet.stream];
  current_->seen.set(packet.packet.stream);
  ++s.packets;
  s.bytes += packet.packet.size;
  s.last_timestamp = packet.packet.timestamp;
  SetName(&s, packet.name);
  CountTime(&s, packet.robotUs);
}

void TableSink::OnLoss(const host::LossEvent& event) {
  Stream& s = current_->streams[event.wire];
  // A loss of zero makes no row of its own, though the name below is still taken.
  if (event.lostSince > 0) current_->seen.set(event.wire);
  s.lost += event.lostSince;
  SetName(&s, NameOf(event));
}

void TableSink::OnConnect(const std::string& peer) {
  source_ = peer;
  ++connections_;
  connected_ = true;
  // Robot time of a new connection may be another daemon's clock.
  for (auto& source : sources_) {
    // Only the flags are cleared: the totals and whole windows carry on, but the gap between
    // connections counts neither as an interval nor as empty windows.
    for (Stream& s : source->streams) {
      s.has_last = false;
      s.in_window = false;
    }
  }
}

void TableSink::Tick(Clock::time_point now) {
  if (live_) Render(now);
}

// A run that never connected has nothing to sum up.
void TableSink::Finish(Clock::time_point now) {
  if (connections_ > 0) Summary(now);
}

// The rates cover the time since the previous redraw.
void TableSink::Render(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - last_render_).count();
  // Two redraws at the same instant show rates of 0 instead of dividing by zero.
  const double per = seconds > 0 ? 1.0 / seconds : 0.0;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Terminal escapes: cursor to the top left, then clear the screen.
  std::fputs("\x1b[H\x1b[2J", out_);
  std::fprintf(out_, "quorl-recv  %s  %.1f s  connections %" PRIu64 "  wire bytes %" PRIu64 "%s\n",
               source_.c_str(), elapsed, connections_, wire_bytes_,
               connected_ ? "" : "  [disconnected]");
  if (fleet_) std::fprintf(out_, "%-16s ", "robot");
  std::fprintf(out_, "%6s %-20s %12s %11s %10s %8s %13s %15s\n", "stream", "name", "packets",
               "packets/s", "lost", "lost/s", "bytes/s", "last timestamp");
  uint64_t packets = 0, lost = 0, packets_delta = 0, bytes_delta = 0, lost_delta = 0;
  for (auto& source : sources_) {
    for (size_t id = 0; id < source->streams.size(); ++id) {
      if (!source->seen[id]) continue;
      Stream& s = source->streams[id];
      if (fleet_) std::fprintf(out_, "%-16s ", source->robot.c_str());
      // Counters never go down, so these differences can't wrap. They are taken before the
      // `_before` fields catch up at the end of the row.
      const uint64_t dp = s.packets - s.packets_before;
      const uint64_t db = s.bytes - s.bytes_before;
      const uint64_t dl = s.lost - s.lost_before;
      std::fprintf(
          out_, "%6zu %-20s %12" PRIu64 " %11.1f %10" PRIu64 " %8.1f %13.1f %15" PRIu32 "\n", id,
          s.name.empty() ? "-" : s.name.c_str(), s.packets, static_cast<double>(dp) * per, s.lost,
          static_cast<double>(dl) * per, static_cast<double>(db) * per, s.last_timestamp);
      packets += s.packets;
      lost += s.lost;
      packets_delta += dp;
      bytes_delta += db;
      lost_delta += dl;
      s.packets_before = s.packets;
      s.bytes_before = s.bytes;
      s.lost_before = s.lost;
    }
  }
  if (fleet_) std::fprintf(out_, "%-16s ", "");
  std::fprintf(out_, "%6s %-20s %12" PRIu64 " %11.1f %10" PRIu64 " %8.1f %13.1f\n", "total", "",
               packets, static_cast<double>(packets_delta) * per, lost,
               static_cast<double>(lost_delta) * per, static_cast<double>(bytes_delta) * per);
  last_render_ = now;
}

void TableSink::Summary(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "summary  %s  %.1f s  connections %" PRIu64 "  wire bytes %" PRIu64 "\n",
               source_.c_str(), elapsed, connections_, wire_bytes_);
  if (fleet_) std::fprintf(out_, "%-16s ", "robot");
  std::fprintf(out_, "%6s %-20s %12s %10s %9s %9s %9s %11s\n", "stream", "name", "received", "lost",
               "min/s", "mean/s", "max/s", "jitter us");
  uint64_t packets = 0, lost = 0;
  for (const auto& source : sources_) {
    for (size_t id = 0; id < source->streams.size(); ++id) {
      if (!source->seen[id]) continue;
      const Stream& s = source->streams[id];
      // Dashes set to the widths of the three rate columns, for a stream that never filled a whole
      // window.
      char rates[64] = "        -         -         -";
      if (s.windows > 0) {
        std::snprintf(rates, sizeof rates, "%9" PRIu64 " %9.1f %9" PRIu64, s.window_min,
                      static_cast<double>(s.window_sum) / static_cast<double>(s.windows),
                      s.window_max);
      }
      char jitter[32] = "-";
      // A single interval always has a deviation of 0, which would look like a perfectly steady
      // stream, so a dash is shown until there are two.
      if (s.intervals >= 2) {
        std::snprintf(jitter, sizeof jitter, "%.1f",
                      std::sqrt(s.interval_m2 / static_cast<double>(s.intervals)));
      }
      if (fleet_) std::fprintf(out_, "%-16s ", source->robot.c_str());
      std::fprintf(out_, "%6zu %-20s %12" PRIu64 " %10" PRIu64 " %s %11s\n", id,
                   s.name.empty() ? "-" : s.name.c_str(), s.packets, s.lost, rates, jitter);
      packets += s.packets;
      lost += s.lost;
    }
  }
  if (fleet_) std::fprintf(out_, "%-16s ", "");
  std::fprintf(out_, "%6s %-20s %12" PRIu64 " %10" PRIu64 "\n", "total", "", packets, lost);
}

std::unique_ptr<PacketSink> MakeSink(const Options& options, std::FILE* out, bool out_is_terminal,
                                     Clock::time_point start) {
  // Only the table mode leaves the switch, so `quiet` silences the table but not JSON or text
  // lines.
  switch (options.mode) {
    case Options::Mode::kJsonl:
      return std::make_unique<JsonlSink>(out);
    case Options::Mode::kText:
      return std::make_unique<TextSink>(out, options.text_streams, options.text_names);
    case Options::Mode::kTable:
      break;
  }
  if (options.quiet) return std::make_unique<NullSink>();
  // The title until OnConnect puts the peer in its place; a NATS URL goes before a replay path.
  const std::string source = !options.nats_url.empty()     ? options.nats_url
                             : options.replay_path.empty() ? PeerName(options)
                                                           : options.replay_path;
  return std::make_unique<TableSink>(out, out_is_terminal, source, start);
}

}  // namespace quorl::recv
