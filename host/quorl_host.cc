/*
 * Puts a C interface over a Session. Feeding bytes makes the session call back into the handle,
 * which copies each packet, and each loss event if asked for, into queues that the poll functions
 * empty into the caller's arrays. The cursors next and nextLoss mark how far each queue is polled,
 * and a loss event's index among the packets keeps the two in order. Stream names become numeric
 * ids that outlast catalogs and resets. The functions that write JSON lines or parse a layout need
 * no handle.
 */
#include "host/quorl_host.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/json_text.h"
#include "host/session.h"

namespace {

using quorl::host::LossEvent;
using quorl::host::Session;
using quorl::host::SessionPacket;

// Bindings read arrays of packets with a fixed record size (Python: the
// format in python/quorl/_lib.py).
static_assert(sizeof(quorl_host_packet) == 48, "quorl_host_packet changed size");

// Entry 0 of names is the empty name, so real names get ids 1 to 65535 and the table ends at 65536
// entries.
constexpr size_t kMaxNames = 65535;

// A loss event waiting for poll_losses: due once `at` packets are polled.
struct WaitingLoss {
  quorl_host_loss loss;
  size_t at;  // index into quorl_host::waiting of the first packet after it
};

// A decoded packet waiting for poll; offsets into quorl_host::held.
struct Waiting {
  // Its payload_offset and fields_offset stay 0 here; poll fills them in, since they depend on the
  // caller's array.
  quorl_host_packet packet;
  size_t offset;  // payload, then fields
  size_t bytes;
};

}  // namespace

// The session's callbacks capture this, so a handle must stay at one address and not be copied or
// moved. Members are built in the order they are declared: session comes before the names and
// queues its callbacks use, so no callback may run until the constructor is done.
struct quorl_host {
  explicit quorl_host(uint32_t maxRecordSize, int flags)
      : wantFields((flags & QUORL_HOST_FIELDS) != 0),
        wantLosses((flags & QUORL_HOST_LOSSES) != 0),
        session(Callbacks(), Session::Options{maxRecordSize}) {
    names.emplace_back();  // id 0: no name
    nameByWire.fill(0);
  }

  Session::Callbacks Callbacks() {
    Session::Callbacks on;
    on.packet = [this](const SessionPacket& p) {
      Hold(p);
      return true;
    };
    on.catalogChanged = [this] { NameCatalog(); };
    on.loss = [this](const LossEvent& e) {
      // Dropped unless asked for: poll stops at the first loss event not yet taken, so a caller
      // that never polls losses would get no packet after it.
      if (wantLosses) HoldLoss(e);
    };
    return on;
  }

  // Gives every name of the new catalog its id, so that each packet takes
  // the name it had when it arrived, not the one of a later catalog.
  void NameCatalog() {
    // Wire ids that the new catalog does not list fall back to 0, no name, instead of keeping the
    // old catalog's.
    nameByWire.fill(0);
    for (const quorl::host::StreamInfo& info : session.catalog()) nameByWire[info.wire] = Intern(info.name);
  }

  // Gives a name its id: the one it already has, or else its index at the end of names. Entries
  // are never removed or reordered, so an id handed out keeps its meaning. An empty name, or a new
  // one when the table is full, gets 0.
  uint32_t Intern(const std::string& name) {
    if (name.empty()) return 0;
    auto it = nameIds.find(name);
    if (it != nameIds.end()) return it->second;
    if (names.size() > kMaxNames) return 0;
    const uint32_t id = static_cast<uint32_t>(names.size());
    names.push_back(name);
    nameIds.emplace(name, id);
    return id;
  }

  void HoldLoss(const LossEvent& e) {
    WaitingLoss w{};
    // The index that the next packet will get: with two packets in waiting it is 2, and the event
    // is due once packets 0 and 1 are polled.
    w.at = waiting.size();
    w.loss.id = e.id;
    w.loss.lost_since = e.lostSince;
    w.loss.written = e.written;
    w.loss.sent = e.sent;
    w.loss.lost = e.lost;
    w.loss.lost_total = e.totals != nullptr ? e.totals->lost : 0;
    w.loss.name_id = e.info != nullptr ? nameByWire[e.wire] : 0;
    w.loss.wire = e.wire;
    w.loss.gone = e.gone ? 1 : 0;
    w.loss.decimated_since = e.decimatedSince;
    w.loss.decimated_total = e.totals != nullptr ? e.totals->decimated : 0;
    losses.push_back(w);
  }

