// What a client of quorl-hub may send: one JSON object per line (LF, CR LF
// allowed), at most kMaxLine bytes. Nothing else is read; a longer line, or a
// line with a NUL or other control byte, ends that client's connection.
//
//   {"streams": ["imu/*", "demo/log", 20]}
//       receive only these streams: names, globs (fnmatch, '*' stays within
//       one '/' part) or stream ids. [] receives none; the meta stream always
//       comes. Patterns are matched again whenever the catalog changes, so a
//       stream that comes later is selected too.
//   {"streams": {"demo/frames": {"max_hz": 2}, "imu/*": {"max_hz": 50}, "demo/log": {}}}
//       the same selection as an object: its keys are the names, globs and
//       ids (a key of decimal digits only is a stream id), each with its
//       options ({} for none). "max_hz" (a number above 0, at most 1000000)
//       caps the rate at which that stream's packets are sent to this
//       client, by robot time: a packet is sent when a period has passed
//       since the last one sent (a tenth of a period early is on time, and
//       the long-run rate stays within the cap), so a live client gets the
//       newest packet when each period ends; the packets skipped are counted
//       as "decimated" in its loss records. A stream selected by several
//       keys takes the lowest cap among them. The key "**" selects every
//       stream of the catalog, so that {"**": {}, "demo/frames": {"max_hz": 2}}
//       caps one stream and keeps the rest.
//       With a budget (max_kbps, below) two more options count:
//       "priority" (an integer, -1000 to 1000, default 0; higher goes
//       first; among equal priorities the streams offering fewer bytes a
//       second go first, so small low-rate streams lead by default; a stream
//       selected by several keys takes the highest given) and "max_age_ms"
//       (an integer, 1 to 3600000, default 1000: a packet further than that
//       behind the newest packet is dropped rather than sent stale; the
//       lowest given wins).
//   {"max_kbps": 2000}
//       a byte budget for this client: at most that many kbit a second of
//       its streams' records (as framed, before any compression; the meta
//       stream is not counted), with a burst of 100 ms of it. When the
//       streams offer more, the stream ranked first waits for the budget
//       (its newest packets stay whole) and the packets of lower ranks are
//       dropped, counted as "dropped" in the loss records. 0 ends the
//       budget; at most 10000000. It stays until the next max_kbps.
//   {"since": "30s"}         an age: us, ms, s or m
//   {"since": 1234567890}    a robot time: the daemon's CLOCK_MONOTONIC in us
//       first the backlog from then on, then live; packets this connection
//       was already sent are not sent again. A second since is refused
//       until the backlog of the first has been sent.
//   {"streams": ["demo/*"], "since": "10s"}   both at once
//   {"ping": 17}             a number of the client's (its send time, say),
//       answered at once with the daemon's robot clock and UTC:
//       QRM1{"kind":"pong","ping":17,"mono_us":123456789012,"utc_ns":1798000000123456000}
//       (the daemon's clock records placed on the hub's own monotonic
//       clock, hub/robot_clock.h; an error before the daemon's first clock
//       record). quorl-recv --ping sends its wall clock in microseconds.
//   {"trigger": "bump", "pre": "30s", "post": "10s"}
//       with --record-dir: an MCAP file of the window from pre before now
//       to post after it (defaults 30s and 10s), answered at once with
//       QRM1{"kind":"trigger","trigger":"bump","file":"DIR/bump-20270103T045501Z.mcap",
//            "from_us":...,"until_us":...}
//       (the file's whole window, in robot time); a trigger whose window
//       meets one being recorded extends that file instead. Names: 1 to 64 of A-Z a-z 0-9 . _ -
//   {"compress": "zstd"}
//       the rest of this connection's byte stream is compressed. At the next
//       block boundary the hub answers with a meta record, the last record
//       of the last plain block:
//         QRM1{"kind":"compress","compress":"zstd"}
//       and every byte after that block is one zstd stream (frames, one
//       after another) that decompresses to the wire format, going on from
//       a block boundary. The hub flushes the stream at every batch it
//       writes, so nothing waits in the compressor. A plain TCP reader either
//       does not ask, or feeds the bytes after that block to a zstd
//       decompressor (zstd -d). Once on, it stays on: asking again is
//       answered by nothing, "none" or any other method is refused.
//
// A request takes effect at the next block boundary of the client's byte
// stream. A bad request changes nothing and is answered on the meta stream:
//   QRM1{"kind":"error","error":"since: \"3x\" is not an age like 30s"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::hub {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxPatterns = 256;
constexpr double kMaxHz = 1e6;
constexpr int kMaxPriority = 1000;
constexpr uint64_t kMaxAgeMs = 3'600'000;
constexpr uint64_t kMaxKbps = 10'000'000;

struct Selection {
  bool all = true;                    // no streams request yet
  std::vector<std::string> patterns;  // names and globs
  std::vector<int64_t> ids;
  // The rate caps of `patterns` and `ids`, index for index, in Hz; 0: none.
  // Empty when the selection came as a list.
  std::vector<double> patternHz, idHz;
  // Their budget options, index for index too: priorities (kNoPriority:
  // none given) and age limits (0: none given).
  static constexpr int kNoPriority = -(kMaxPriority + 1);
  std::vector<int> patternPriority, idPriority;
  std::vector<uint64_t> patternAgeUs, idAgeUs;
  // The key "**": every stream of the catalog, capped at everyHz when not 0.
  bool every = false;
  double everyHz = 0;
  int everyPriority = kNoPriority;
  uint64_t everyAgeUs = 0;
  bool Selects(std::string_view name, int64_t id) const;
  // The lowest cap among the entries that select the stream; 0: none.
  double MaxHz(std::string_view name, int64_t id) const;
  // The highest priority given by the entries that select it; 0: none.
  int Priority(std::string_view name, int64_t id) const;
  // The lowest age limit given by them, in us; 0: none.
  uint64_t MaxAgeUs(std::string_view name, int64_t id) const;
};

struct Request {
  bool hasStreams = false;
  Selection streams;
  bool hasSince = false;
  bool sinceIsAge = false;
  uint64_t sinceUs = 0;  // the age, or the robot time
  bool hasTrigger = false;
  std::string trigger;
  uint64_t preUs = 30'000'000, postUs = 10'000'000;
  bool hasPing = false;
  std::string ping;  // the number as JSON text
  bool compress = false;  // {"compress": "zstd"}
  bool hasMaxKbps = false;
  uint64_t maxKbps = 0;  // 0: no budget
};

// Parses one line (without its line end). False with *error, a sentence for
// the client, when it is not a request.
bool ParseRequest(std::string_view line, Request* request, std::string* error);

// "30s", "500ms", "2m", "100us" to microseconds; false when not an age.
bool ParseAge(std::string_view text, uint64_t* us);

}  // namespace quorl::hub
