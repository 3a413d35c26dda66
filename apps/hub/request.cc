/*
 * Turns one line of client JSON into a Request, and answers what its Selection means for a given
 * stream. ParseRequest walks the keys, hands the larger values to their own parsers and stops at
 * the first bad one with a text in *error. The Selection lookups then match a stream by id or glob
 * against parallel lists that ParseStreams filled. Where several entries match one stream, the
 * lowest rate, the highest priority and the shortest age win.
 */
#include "apps/hub/request.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace quorl::hub {

bool Selection::Selects(std::string_view name, int64_t id) const {
  if (all || every) return true;
  for (int64_t i : ids) {
    if (i == id) return true;
  }
  // A stream without a name can be picked by id only; without this return the glob "*" would match
  // the empty name.
  if (name.empty()) return false;
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string text(name);
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), text.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

double Selection::MaxHz(std::string_view name, int64_t id) const {
  double lowest = 0;
  auto take = [&lowest](double hz) {
    if (hz > 0 && (lowest == 0 || hz < lowest)) lowest = hz;
  };
  if (every) take(everyHz);
  // The list form of streams adds ids without rates, so idHz can be shorter than ids; an entry
  // beyond its end sets no cap.
  for (size_t i = 0; i < ids.size() && i < idHz.size(); ++i) {
    if (ids[i] == id) take(idHz[i]);
  }
  if (name.empty()) return lowest;
  const std::string text(name);
  for (size_t i = 0; i < patterns.size() && i < patternHz.size(); ++i) {
    if (fnmatch(patterns[i].c_str(), text.c_str(), FNM_PATHNAME) == 0) take(patternHz[i]);
  }
  return lowest;
}

namespace {

// Calls take(index) for every entry that selects the stream.
template <typename Take>
void ForEachEntry(const Selection& s, std::string_view name, int64_t id, Take take) {
  // The flag passed to take says which lists the index belongs to: false for the id lists, true
  // for the pattern lists. `every` is not visited here, so callers start from its value.
  for (size_t i = 0; i < s.ids.size(); ++i) {
    if (s.ids[i] == id) take(false, i);
  }
  if (name.empty()) return;
  const std::string text(name);
  for (size_t i = 0; i < s.patterns.size(); ++i) {
    if (fnmatch(s.patterns[i].c_str(), text.c_str(), FNM_PATHNAME) == 0) take(true, i);
  }
}

}  // namespace

int Selection::Priority(std::string_view name, int64_t id) const {
  // kNoPriority has to lie below the priorities a request may give, or the maximum would hide
  // them. It keeps "not given" apart from 0: a lone match of -5 gives -5, and 0 is the answer only
  // when no matching entry set one.
  int best = every ? everyPriority : kNoPriority;
  ForEachEntry(*this, name, id, [&](bool pattern, size_t i) {
    const auto& v = pattern ? patternPriority : idPriority;
    if (i < v.size()) best = std::max(best, v[i]);
  });
  return best == kNoPriority ? 0 : best;
}

uint64_t Selection::MaxAgeUs(std::string_view name, int64_t id) const {
  uint64_t lowest = every ? everyAgeUs : 0;
  ForEachEntry(*this, name, id, [&](bool pattern, size_t i) {
    const auto& v = pattern ? patternAgeUs : idAgeUs;
    // 0 means no limit, so it is skipped as a candidate and replaced as a starting value.
    if (i < v.size() && v[i] != 0 && (lowest == 0 || v[i] < lowest)) lowest = v[i];
  });
  return lowest;
}

// Reads digits with a unit directly behind them: "30s" gives 30 and "s", so 30'000'000 us. A bare
// "30", "1.5s" or "30 s" leaves a rest that is no unit and fails. *us is written only on success.
bool ParseAge(std::string_view text, uint64_t* us) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (r.ec != std::errc() || r.ptr == text.data()) return false;
  const std::string_view unit(r.ptr, static_cast<size_t>(end - r.ptr));
  uint64_t scale = 0;
  if (unit == "us") scale = 1;
  if (unit == "ms") scale = 1000;
  if (unit == "s") scale = 1000000;
  if (unit == "m") scale = 60000000;
  // Dividing the maximum tests for overflow before the multiplication, which would wrap silently.
  if (scale == 0 || value > std::numeric_limits<uint64_t>::max() / scale) return false;
  *us = value * scale;
  return true;
}

