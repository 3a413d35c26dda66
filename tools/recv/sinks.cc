/*
 * Turns decoded packets into text lines, a per-stream table with a closing summary, or a one-off
 * list of streams, as MakeSink chooses from the options. The table and the list gather counters as
 * packets arrive, indexed by the packet's stream number, and write from them later: the table on
 * each live Tick and on Finish, the list on Finish alone. Rates in the live table are measured on
 * Clock between redraws, while those in the summary and the list use robot time. The helpers at
 * the top fit text and numbers into column widths.
 */
#include "tools/recv/sinks.h"

#include <algorithm>
#include <cinttypes>
#include <sys/ioctl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/recv/text_format.h"

namespace quorl::recv {

namespace {

// One second in the microseconds of robot time; the summary's windows and the list's measuring
// time both use it.
constexpr uint64_t kWindowUs = 1'000'000;

// The live table: every column but the name's, with the spaces between
// them; the name column takes the rest of the terminal's width.
constexpr size_t kFixedWidth = 6 + 9 + 8 + 7 + 6 + 10 + 12 + 7;
// The fixed columns take 65, counting the 7 spaces between eight columns, so an 80-column terminal
// leaves 15 for the name.
constexpr size_t kMinNameWidth = 80 - kFixedWidth;

// Columns of the terminal `out` writes to, else $COLUMNS, at least 80.
size_t TerminalWidth(std::FILE* out) {
  size_t columns = 0;
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns = size.ws_col;
  } else if (const char* env = std::getenv("COLUMNS")) {
    columns = static_cast<size_t>(std::strtoul(env, nullptr, 10));
  }
  // A failed ioctl without $COLUMNS, or a value that is no number, leaves 0 here and becomes 80.
  // Render relies on that floor when it subtracts kFixedWidth from an unsigned width.
  return std::clamp<size_t>(columns, 80, 1000);
}

// Characters a terminal shows for UTF-8 text: one per code point.
size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so the mask gives 0x80 for them alone. A two-byte
  // letter such as C3 A9 counts once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// At most `width` characters, a cut marked by "~" (never inside a UTF-8
// sequence).
std::string Cut(std::string_view text, size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Stops at the first byte of character number `width`, which leaves one column for the "~":
    // "abcdefg" cut to 5 gives "abcd~". Continuation bytes never stop the loop, so a sequence once
    // begun is copied whole.
    if (starts && ++shown == width) break;
    out.push_back(text[i]);
  }
  return out + "~";
}

// `text` padded to `width` characters, on the right or the left.
std::string Cell(std::string_view text, size_t width, bool right) {
  // The comparison keeps the unsigned subtraction from wrapping. Text wider than the column comes
  // back whole, so a caller with long text cuts it first.
  const size_t pad = width > DisplayWidth(text) ? width - DisplayWidth(text) : 0;
  return right ? std::string(pad, ' ') + std::string(text)
               : std::string(text) + std::string(pad, ' ');
}

// A count in at most `width` characters: whole, else with k, M, G or T.
std::string Count(uint64_t n, size_t width) {
  std::string text = std::to_string(n);
  double v = static_cast<double>(n);
  // Each step divides by 1000 until the text fits. With width 6, 1234567 is too long, "1234.6k"
  // still has 7 characters, and "1.2M" fits.
  for (const char* unit : {"k", "M", "G", "T", "P"}) {
    if (text.size() <= width) break;
    v /= 1000;
    char t[32];
    std::snprintf(t, sizeof t, "%.1f%s", v, unit);
    text = t;
  }
  return text;
}

// A rate with one decimal in at most `width` characters.
std::string Rate(double v, size_t width) {
  char t[48];
  std::snprintf(t, sizeof t, "%.1f", v);
  if (std::strlen(t) <= width) return t;
  // The decimal is the first thing given up: with width 6, 12345.6 has 7 characters, so Count gets
  // 12345 and returns it whole.
  return Count(static_cast<uint64_t>(v), width);
}

// Bytes per second with units, at most 10 characters ("999.9 kB/s").
std::string ByteRate(double v) {
  char t[48];
  if (v < 1000) {
    std::snprintf(t, sizeof t, "%.0f B/s", v);
    return t;
  }
  const char* units[] = {"kB/s", "MB/s", "GB/s", "TB/s"};
  size_t u = 0;
  v /= 1000;
  // The limit is 999.95 because "%.1f" would round anything from there up to "1000.0". A rate of
  // 999960 B/s is 999.96 kB/s at first and so prints as "1.0 MB/s".
  while (v >= 999.95 && u + 1 < std::size(units)) {
    v /= 1000;
    ++u;
  }
  std::snprintf(t, sizeof t, "%.1f %s", v, units[u]);
  return t;
}

