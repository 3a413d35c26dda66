/*
 * Builds and checks the strings the uplink exchanges with NATS: subjects, message ids, headers,
 * server lists and times. Subjects rest on one byte rule, TokenByte: SubjectToken bends a name to
 * fit it, IsLiteralSubject tests a whole subject against it, PacketSubject joins the parts and
 * RobotOfSubject takes them apart again. CheckOwnMessage first runs CheckSendable, which asks
 * whether the protocol can carry the message, and then asks whether it belongs to the given robot.
 * The functions keep no state between calls; failure is a false result, in some with a reason in
 * *why.
 */
#include "apps/nats/naming.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "apps/nats/message.h"

namespace quorl::nats {

namespace {

// Printable ASCII without space. A dot separates subject tokens, and '*' and '>' are wildcards in
// NATS, so none of them may stand inside a token.
bool TokenByte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '.' && c != '*' && c != '>'; }

// Reads exactly count digits, with no sign or space allowed. The length is tested before any byte
// is read, and *value is untouched on failure.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), so that no time zone or timegm is involved.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. For April, (153 * 1 + 2) / 5 = 31, the days of March before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// The name becomes one subject token and the start of message ids. A '.' would split the token,
// and a ':' would blur where the robot ends in an id.
bool CheckRobotName(std::string_view robot, std::string* why) {
  if (robot.empty() || robot.size() > 64) {
    *why = "a robot name has 1 to 64 characters";
    return false;
  }
  for (char c : robot) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      *why = "a robot name holds only letters, digits, '-' and '_', not '" + std::string(1, c) +
             "' (in " + std::string(robot) + ")";
      return false;
    }
  }
  if (robot[0] == '_') {
    *why = "a robot name may not begin with '_' (" + std::string(robot) + ")";
    return false;
  }
  return true;
}

// Only judges the name and never alters it, unlike SubjectToken. '/' and '\' are refused here
// though a subject token may hold them.
bool CheckStreamName(std::string_view name, std::string* why) {
  if (name.empty() || name.size() > 255) {
    *why = "a JetStream stream name has 1 to 255 characters";
    return false;
  }
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!TokenByte(c) || c == '/' || c == '\\') {
      *why = "a JetStream stream name holds no spaces, control bytes, '.', '*', '>', '/' or "
             "'\\' (in " + std::string(name) + ")";
      return false;
    }
  }
  return true;
}

// Replaces byte by byte, so the length stays the same and a two-byte UTF-8 character becomes two
// underscores. Different names can meet: "a.b" and "a b" both give "a_b". An empty name stays
// empty.
std::string SubjectToken(std::string_view name) {
  std::string token(name);
  for (char& c : token) {
    if (!TokenByte(static_cast<unsigned char>(c))) c = '_';
  }
  // Keeps the leading underscore for the uplink's own tokens: a stream named "_loss" becomes
  // "-loss" and cannot land on the loss subject.
  if (!token.empty() && token[0] == '_') token[0] = '-';
  return token;
}