namespace {

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// A key of the object form: an id when it is decimal digits only.
bool ParseStreamKey(const std::string& key, const nlohmann::json& options, Selection* s,
                    std::string* error) {
  // Dumping the key as JSON quotes and escapes it, so that a newline in it cannot split the
  // message; the replace handler avoids the exception that invalid UTF-8 would raise.
  const std::string quoted = nlohmann::json(key).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
  if (key.empty() || key.size() > 255) {
    return Fail(error, "streams: a name or glob has 1 to 255 bytes");
  }
  if (!options.is_object()) {
    return Fail(error, "streams: the options of " + quoted + " are not an object like {\"max_hz\": 2}");
  }
  double hz = 0;
  int priority = Selection::kNoPriority;
  uint64_t ageUs = 0;
  for (const auto& [name, v] : options.items()) {
    if (name == "max_hz") {
      // The type is tested first because get<double>() throws on a value that is not a number.
      if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > kMaxHz) {
        return Fail(error,
                    "streams: max_hz of " + quoted + " is not a number above 0, at most 1000000");
      }
      hz = v.get<double>();
    } else if (name == "priority") {
      if (!v.is_number_integer() || v.get<int64_t>() < -kMaxPriority ||
          v.get<int64_t>() > kMaxPriority) {
        return Fail(error, "streams: priority of " + quoted +
                               " is not an integer from -1000 to 1000");
      }
      priority = static_cast<int>(v.get<int64_t>());
    } else if (name == "max_age_ms") {
      // The lower bound must come before the cast, which would turn a negative number into a huge
      // one.
      if (!v.is_number_integer() || v.get<int64_t>() < 1 ||
          static_cast<uint64_t>(v.get<int64_t>()) > kMaxAgeMs) {
        return Fail(error, "streams: max_age_ms of " + quoted +
                               " is not an integer from 1 to 3600000");
      }
      ageUs = static_cast<uint64_t>(v.get<int64_t>()) * 1000;
    } else {
      return Fail(error, "streams: unknown option " + nlohmann::json(name).dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             " of " + quoted);
    }
  }
  // Kept out of the patterns because a glob would stop at '/' and miss unnamed streams. Its
  // options have fields of their own, which the lookups read first.
  if (key == "**") {
    s->every = true;
    s->everyHz = hz;
    s->everyPriority = priority;
    s->everyAgeUs = ageUs;
    return true;
  }
  int64_t id = 0;
  const auto r = std::from_chars(key.data(), key.data() + key.size(), id);
  // The whole key must be consumed: "12" is an id, while "12a" is a pattern, and so is "-3",
  // although it parses as a number.
  if (r.ec == std::errc() && r.ptr == key.data() + key.size() && key[0] != '-' && key[0] != '+') {
    if (id > std::numeric_limits<int32_t>::max()) {
      return Fail(error, "streams: " + quoted + " is neither a name, a glob nor a stream id");
    }
    // The four lists grow together, also when an option was not given, so that one index means the
    // same entry in each.
    s->ids.push_back(id);
    s->idHz.push_back(hz);
    s->idPriority.push_back(priority);
    s->idAgeUs.push_back(ageUs);
  } else {
    s->patterns.push_back(key);
    s->patternHz.push_back(hz);
    s->patternPriority.push_back(priority);
    s->patternAgeUs.push_back(ageUs);
  }
  return true;
}

bool ParseStreams(const nlohmann::json& value, Selection* out, std::string* error) {
  if (value.is_object()) {
    if (value.size() > kMaxPatterns) {
      return Fail(error, "streams: more than " + std::to_string(kMaxPatterns) + " entries");
    }
    Selection s;
    // Left set, `all` would select everything whatever the entries say. An empty object is
    // accepted and adds no entry.
    s.all = false;
    for (const auto& [key, options] : value.items()) {
      if (!ParseStreamKey(key, options, &s, error)) return false;
    }
    *out = std::move(s);
    return true;
  }
  if (!value.is_array()) return Fail(error, "streams: not a list of names, globs and ids");
  if (value.size() > kMaxPatterns) {
    return Fail(error, "streams: more than " + std::to_string(kMaxPatterns) + " entries");
  }
  // Filled apart from *out, so a bad item halfway through leaves the caller's selection as it was.
  // Entries of this form carry no options, and their option lists stay empty.
  Selection s;
  s.all = false;
  for (const auto& item : value) {
    if (item.is_string()) {
      const auto& text = item.get_ref<const std::string&>();
      if (text.empty() || text.size() > 255) {
        return Fail(error, "streams: a name or glob has 1 to 255 bytes");
      }
      s.patterns.push_back(text);
    } else if (item.is_number_integer() && item.get<int64_t>() >= 0 &&
               item.get<int64_t>() <= std::numeric_limits<int32_t>::max()) {
      s.ids.push_back(item.get<int64_t>());
    } else {
      return Fail(error, "streams: " + item.dump() + " is neither a name, a glob nor a stream id");
    }
  }
  *out = std::move(s);
  return true;
}