// "16:01:10.123": the time of day on UTC, to the millisecond.
std::string UtcTimeOfDay(int64_t utcNs) {
  std::string text;
  host::AppendUtcNanos(utcNs, &text);  // 2026-12-23T16:01:10.123456Z
  // Twelve characters from position 11 are the time with three decimals. The size check keeps
  // substr from throwing on a shorter text.
  return text.size() >= 23 ? text.substr(11, 12) : text;
}

// Robot time before the daemon's clock is known: seconds of its clock.
std::string RobotSeconds(uint64_t robotUs) {
  char t[48];
  std::snprintf(t, sizeof t, "%.3fs", static_cast<double>(robotUs) / 1e6);
  // Twelve is the width of the last column: "9999999.999s" just fits, and longer times are cut.
  return Cut(t, 12);
}

// An event without stream info gives an empty name, which SetName ignores, so a name learned
// earlier stays.
std::string_view NameOf(const host::LossEvent& event) {
  return event.info != nullptr ? std::string_view(event.info->name) : std::string_view();
}

}  // namespace

TextSink::TextSink(std::FILE* out, const std::vector<int>& streams,
                   const std::vector<std::string>& names)
    : out_(out), names_(names) {
  // An id given twice sets the same bit, so it counts as one stream and brings no prefix.
  // bitset::set throws for an id above 255.
  for (int id : streams) streams_.set(static_cast<size_t>(id));
  prefix_ = streams_.count() + names_.size() > 1;
}

// A stream chosen by id is wanted even while it has no name. A choice by name matches only a
// packet that carries exactly that name.
bool TextSink::Wants(const host::SessionPacket& packet) const {
  if (streams_[packet.packet.stream]) return true;
  if (packet.name.empty()) return false;
  return std::find(names_.begin(), names_.end(), packet.name) != names_.end();
}