  // Copies a packet into the queue, since the session reuses its bytes afterwards. The payload
  // goes to the end of held with the fields text right behind it; a payload of 8 bytes and 20 of
  // fields give bytes = 28. The name id is looked up now, while nameByWire still belongs to the
  // catalog the packet arrived under.
  void Hold(const SessionPacket& p) {
    Waiting w{};
    // An offset and not a pointer, because held may move its storage as it grows.
    w.offset = held.size();
    w.packet.t_robot_us = p.robotUs;
    w.packet.t_utc_ns = p.utcNs;
    w.packet.timestamp = p.packet.timestamp;
    w.packet.size = p.packet.size;
    w.packet.sender = p.packet.sender;
    w.packet.stream = p.packet.stream;
    w.packet.has_utc = p.hasUtc ? 1 : 0;
    w.packet.name_id = p.name.empty() ? 0 : nameByWire[p.packet.stream];
    if (p.packet.size > 0) held.insert(held.end(), p.packet.payload, p.packet.payload + p.packet.size);
    if (wantFields) {
      fields.clear();
      // When this gives false, has_fields and fields_size keep the zeros of w{}, and nothing of
      // the text reaches held.
      if (p.fields.AppendJson(&fields)) {
        w.packet.has_fields = 1;
        w.packet.fields_size = static_cast<uint32_t>(fields.size());
        held.insert(held.end(), fields.begin(), fields.end());
      }
    }
    w.bytes = held.size() - w.offset;
    waiting.push_back(w);
  }

  // Keeps the message for quorl_host_error and hands the code back, so that a caller can return
  // both in one statement.
  int Fail(int code, const std::string& message) {
    error = message;
    return code;
  }

  // Drops what was polled once nothing waits any more.
  void Trim() {
    // Both queues must be used up, because each loss event's at is an index into waiting: clearing
    // the packets alone would leave it pointing at the wrong place. Until then the bytes of polled
    // packets stay in held too, so a caller that always leaves something waiting makes it grow.
    if (next == waiting.size() && nextLoss == losses.size()) {
      waiting.clear();
      held.clear();
      next = 0;
      losses.clear();
      nextLoss = 0;
    }
  }

  bool wantFields;
  bool wantLosses;
  Session session;
  std::vector<std::string> names;  // by id
  std::unordered_map<std::string, uint32_t> nameIds;
  std::array<uint32_t, 256> nameByWire;  // ids of the current catalog's names
  std::vector<WaitingLoss> losses;
  size_t nextLoss = 0;
  std::vector<Waiting> waiting;
  size_t next = 0;            // first waiting packet not yet polled
  std::vector<uint8_t> held;  // their bytes
  std::string fields;         // reused for each packet's fields
  std::string error;
};

extern "C" {

quorl_host* quorl_host_create(uint32_t max_record_size, int flags, char* err, size_t err_size) {
  // No C++ exception may pass into a C caller, so any that the constructor throws ends here as a
  // null handle.
  try {
    return new quorl_host(max_record_size == 0 ? quorl::wire::kMaxPacketSize : max_record_size,
                          flags);
  } catch (...) {
    if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "out of memory");
    return nullptr;
  }
}

void quorl_host_destroy(quorl_host* h) { delete h; }

// Prepares for a new connection. The names and their ids stay, so ids the caller still holds can
// be looked up, but nameByWire is emptied: packets that come before the new connection's catalog
// have no name.
int quorl_host_reset(quorl_host* h) {
  if (h == nullptr) return QUORL_HOST_EINVAL;
  h->session.Reset();
  h->waiting.clear();
  h->held.clear();
  h->next = 0;
  h->losses.clear();
  h->nextLoss = 0;
  h->nameByWire.fill(0);
  return QUORL_HOST_OK;
}