// The allowed characters leave out '/', and "." and ".." are refused, so a valid name is one plain
// path component.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// The JSON type decides the meaning: "30s" is an age of 30'000'000 us, the number 30000000 a point
// in robot time. Both land in sinceUs, so sinceIsAge has to be read with it. Negative numbers and
// fractions are not unsigned and fail.
bool ParseSince(const nlohmann::json& value, Request* r, std::string* error) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!ParseAge(text, &r->sinceUs)) {
      return Fail(error, "since: " + value.dump() + " is not an age like 30s");
    }
    r->sinceIsAge = true;
  } else if (value.is_number_unsigned()) {
    r->sinceUs = value.get<uint64_t>();
    r->sinceIsAge = false;
  } else {
    return Fail(error, "since: " + value.dump() + " is neither an age nor a robot time in us");
  }
  r->hasSince = true;
  return true;
}

}  // namespace

bool ParseRequest(std::string_view line, Request* request, std::string* error) {
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  const auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Fail(error, "a request is one JSON object on a line");
  }
  if (json.empty()) return Fail(error, "a request has streams, since, trigger or ping");
  // Collected here and moved out at the end, so a request with one bad key has no effect on
  // *request.
  Request r;
  bool window = false;
  for (const auto& [key, value] : json.items()) {
    if (key == "streams") {
      if (!ParseStreams(value, &r.streams, error)) return false;
      // Tells a request that selects nothing from one that does not mention streams.
      r.hasStreams = true;
    } else if (key == "since") {
      if (!ParseSince(value, &r, error)) return false;
    } else if (key == "trigger") {
      if (!value.is_string() || !ValidName(value.get_ref<const std::string&>())) {
        return Fail(error, "trigger: " + value.dump() +
                               " is not a name of 1 to 64 letters, digits, '.', '_' or '-'");
      }
      r.trigger = value.get<std::string>();
      r.hasTrigger = true;
    } else if (key == "pre" || key == "post") {
      uint64_t* us = key == "pre" ? &r.preUs : &r.postUs;
      if (!value.is_string() || !ParseAge(value.get_ref<const std::string&>(), us)) {
        return Fail(error, key + ": " + value.dump() + " is not an age like 30s");
      }
      window = true;
    } else if (key == "ping") {
      if (!value.is_number()) return Fail(error, "ping: " + value.dump() + " is not a number");
      // Kept as JSON text rather than converted, so a large integer does not lose digits in a
      // double.
      r.ping = value.dump();
      r.hasPing = true;
    } else if (key == "compress") {
      if (!value.is_string() || value.get_ref<const std::string&>() != "zstd") {
        return Fail(error, "compress: " + value.dump() + " is not a method this hub has (\"zstd\")");
      }
      r.compress = true;
    } else if (key == "max_kbps") {
      // 0 is accepted here, unlike for max_hz, and hasMaxKbps tells it from a key that was not
      // sent.
      if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
          static_cast<uint64_t>(value.get<int64_t>()) > kMaxKbps) {
        return Fail(error, "max_kbps: " + value.dump() + " is not an integer from 0 to 10000000");
      }
      r.maxKbps = static_cast<uint64_t>(value.get<int64_t>());
      r.hasMaxKbps = true;
    } else {
      // An unknown key fails the whole request, so a misspelt one is reported rather than ignored.
      return Fail(error, "unknown request key " + nlohmann::json(key).dump());
    }
  }
  // Tested after the loop because the object yields its keys sorted: "post" and "pre" come before
  // "trigger", wherever the client put them.
  if (window && !r.hasTrigger) return Fail(error, "pre and post belong to a trigger");
  *request = std::move(r);
  return true;
}

}  // namespace quorl::hub