void TextSink::OnPacket(const host::SessionPacket& sp, uint64_t /*recvMicros*/) {
  const host::Packet& packet = sp.packet;
  line_.clear();
  if (!robot_.empty()) line_.append(robot_).append(": ");
  if (prefix_) {
    // The id wins when a stream was chosen both ways, so its lines keep the same label before and
    // after its name is known.
    if (streams_[packet.stream]) {
      line_.append(std::to_string(packet.stream));
    } else {
      line_.append(sp.name);
    }
    line_.append(": ");
  }
  size_t size = packet.size;
  // The check for size 0 comes first, as there is no last byte to read in an empty payload. Such a
  // packet still prints a line of its own.
  if (size > 0 && packet.payload[size - 1] == '\n') --size;
  AppendEscaped(packet.payload, size, &line_);
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

TableSink::TableSink(std::FILE* out, bool live, std::string source, Clock::time_point start)
    : out_(out), live_(live), source_(std::move(source)), start_(start), lastRender_(start) {
  // OnPacket and OnLoss use current_ without a check, and OnRobot need not have been called, so
  // one source exists from the start.
  sources_.push_back(std::make_unique<Source>());
  current_ = sources_.front().get();
}

// Selects the source that later packets and losses are counted in, so it has to be called before
// the packets of another robot.
void TableSink::OnRobot(std::string_view robot) {
  if (current_->robot == robot && fleet_) return;
  if (!fleet_) {
    // The first robot takes the place kept for the daemon.
    fleet_ = true;
    // Anything counted before the first robot was named stays in this source and becomes that
    // robot's.
    current_ = sources_.front().get();
    current_->robot.assign(robot);
    return;
  }
  // sources_ stays sorted by robot name, as the binary search needs, and the rows follow that
  // order. With "a" and "c" present, "b" finds "c" and is inserted before it. The sources live
  // behind unique_ptr, so an insertion moves the pointers but not the counters.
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

// Feeds one packet's robot time into two independent statistics: the spread of the intervals, for
// the jitter, and the packets in each 1 s window, for the minimum, mean and maximum rates.
void TableSink::CountTime(Stream* s, uint64_t robotUs) {
  // When time goes back no interval is added, which also keeps the unsigned difference from
  // wrapping; the earlier time then becomes the new base.
  if (s->hasLast && robotUs >= s->lastRobotUs) {
    // Welford's update: exact enough over billions of intervals.
    const double x = static_cast<double>(robotUs - s->lastRobotUs);
    ++s->intervals;
    // The second factor below must use the updated mean. Intervals of 10000 and 12000 give means
    // of 10000 and then 11000, and intervalM2 becomes 2000 * 1000 = 2000000; Summary prints
    // sqrt(2000000 / 2) = 1000.0 us.
    const double delta = x - s->intervalMean;
    s->intervalMean += delta / static_cast<double>(s->intervals);
    s->intervalM2 += delta * (x - s->intervalMean);
  }
  s->hasLast = true;
  s->lastRobotUs = robotUs;

  // Time counts as gone back only when it falls before the current window's start; a smaller step
  // back still lands in this window. On a restart the unfinished window is dropped, while the
  // whole ones already summed stay.
  if (!s->inWindow || robotUs < s->windowOriginUs + s->windowIndex * kWindowUs) {
    // The first packet, or time went back: windows start again here.
    s->inWindow = true;
    s->windowOriginUs = robotUs;
    s->windowIndex = 0;
    s->windowPackets = 1;
    return;
  }
  const uint64_t index = (robotUs - s->windowOriginUs) / kWindowUs;
  if (index == s->windowIndex) {
    ++s->windowPackets;
    return;
  }
  // The current window is whole, and so are the empty ones up to `index`.
  const uint64_t empty = index - s->windowIndex - 1;
  const uint64_t low = empty > 0 ? 0 : s->windowPackets;
  s->windowMin = s->windows == 0 ? low : std::min(s->windowMin, low);
  s->windowMax = std::max(s->windowMax, s->windowPackets);
  s->windowSum += s->windowPackets;
  s->windows += 1 + empty;
  // The new packet opens the next window. That window enters the sums only when a later packet
  // falls beyond it, so a run's last, partial window is left out.
  s->windowIndex = index;
  s->windowPackets = 1;
}

void TableSink::OnPacket(const host::SessionPacket& packet, uint64_t /*recvMicros*/) {
  Stream& s = current_->streams[packet.packet.stream];
  current_->seen.set(packet.packet.stream);
  ++s.packets;
  s.bytes += packet.packet.size;
  s.lastRobotTimeUs = packet.robotUs;
  s.lastHasUtc = packet.hasUtc;
  s.lastUtcNs = packet.utcNs;
  // The header shows the largest UTC over all streams, while each row shows the time of the packet
  // that arrived last in it.
  if (packet.hasUtc && (!hasUtc_ || packet.utcNs > latestUtcNs_)) {
    hasUtc_ = true;
    latestUtcNs_ = packet.utcNs;
  }
  SetName(&s, packet.name);
  CountTime(&s, packet.robotUs);
}

void TableSink::OnLoss(const host::LossEvent& event) {
  Stream& s = current_->streams[event.wire];
  // A stream whose packets were all lost or skipped still gets a row. An event with neither since
  // the last one can only bring a name.
  if (event.lostSince > 0 || event.decimatedSince > 0) current_->seen.set(event.wire);
  s.lost += event.lostSince;
  s.decimated += event.decimatedSince;
  anyDecimated_ = anyDecimated_ || event.decimatedSince > 0;
  SetName(&s, NameOf(event));
}

void TableSink::OnConnect(const std::string& peer) {
  source_ = peer;
  ++connections_;
  connected_ = true;
  // Robot time of a new connection may be another daemon's clock.
  for (auto& source : sources_) {
    for (Stream& s : source->streams) {
      // Only the starting points are cleared; totals and whole windows carry on. The time between
      // two connections thus counts neither as an interval nor as empty windows.
      s.hasLast = false;
      s.inWindow = false;
    }
  }
}

void TableSink::Tick(Clock::time_point now) {
  // When not live the counters just grow until Finish prints the summary.
  if (live_) Render(now);
}

// A run that never connected has nothing to sum up.
void TableSink::Finish(Clock::time_point now) {
  if (connections_ > 0) Summary(now);
}

// The rates cover the time since the previous redraw.
void TableSink::Render(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - lastRender_).count();
  // Two redraws at the same instant would divide by zero; the rates then show as 0.
  const double per = seconds > 0 ? 1.0 / seconds : 0.0;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const size_t width = TerminalWidth(out_);
  const size_t nameWidth = std::max(kMinNameWidth, width - kFixedWidth);
  // Moves the cursor to the top left and clears the screen, so each table replaces the one before.
  std::string text = "\x1b[H\x1b[2J";
  {
    // Source, time, connections, wire rate, then the robot's UTC: what is
    // cut at the terminal's edge matters least.
    char head[160];
    std::snprintf(head, sizeof head, "  %.1f s  conn %" PRIu64 "  wire ", elapsed, connections_);
    std::string line = Printable(source_) + head +
                       ByteRate(static_cast<double>(wireBytes_ - wireBytesBefore_) * per);
    if (!connected_) line += "  [disconnected]";
    if (hasUtc_) {
      line += "  robot ";
      const size_t at = line.size();
      host::AppendUtcNanos(latestUtcNs_, &line);  // 2026-12-23T16:01:10.123456Z
      // Keeps the 19 characters up to the whole second, then puts a space in place of the "T":
      // "2026-12-23 16:01:10 UTC".
      line.resize(at + 19);
      line[at + 10] = ' ';
      line += " UTC";
    }
    text += Cut(line, width) + "\n";
  }
  char row[256];
  std::snprintf(row, sizeof row, "%6s %-*s %9s %8s %7s %6s %10s %12s\n", "stream",
                static_cast<int>(nameWidth), "name", "packets", "pkts/s", "lost", "lost/s",
                "bytes/s", "last UTC");
  text += row;
  uint64_t packets = 0, lost = 0, packetsDelta = 0, bytesDelta = 0, lostDelta = 0;
  for (auto& source : sources_) {
    for (size_t id = 0; id < source->streams.size(); ++id) {
      if (!source->seen[id]) continue;
      Stream& s = source->streams[id];
      // The totals only grow, so the differences cannot wrap. 1500 packets against 500 at the last
      // redraw, 2 s ago, show as 500.0 pkts/s.
      const uint64_t dp = s.packets - s.packetsBefore;
      const uint64_t db = s.bytes - s.bytesBefore;
      const uint64_t dl = s.lost - s.lostBefore;
      std::string name = s.name.empty() ? "-" : Printable(s.name);
      if (fleet_) name = Printable(source->robot) + "/" + name;
      std::string last = "-";
      // A row that exists only because of losses has no packet time to show.
      if (s.packets > 0) {
        last = s.lastHasUtc ? UtcTimeOfDay(s.lastUtcNs) : RobotSeconds(s.lastRobotTimeUs);
      }
      text += Cell(std::to_string(id), 6, true) + " " +
              Cell(Cut(name, nameWidth), nameWidth, false) + " " +
              Cell(Count(s.packets, 9), 9, true) + " " +
              Cell(Rate(static_cast<double>(dp) * per, 8), 8, true) + " " +
              Cell(Count(s.lost, 7), 7, true) + " " +
              Cell(Rate(static_cast<double>(dl) * per, 6), 6, true) + " " +
              Cell(ByteRate(static_cast<double>(db) * per), 10, true) + " " + Cell(last, 12, true) +
              "\n";
      packets += s.packets;
      lost += s.lost;
      packetsDelta += dp;
      bytesDelta += db;
      lostDelta += dl;
      // Set after the differences are taken and for each row shown, so the next redraw counts from
      // here.
      s.packetsBefore = s.packets;
      s.bytesBefore = s.bytes;
      s.lostBefore = s.lost;
    }
  }
  text += Cell("total", 6, true) + " " + Cell("", nameWidth, false) + " " +
          Cell(Count(packets, 9), 9, true) + " " +
          Cell(Rate(static_cast<double>(packetsDelta) * per, 8), 8, true) + " " +
          Cell(Count(lost, 7), 7, true) + " " +
          Cell(Rate(static_cast<double>(lostDelta) * per, 6), 6, true) + " " +
          Cell(ByteRate(static_cast<double>(bytesDelta) * per), 10, true) + "\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  wireBytesBefore_ = wireBytes_;
  lastRender_ = now;
}

// Prints totals and robot-time statistics for the whole run. The robot and decimated columns
// appear in the heading, the rows and the total line under the same conditions, which keeps them
// aligned.
void TableSink::Summary(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "summary  %s  %.1f s  connections %" PRIu64 "  wire bytes %" PRIu64 "\n",
               Printable(source_).c_str(), elapsed, connections_, wireBytes_);
  if (fleet_) std::fprintf(out_, "%-16s ", "robot");
  const bool decimated = anyDecimated_;
  std::fprintf(out_, "%6s %-20s %12s %10s", "stream", "name", "received", "lost");
  if (decimated) std::fprintf(out_, " %10s", "decimated");
  std::fprintf(out_, " %9s %9s %9s %11s\n", "min/s", "mean/s", "max/s", "jitter us");
  uint64_t packets = 0, lost = 0, skipped = 0;
  for (const auto& source : sources_) {
    for (size_t id = 0; id < source->streams.size(); ++id) {
      if (!source->seen[id]) continue;
      const Stream& s = source->streams[id];
      // The dashes fill the same three 9-character columns as the format below. They stay when a
      // stream never got past its first window on a connection.
      char rates[64] = "        -         -         -";
      if (s.windows > 0) {
        std::snprintf(rates, sizeof rates, "%9" PRIu64 " %9.1f %9" PRIu64, s.windowMin,
                      static_cast<double>(s.windowSum) / static_cast<double>(s.windows),
                      s.windowMax);
      }
      char jitter[32] = "-";
      // A single interval equals its own mean and would always give 0, so the jitter needs at
      // least two.
      if (s.intervals >= 2) {
        std::snprintf(jitter, sizeof jitter, "%.1f",
                      std::sqrt(s.intervalM2 / static_cast<double>(s.intervals)));
      }
      if (fleet_) std::fprintf(out_, "%-16s ", source->robot.c_str());
      // The string from Printable is a temporary that lives until the end of this statement, long
      // enough for fprintf to read it.
      std::fprintf(out_, "%6zu %-20s %12" PRIu64 " %10" PRIu64, id,
                   s.name.empty() ? "-" : Printable(s.name).c_str(), s.packets, s.lost);
      if (decimated) std::fprintf(out_, " %10" PRIu64, s.decimated);
      std::fprintf(out_, " %s %11s\n", rates, jitter);
      packets += s.packets;
      lost += s.lost;
      skipped += s.decimated;
    }
  }
  if (fleet_) std::fprintf(out_, "%-16s ", "");
  std::fprintf(out_, "%6s %-20s %12" PRIu64 " %10" PRIu64, "total", "", packets, lost);
  if (decimated) std::fprintf(out_, " %10" PRIu64, skipped);
  std::fprintf(out_, "\n");
  for (const std::string& line : summaryLines_) std::fprintf(out_, "%s\n", line.c_str());
}