int quorl_host_feed(quorl_host* h, const uint8_t* data, size_t size) {
  if (h == nullptr || (data == nullptr && size > 0)) return QUORL_HOST_EINVAL;
  // The session runs the callbacks inside Feed, so this also catches a failed allocation while a
  // packet or loss is being queued.
  try {
    h->session.Feed(data, size);
  } catch (...) {
    return h->Fail(QUORL_HOST_EINTERNAL, "out of memory");
  }
  // Packets queued before the error are kept and can still be polled; only a reset or destroy
  // drops them.
  if (h->session.failed()) {
    return h->Fail(QUORL_HOST_EWIRE, "wire format error: " + h->session.error().Message());
  }
  return QUORL_HOST_OK;
}

int quorl_host_poll(quorl_host* h, quorl_host_packet* packets, size_t max_packets, uint8_t* bytes,
                    size_t bytes_size, size_t* count) {
  if (h == nullptr || count == nullptr || (packets == nullptr && max_packets > 0) ||
      (bytes == nullptr && bytes_size > 0)) {
    return QUORL_HOST_EINVAL;
  }
  *count = 0;
  bytes_size = std::min<size_t>(bytes_size, UINT32_MAX);  // offsets are 32-bit
  size_t used = 0;
  // Packets stop before the next loss event that is not yet handed over.
  size_t end = h->waiting.size();
  // With packets 0 to 4 waiting and the next loss event at 2, poll hands over 0 and 1, then gives
  // a count of 0 until quorl_host_poll_losses has taken the event.
  if (h->nextLoss < h->losses.size()) end = std::min(end, h->losses[h->nextLoss].at);
  while (*count < max_packets && h->next < end) {
    const Waiting& w = h->waiting[h->next];
    // used never passes bytes_size, so the subtraction cannot wrap.
    if (w.bytes > bytes_size - used) {
      // A full array is an error only when not even the first packet fits. With 60 bytes and
      // packets of 40 and 30, this call returns one packet and the next call the other. In the
      // error case next has not moved, so a call with a larger array gets the same packet.
      if (*count > 0) break;
      return h->Fail(QUORL_HOST_ESPACE, "the next packet needs " + std::to_string(w.bytes) +
                                            " bytes, the array has " + std::to_string(bytes_size));
    }
    quorl_host_packet p = w.packet;
    // With 40 bytes used and a payload of 8, the payload starts at 40 and the fields at 48, the
    // order Hold stored them in.
    p.payload_offset = static_cast<uint32_t>(used);
    p.fields_offset = static_cast<uint32_t>(used + p.size);
    if (w.bytes > 0) std::memcpy(bytes + used, h->held.data() + w.offset, w.bytes);
    used += w.bytes;
    packets[(*count)++] = p;
    ++h->next;
  }
  h->Trim();
  return QUORL_HOST_OK;
}

int quorl_host_poll_losses(quorl_host* h, quorl_host_loss* losses, size_t max_losses,
                           size_t* count) {
  if (h == nullptr || count == nullptr || (losses == nullptr && max_losses > 0)) {
    return QUORL_HOST_EINVAL;
  }
  *count = 0;
  // An event is due when every packet before it is polled: one at 2 waits while next is 0 or 1.
  // Events are queued in order, so the first that is not due ends the loop.
  while (*count < max_losses && h->nextLoss < h->losses.size() &&
         h->losses[h->nextLoss].at <= h->next) {
    losses[(*count)++] = h->losses[h->nextLoss++].loss;
  }
  h->Trim();
  return QUORL_HOST_OK;
}

const char* quorl_host_name(const quorl_host* h, uint32_t name_id) {
  if (h == nullptr || name_id >= h->names.size()) return "";
  return h->names[name_id].c_str();
}

// Also counts packets held back behind a loss event, so this can be above 0 while poll gives none.
size_t quorl_host_pending(const quorl_host* h) {
  return h == nullptr ? 0 : h->waiting.size() - h->next;
}

