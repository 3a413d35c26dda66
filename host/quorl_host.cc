#include "host/quorl_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/session.h"

namespace {

using quorl::host::Session;
using quorl::host::SessionPacket;

// A decoded packet waiting for poll; offsets into quorl_host::held.
struct Waiting {
  quorl_host_packet packet;
  size_t offset;  // payload, then fields
  size_t bytes;
};

}  // namespace

struct quorl_host {
  explicit quorl_host(uint32_t maxRecordSize, int flags)
      : wantFields((flags & QUORL_HOST_FIELDS) != 0),
        session(Callbacks(), Session::Options{maxRecordSize}) {}

  Session::Callbacks Callbacks() {
    Session::Callbacks on;
    on.packet = [this](const SessionPacket& p) {
      Hold(p);
      return true;
    };
    return on;
  }

  void Hold(const SessionPacket& p) {
    Waiting w{};
    w.offset = held.size();
    w.packet.t_robot_us = p.robotUs;
    w.packet.t_utc_ns = p.utcNs;
    w.packet.timestamp = p.packet.timestamp;
    w.packet.size = p.packet.size;
    w.packet.sender = p.packet.sender;
    w.packet.stream = p.packet.stream;
    w.packet.has_utc = p.hasUtc ? 1 : 0;
    if (p.packet.size > 0) held.insert(held.end(), p.packet.payload, p.packet.payload + p.packet.size);
    if (wantFields) {
      fields.clear();
      if (p.fields.AppendJson(&fields)) {
        w.packet.has_fields = 1;
        w.packet.fields_size = static_cast<uint32_t>(fields.size());
        held.insert(held.end(), fields.begin(), fields.end());
      }
    }
    w.bytes = held.size() - w.offset;
    waiting.push_back(w);
  }

  int Fail(int code, const std::string& message) {
    error = message;
    return code;
  }

  bool wantFields;
  Session session;
  std::vector<Waiting> waiting;
  size_t next = 0;            // first waiting packet not yet polled
  std::vector<uint8_t> held;  // their bytes
  std::string fields;         // reused for each packet's fields
  std::string error;
};

extern "C" {

quorl_host* quorl_host_create(uint32_t max_record_size, int flags, char* err, size_t err_size) {
  try {
    return new quorl_host(max_record_size == 0 ? quorl::wire::kMaxPacketSize : max_record_size,
                          flags);
  } catch (...) {
    if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "out of memory");
    return nullptr;
  }
}

void quorl_host_destroy(quorl_host* h) { delete h; }

int quorl_host_reset(quorl_host* h) {
  if (h == nullptr) return QUORL_HOST_EINVAL;
  h->session.Reset();
  h->waiting.clear();
  h->held.clear();
  h->next = 0;
  return QUORL_HOST_OK;
}

int quorl_host_feed(quorl_host* h, const uint8_t* data, size_t size) {
  if (h == nullptr || (data == nullptr && size > 0)) return QUORL_HOST_EINVAL;
  try {
    h->session.Feed(data, size);
  } catch (...) {
    return h->Fail(QUORL_HOST_EINTERNAL, "out of memory");
  }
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
  while (*count < max_packets && h->next < h->waiting.size()) {
    const Waiting& w = h->waiting[h->next];
    if (w.bytes > bytes_size - used) {
      if (*count > 0) break;
      return h->Fail(QUORL_HOST_ESPACE, "the next packet needs " + std::to_string(w.bytes) +
                                            " bytes, the array has " + std::to_string(bytes_size));
    }
    quorl_host_packet p = w.packet;
    p.payload_offset = static_cast<uint32_t>(used);
    p.fields_offset = static_cast<uint32_t>(used + p.size);
    if (w.bytes > 0) std::memcpy(bytes + used, h->held.data() + w.offset, w.bytes);
    used += w.bytes;
    packets[(*count)++] = p;
    ++h->next;
  }
  if (h->next == h->waiting.size()) {
    h->waiting.clear();
    h->held.clear();
    h->next = 0;
  }
  return QUORL_HOST_OK;
}

size_t quorl_host_pending(const quorl_host* h) {
  return h == nullptr ? 0 : h->waiting.size() - h->next;
}

int quorl_host_counts_of(const quorl_host* h, uint8_t wire, quorl_host_counts* out) {
  if (h == nullptr || out == nullptr) return QUORL_HOST_EINVAL;
  const quorl::host::StreamCounts& c = h->session.Counts(wire);
  *out = quorl_host_counts{c.received, c.written, c.sent, c.lost};
  return QUORL_HOST_OK;
}

int quorl_host_stream_of(const quorl_host* h, uint8_t wire, quorl_host_stream* out) {
  if (h == nullptr || out == nullptr) return QUORL_HOST_EINVAL;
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

const char* quorl_host_error(const quorl_host* h) {
  if (h == nullptr) return "no handle";
  return h->error.c_str();
}

}  // extern "C"