void ListSink::OnCatalog(const host::Session& session) {
  // A later catalog replaces the stored one, but only the first sets the time from which Tick
  // waits.
  catalog_ = session.catalog();
  if (haveCatalog_) return;
  haveCatalog_ = true;
  catalogAt_ = Clock::now();
}

void ListSink::OnPacket(const host::SessionPacket& packet, uint64_t /*recvMicros*/) {
  // Packets before the first catalog are not counted, so the measured second starts with the first
  // packet after it.
  if (!haveCatalog_ || done_) return;
  if (!counting_) {
    counting_ = true;
    firstUs_ = packet.robotUs;
  }
  // The packet that reaches the end of the second closes the window without being counted. lastUs_
  // is set to the exact end, so Finish sees a span of 1.0 s however late that packet was.
  if (packet.robotUs >= firstUs_ + kWindowUs) {
    lastUs_ = firstUs_ + kWindowUs;
    done_ = true;
    return;
  }
  if (packet.robotUs > lastUs_) lastUs_ = packet.robotUs;
  const uint8_t wire = packet.packet.stream;
  // The first packet sets both ends; otherwise the initial 0 would win each min below and stretch
  // the span.
  if (packets_[wire]++ == 0) earliestUs_[wire] = latestUs_[wire] = packet.robotUs;
  earliestUs_[wire] = std::min(earliestUs_[wire], packet.robotUs);
  latestUs_[wire] = std::max(latestUs_[wire], packet.robotUs);
}