int quorl_host_counts_of(const quorl_host* h, uint8_t wire, quorl_host_counts* out) {
  if (h == nullptr || out == nullptr) return QUORL_HOST_EINVAL;
  // The initializer below goes by position, so its order must follow the members of
  // quorl_host_counts.
  const quorl::host::StreamCounts& c = h->session.Counts(wire);
  *out = quorl_host_counts{c.received, c.written, c.sent, c.lost};
  return QUORL_HOST_OK;
}

int quorl_host_stream_of(const quorl_host* h, uint8_t wire, quorl_host_stream* out) {
  if (h == nullptr || out == nullptr) return QUORL_HOST_EINVAL;
  // The strings handed out below point into this StreamInfo and are not copied, so they last no
  // longer than the session keeps it.
  const quorl::host::StreamInfo* info = h->session.Stream(wire);
  if (info == nullptr) return QUORL_HOST_ENOTFOUND;
  *out = quorl_host_stream{info->id,
                           info->type,
                           info->pid,
                           info->program.c_str(),
                           info->name.c_str(),
                           info->encodingName.c_str(),
                           info->layoutText.c_str(),
                           info->units.c_str(),
                           info->wire};
  return QUORL_HOST_OK;
}

int quorl_host_find_stream(const quorl_host* h, const char* name, uint8_t* wire) {
  if (h == nullptr || name == nullptr || wire == nullptr) return QUORL_HOST_EINVAL;
  const quorl::host::StreamInfo* info = h->session.FindStream(name);
  if (info == nullptr) return QUORL_HOST_ENOTFOUND;
  *wire = info->wire;
  return QUORL_HOST_OK;
}

int quorl_host_get_status(const quorl_host* h, quorl_host_status* out) {
  if (h == nullptr || out == nullptr) return QUORL_HOST_EINVAL;
  // Filled by position as well: a member added to quorl_host_status needs its value at the same
  // place below.
  const quorl::host::Counters& c = h->session.counters();
  *out = quorl_host_status{c.metaRecords,
                           c.malformedMeta,
                           c.unknownMeta,
                           c.notMetaOn191,
                           c.catalogs,
                           static_cast<uint8_t>(h->session.metaSeen()),
                           static_cast<uint8_t>(h->session.hasClock()),
                           static_cast<uint8_t>(h->session.noMetaNoticed())};
  return QUORL_HOST_OK;
}

namespace {

// Sets the length before checking the room, so a call with a null out and out_size 0 learns how
// many bytes to provide. A line that does not fit is not copied in part.
int CopyLine(const std::string& line, char* out, size_t out_size, size_t* length) {
  *length = line.size();
  if (line.size() > out_size) return QUORL_HOST_ESPACE;
  if (!line.empty()) std::memcpy(out, line.data(), line.size());
  return QUORL_HOST_OK;
}

}  // namespace

// Rebuilds the line from a polled packet. Its offsets count from the start of the array given to
// poll, so bytes must be that whole array, not the packet's own part of it. bytes may be null only
// when the packet has neither payload nor fields.
int quorl_host_json_line(const quorl_host_packet* packet, const uint8_t* bytes, const char* name,
                         size_t name_size, uint64_t recv_micros, char* out, size_t out_size,
                         size_t* length) {
  if (packet == nullptr || length == nullptr || (out == nullptr && out_size > 0) ||
      (bytes == nullptr && (packet->size > 0 || packet->has_fields)) ||
      (name == nullptr && name_size > 0)) {
    return QUORL_HOST_EINVAL;
  }
  quorl::host::JsonLinePacket line;
  line.sender = packet->sender;
  line.stream = packet->stream;
  line.timestamp = packet->timestamp;
  // Keeps a null pointer null instead of adding an offset to it, which C++ does not define for
  // offsets other than 0.
  line.payload = bytes == nullptr ? nullptr : bytes + packet->payload_offset;
  line.size = packet->size;
  line.name = std::string_view(name, name_size);
  line.robotUs = packet->t_robot_us;
  line.hasUtc = packet->has_utc != 0;
  line.utcNs = packet->t_utc_ns;
  line.recvMicros = recv_micros;
  const std::string_view fields =
      packet->has_fields ? std::string_view(reinterpret_cast<const char*>(bytes) +
                                                packet->fields_offset,
                                            packet->fields_size)
                         : std::string_view();
  std::string text;
  quorl::host::AppendJsonLine(line, fields, &text);
  return CopyLine(text, out, out_size, length);
}