bool IsLiteralSubject(std::string_view subject) {
  if (subject.empty() || subject.size() > kMaxSubject) return false;
  // True while the current token has no byte yet. That catches a leading dot and a double dot in
  // the loop, and a trailing dot at the return.
  bool tokenStart = true;
  for (const char ch : subject) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (tokenStart) return false;  // an empty token
      tokenStart = true;
    } else if (TokenByte(c)) {
      tokenStart = false;
    } else {
      return false;
    }
  }
  return !tokenStart;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHeaderName) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // A colon ends the name in a header line, so it cannot be part of one.
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Spaces and an empty value pass. CR and LF do not, since either could end the header line early
// and turn the rest into protocol text.
bool IsHeaderValue(std::string_view value) {
  if (value.size() > kMaxHeaderValue) return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool CheckSendable(const Message& m, std::string* why) {
  if (!IsLiteralSubject(m.subject)) {
    *why = "a subject the NATS protocol cannot carry";
    return false;
  }
  // The id travels as a header value, hence the same rule, but it may not be empty.
  if (m.id.empty() || !IsHeaderValue(m.id)) {
    *why = "a message id the NATS protocol cannot carry";
    return false;
  }
  for (const auto& [name, value] : m.headers) {
    if (!IsHeaderName(name) || !IsHeaderValue(value)) {
      *why = "a header the NATS protocol cannot carry";
      return false;
    }
  }
  return true;
}

bool CheckOwnMessage(const Message& m, std::string_view robot, std::string* why) {
  if (!CheckSendable(m, why)) return false;
  std::string_view subjectRobot, rest;
  // Exactly one token may follow the robot: "quorl.r1.s" passes, "quorl.r1.a.b" does not.
  if (!RobotOfSubject(m.subject, &subjectRobot, &rest) || subjectRobot != robot ||
      rest.find('.') != std::string_view::npos) {
    *why = "a subject that is not one of robot " + std::string(robot) + "'s";
    return false;
  }
  // The ':' must follow the name directly, or robot r1 would accept "r12:b:7:1". The size test
  // comes first so that the index after it is in range.
  if (m.id.size() <= robot.size() || m.id.compare(0, robot.size(), robot) != 0 ||
      m.id[robot.size()] != ':') {
    *why = "a message id that is not robot " + std::string(robot) + "'s";
    return false;
  }
  // The headers the uplink writes (the message id travels apart from them).
  static constexpr const char* kOwn[] = {kRobotHeader,  kBootHeader,  kConnHeader,
                                         kStreamHeader, kWireHeader,  kSenderHeader,
                                         kStampHeader,  kRobotUsHeader, kUtcHeader,
                                         kSeqHeader};
  // One bit for each name in kOwn, to catch a repeated header. Missing headers are not refused.
  uint32_t seen = 0;
  for (const auto& [name, value] : m.headers) {
    size_t i = 0;
    while (i < std::size(kOwn) && name != kOwn[i]) ++i;
    if (i == std::size(kOwn) || (seen & (1u << i)) != 0) {
      *why = "a header the uplink does not write, or one written twice";
      return false;
    }
    seen |= 1u << i;
    if (name == kRobotHeader && value != robot) {
      *why = "a Quorl-Robot header that is not " + std::string(robot);
      return false;
    }
  }
  return true;
}

// Joins without checking; the robot and token must already be valid.
std::string PacketSubject(std::string_view robot, std::string_view token) {
  std::string s(kSubjectRoot);
  s.append(".").append(robot).append(".").append(token);
  return s;
}

std::string MetaSubject(std::string_view robot) { return PacketSubject(robot, kMetaToken); }
std::string LossSubject(std::string_view robot) { return PacketSubject(robot, kLossToken); }
// '>' matches one or more tokens to the end, so this covers the robot's packets, meta and loss
// subjects.
std::string RobotFilter(std::string_view robot) { return PacketSubject(robot, ">"); }
std::string FleetFilter() { return std::string(kSubjectRoot) + ".>"; }

// "quorl.r1.s" gives "r1" and "s"; rest may contain further dots. Both results are views into
// subject and live only as long as it does. They are not set on false.
bool RobotOfSubject(std::string_view subject, std::string_view* robot, std::string_view* rest) {
  const std::string_view root = kSubjectRoot;
  // The size test leaves at least one byte after the dot, so indexing at root.size() is in range.
  if (subject.size() <= root.size() + 1 || subject.substr(0, root.size()) != root ||
      subject[root.size()] != '.') {
    return false;
  }
  const std::string_view tail = subject.substr(root.size() + 1);
  const size_t dot = tail.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == tail.size()) return false;
  *robot = tail.substr(0, dot);
  *rest = tail.substr(dot + 1);
  return true;
}