// Ends the run on Clock when robot time does not: 3 s after the first catalog, or 5 s after start_
// when none has come.
void ListSink::Tick(Clock::time_point now) {
  const auto waited = [now](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  };
  if (haveCatalog_ ? waited(catalogAt_) >= kListWaitMillis : waited(start_) >= kNoCatalogMillis) {
    done_ = true;
  }
}

void ListSink::Finish(Clock::time_point /*now*/) {
  if (!haveCatalog_) {
    std::fprintf(stderr, "quorl-recv: no catalog came: the daemon sends no meta stream, or the "
                         "connection ended first\n");
    return;
  }
  // Rates over the robot time the window spanned; none below 0.1 s of it.
  const double seconds = counting_ ? static_cast<double>(lastUs_ - firstUs_) / 1e6 : 0;
  // Also guards the division by `seconds` in `rate`, which is called only when this holds.
  const bool measured = seconds >= 0.1;
  std::vector<host::StreamInfo> streams = catalog_;
  std::sort(streams.begin(), streams.end(),
            [](const host::StreamInfo& a, const host::StreamInfo& b) { return a.id < b.id; });
  // Counters are indexed by wire number although the rows are sorted by id. Three packets over
  // 500000 us make two intervals and give 4.0/s, not the 3 that a plain count over one second
  // would; a lone packet has no interval and falls back to that count.
  const auto rate = [&](const host::StreamInfo& s) {
    const uint64_t n = packets_[s.wire];
    const uint64_t span = latestUs_[s.wire] - earliestUs_[s.wire];
    if (n >= 2 && span > 0) return static_cast<double>(n - 1) * 1e6 / static_cast<double>(span);
    return static_cast<double>(n) / seconds;
  };
  if (jsonl_) {
    std::string line;
    for (const host::StreamInfo& s : streams) {
      line.clear();
      line.append("{\"id\":").append(std::to_string(s.id));
      line.append(",\"wire\":").append(std::to_string(s.wire));
      line.append(",\"name\":");
      AppendJsonString(s.name, &line);
      line.append(",\"encoding\":");
      AppendJsonString(s.encodingName, &line);
      line.append(",\"layout\":");
      AppendJsonString(s.layoutText, &line);
      line.append(",\"units\":");
      AppendJsonString(s.units, &line);
      line.append(",\"program\":");
      AppendJsonString(s.program, &line);
      line.append(",\"pid\":").append(std::to_string(s.pid));
      line.append(",\"rate\":");
      if (measured) {
        host::AppendJsonFloat(rate(s), false, &line);
      } else {
        line.append("null");
      }
      line.append("}\n");
      std::fwrite(line.data(), 1, line.size(), out_);
    }
    return;
  }
  // A table with each column as wide as its widest cell.
  std::vector<std::array<std::string, 7>> rows = {
      {"id", "name", "encoding", "layout", "units", "producer", "rate"}};
  for (const host::StreamInfo& s : streams) {
    std::string producer = s.program.empty() ? "-" : Printable(s.program);
    if (s.pid > 0) producer += "[" + std::to_string(s.pid) + "]";
    char r[32] = "-";
    if (measured) std::snprintf(r, sizeof r, "%.1f/s", rate(s));
    const auto cell = [](const std::string& text) {
      return text.empty() ? std::string("-") : Printable(text);
    };
    rows.push_back({std::to_string(s.id), cell(s.name), cell(s.encodingName), cell(s.layoutText),
                    cell(s.units), producer, r});
  }
  // The heading row is measured too, so a column is never narrower than its title. Widths count
  // characters rather than bytes, which keeps UTF-8 names aligned.
  std::array<size_t, 7> width{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], DisplayWidth(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // Numbers to the right, text to the left; the last column unpadded.
      const size_t pad = width[i] - DisplayWidth(row[i]);
      const bool right = i == 0 || i == 6;
      if (i > 0) line += "  ";
      if (right) line.append(pad, ' ');
      line += row[i];
      if (!right && i + 1 < row.size()) line.append(pad, ' ');
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
  }
}