int quorl_host_loss_line(uint8_t wire, const char* name, size_t name_size, uint64_t lost,
                         uint64_t lost_total, char* out, size_t out_size, size_t* length) {
  if (length == nullptr || (out == nullptr && out_size > 0) || (name == nullptr && name_size > 0)) {
    return QUORL_HOST_EINVAL;
  }
  std::string text;
  // No decimated counts are passed, so the line is built with the function's defaults for them.
  quorl::host::AppendJsonLossLine(wire, std::string_view(name, name_size), lost, lost_total,
                                  &text);
  return CopyLine(text, out, out_size, length);
}

// Only Fail sets this text, and neither a successful call nor a reset clears it. Look at the
// returned code first: a null argument or an unknown stream gives a code without a new message.
const char* quorl_host_error(const quorl_host* h) {
  if (h == nullptr) return "no handle";
  return h->error.c_str();
}

}  // extern "C"

extern "C" int quorl_host_parse_layout(const char* layout, quorl_host_field* fields,
                                       size_t max_fields, size_t* count, uint32_t* size,
                                       char* err, size_t err_size) {
  // There is no handle to keep a message in, so the reason goes to err, cut to err_size and ended
  // with a NUL.
  auto fail = [&](int code, const std::string& why) {
    if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "%s", why.c_str());
    return code;
  };
  if (layout == nullptr || count == nullptr || size == nullptr ||
      (fields == nullptr && max_fields > 0)) {
    return fail(QUORL_HOST_EINVAL, "a null pointer");
  }
  quorl::Layout parsed;
  try {
    const quorl::DescriptionStatus status = quorl::ParseLayout(layout, &parsed);
    if (!status.ok()) return fail(QUORL_HOST_EINVAL, status.message);
  } catch (...) {
    return fail(QUORL_HOST_EINTERNAL, "out of memory");
  }
  *count = parsed.fields.size();
  *size = parsed.size;
  // The count and size are already set, so a caller can make a larger array and call again: two
  // fields with max_fields 1 give QUORL_HOST_ESPACE and a count of 2. No field is written in that
  // case.
  if (parsed.fields.size() > max_fields) {
    return fail(QUORL_HOST_ESPACE, "the layout has " + std::to_string(parsed.fields.size()) +
                                       " fields, the array " + std::to_string(max_fields));
  }
  for (size_t i = 0; i < parsed.fields.size(); ++i) {
    const quorl::LayoutField& f = parsed.fields[i];
    quorl_host_field& out = fields[i];
    out = quorl_host_field{};
    // Names are at most kMaxNameLength (64) bytes, which the array holds.
    std::snprintf(out.name, sizeof out.name, "%s", f.name.c_str());
    out.type = static_cast<uint8_t>(f.type);
    out.array = f.array ? 1 : 0;
    out.count = f.count;
    out.offset = f.offset;
  }
  return QUORL_HOST_OK;
}

// The type is passed on as a bare number, so both enums must agree. An entry put in the middle of
// just one of them shifts its F64 or char value and stops the build here.
static_assert(QUORL_FIELD_U8 == static_cast<int>(quorl::FieldType::kU8) &&
              QUORL_FIELD_F64 == static_cast<int>(quorl::FieldType::kF64) &&
              QUORL_FIELD_CHAR == static_cast<int>(quorl::FieldType::kChar));

namespace quorl::host {
// Lends C++ code the session inside the handle. The handle still owns it, so the pointer ends with
// quorl_host_destroy; h must not be null.
Session* SessionOf(quorl_host* h) { return &h->session; }
}  // namespace quorl::host