bool ProducerSequence(const host::StreamInfo* info, const uint8_t* payload, size_t size,
                      uint64_t* sequence) {
  // Only the first field of the layout is considered, and only as a single unsigned integer.
  if (info == nullptr || !info->HasLayout() || info->layout.fields.empty()) return false;
  const LayoutField& f = info->layout.fields[0];
  if (f.array || (f.name != "seq" && f.name != "counter")) return false;
  if (f.type != FieldType::kU8 && f.type != FieldType::kU16 && f.type != FieldType::kU32 &&
      f.type != FieldType::kU64) {
    return false;
  }
  // A payload shorter than its layout says must be refused before the bytes are read.
  if (size < static_cast<size_t>(f.offset) + f.Size()) return false;
  uint64_t v = 0;
  // Little-endian, built byte by byte, so neither alignment nor the host's byte order matters:
  // bytes 2C 01 give 300.
  for (uint32_t i = 0; i < f.Size(); ++i) v |= uint64_t{payload[f.offset + i]} << (8 * i);
  *sequence = v;
  return true;
}

std::string MessageId(std::string_view robot, std::string_view boot, std::string_view stream,
                      std::string_view sequence) {
  std::string id(robot);
  id.append(":").append(boot).append(":").append(stream).append(":");
  id.append(sequence);
  return id;
}

std::vector<std::string> SplitServers(std::string_view list) {
  std::vector<std::string> urls;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma, find returns npos and substr takes the whole remainder.
    std::string_view url = list.substr(0, comma);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    // Blank pieces are dropped: "a, ,b" gives two servers, and a list of only commas gives none.
    if (!url.empty()) urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return urls;
}

std::string FormatUtc(int64_t unixNs) {
  int64_t seconds = unixNs / 1'000'000'000;
  int64_t rest = unixNs % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a step down: -1 ns becomes second -1
  // with 999999999 ns, printed as 23:59:59.999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(rest / 1000));
  return text;
}

bool ParseUtc(std::string_view t, int64_t* unixNs) {
  int year, month, day, hour, minute, second;
  // Once the length is known to be at least 19, the fixed positions up to 18 can be indexed; the
  // order of the tests matters.
  if (!Digits(t, 0, 4, &year) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, &month) ||
      t[7] != '-' || !Digits(t, 8, 2, &day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !Digits(t, 11, 2, &hour) || t[13] != ':' || !Digits(t, 14, 2, &minute) || t[16] != ':' ||
      !Digits(t, 17, 2, &second)) {
    return false;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 admits a leap second, which comes out as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  size_t at = 19;
  int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    int digits = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Digits past the ninth are read but ignored, as the result holds whole nanoseconds.
      if (digits < 9) fraction = fraction * 10 + (t[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (int d = digits; d < 9; ++d) fraction *= 10;
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    if (!Digits(t, at + 1, 2, &oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !Digits(t, at + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    // The offset is taken off later to reach UTC: 12:00+02:00 gives 7200 and so 10:00Z.
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return false;
  }
  // Text after the zone makes the whole time invalid.
  if (at != t.size()) return false;
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  *unixNs = secs * 1'000'000'000 + fraction;
  return true;
}

bool ParseU64(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The number must fill the text, so "12x" fails, as does a value too large for the type.
  // from_chars skips no spaces and takes no '+'.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// As ParseU64, but a leading '-' is accepted.
bool ParseI64(std::string_view text, int64_t* value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseSince(std::string_view text, int64_t nowNs, int64_t* unixNs, std::string* why) {
  // A full time is tried first; an age such as "10m" cannot pass as one.
  if (ParseUtc(text, unixNs)) return true;
  if (text.size() >= 2) {
    uint64_t count = 0;
    int64_t unit = 0;
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        break;
    }
    // The bound keeps the product below within int64_t: for days, 9223372036 / 86400 allows at
    // most 106751.
    if (unit != 0 && ParseU64(text.substr(0, text.size() - 1), &count) &&
        count <= static_cast<uint64_t>(INT64_MAX / 1'000'000'000 / unit)) {
      *unixNs = nowNs - static_cast<int64_t>(count) * unit * 1'000'000'000;
      return true;
    }
  }
  *why =
      "must be an RFC 3339 time such as 2026-12-23T18:00:00Z or an age such as 90s, 10m, "
      "2h, 1d, not " +
      std::string(text);
  return false;
}

}  // namespace quorl::nats
