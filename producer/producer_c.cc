// The C API: each call forwards to the C++ producer behind the opaque
// handle.
#include <cstdio>
#include <string>

#include "quorl/producer.h"

namespace {

// The handle is the Producer's own address under another type, with no wrapper object behind it,
// so both casts must name exactly the type that quorl_producer_create released.
quorl::Producer* Self(quorl_producer* p) { return reinterpret_cast<quorl::Producer*>(p); }
const quorl::Producer* Self(const quorl_producer* p) {
  return reinterpret_cast<const quorl::Producer*>(p);
}

// Cuts the text to size - 1 characters and ends it with a null. An empty text writes an empty
// string, which clears an older error from the buffer.
void CopyError(const std::string& text, char* error, size_t size) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

quorl_producer* quorl_producer_create(int32_t type, uint32_t data_bytes, char* error,
                                      size_t error_size) {
  std::unique_ptr<quorl::Producer> p;
  const quorl::Status s = quorl::Producer::Create(type, data_bytes, &p);
  // Unlike publish and describe, creation writes the buffer only on failure; after a success it
  // keeps what it held.
  if (!s.ok()) CopyError(s.Message(), error, error_size);
  // Create resets p before its checks, so a failure releases null here. After a success the caller
  // owns the object until quorl_producer_destroy.
  return reinterpret_cast<quorl_producer*>(p.release());
}

void quorl_producer_destroy(quorl_producer* p) { delete Self(p); }

int quorl_producer_add_stream(quorl_producer* p, int32_t id, int32_t data_bytes, int32_t slots,
                              uint8_t kind_flag) {
  int stream = -1;
  // The reason for a refusal is dropped here: the caller sees only -1.
  return Self(p)->AddStream(id, data_bytes, &stream, slots, kind_flag).ok() ? stream : -1;
}

int quorl_producer_publish(quorl_producer* p, const char* bus_path, char* error,
                           size_t error_size) {
  // A std::string may not be built from a null pointer, so a null path becomes an empty one.
  const quorl::Status s = Self(p)->Publish(bus_path != nullptr ? bus_path : "");
  CopyError(s.Message(), error, error_size);
  // Turns the status codes that Producer::Publish chose back into the public constants; the two
  // mappings must stay in step.
  switch (s.code()) {
    case quorl::Status::Code::kOk: return QUORL_PUBLISHED;
    case quorl::Status::Code::kUnavailable: return QUORL_PENDING;
    default: return QUORL_REFUSED;
  }
}

int quorl_producer_describe(quorl_producer* p, int stream, const char* name, const char* encoding,
                            const char* layout, const char* units, char* error,
                            size_t error_size) {
  const quorl::Status s =
      Self(p)->Describe(stream, name != nullptr ? name : "", encoding != nullptr ? encoding : "",
                        layout != nullptr ? layout : "", units != nullptr ? units : "");
  CopyError(s.Message(), error, error_size);
  return s.ok() ? 1 : 0;
}

int quorl_producer_write(quorl_producer* p, int stream, const void* data, int32_t size,
                         uint32_t timestamp) {
  return Self(p)->Write(stream, data, size, timestamp).ok() ? 1 : 0;
}

int quorl_producer_write_now(quorl_producer* p, int stream, const void* data, int32_t size) {
  return Self(p)->WriteNow(stream, data, size).ok() ? 1 : 0;
}

int quorl_producer_printf(quorl_producer* p, int stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A variable argument list cannot be passed on through another "...", so this goes to VPrintf.
  // The result is the formatted length even when the write is refused or the text is cut: 3000
  // characters return 3000 while 2047 are offered to the stream.
  const int n = Self(p)->VPrintf(stream, format, args);
  va_end(args);
  return n;
}

int quorl_producer_vprintf(quorl_producer* p, int stream, const char* format, va_list args) {
  return Self(p)->VPrintf(stream, format, args);
}

void quorl_producer_set_wakeups(quorl_producer* p, int on) { Self(p)->SetWakeups(on != 0); }
void quorl_producer_service(quorl_producer* p) { Self(p)->Service(); }
int quorl_producer_state(const quorl_producer* p) { return Self(p)->State(); }
uint32_t quorl_now_micros(void) { return quorl::Producer::NowMicros(); }

}  // extern "C"