std::unique_ptr<PacketSink> MakeSink(const Options& options, std::FILE* out, bool outIsTerminal,
                                     Clock::time_point start) {
  // The list is checked first, so it wins over the output mode; text mode gives the table form of
  // the list.
  if (options.list) {
    return std::make_unique<ListSink>(out, options.mode == Options::Mode::kJsonl, start);
  }
  switch (options.mode) {
    case Options::Mode::kJsonl:
      return std::make_unique<JsonlSink>(out);
    case Options::Mode::kText:
      return std::make_unique<TextSink>(out, options.textStreams, options.textNames);
    case Options::Mode::kTable:
      break;
  }
  // A run that only asks the hub for a trigger has no table to show.
  const bool triggerOnly = !options.trigger.empty() && options.count == 0 && options.duration == 0;
  // Reached only in table mode: JSON lines and text lines have returned above, so --quiet does not
  // silence them.
  if (options.quiet || triggerOnly) return std::make_unique<NullSink>();
  // This name stands only until OnConnect replaces it with the peer's.
  const std::string source = !options.natsUrl.empty()     ? options.natsUrl
                             : options.replayPath.empty() ? PeerName(options)
                                                           : options.replayPath;
  // When the output is no terminal the table is not live, so a pipe or a file gets the summary
  // without the redraws.
  return std::make_unique<TableSink>(out, outIsTerminal, source, start);
}

}  // namespace quorl::recv
