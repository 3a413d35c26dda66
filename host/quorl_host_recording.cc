// The C interface's recordings: RecordingReader and RecordingWriter behind
// opaque handles, the reader feeding a quorl_host as a live run would.
#include <cstdio>
#include <string>

#include "host/quorl_host.h"
#include "host/recording.h"

namespace {

void CopyError(const std::string& text, char* err, size_t size) {
  // A long message is cut to size - 1 characters and still ends in a zero byte; a null or
  // zero-sized buffer is skipped.
  if (err != nullptr && size > 0) std::snprintf(err, size, "%s", text.c_str());
}

// The C calls' code for a recording's Status; the handle keeps the message
// for its _error call.
int Keep(const quorl::Status& status, std::string* error) {
  // Success leaves `*error` as it was, so an older message can still be there after a good call.
  if (status.ok()) return QUORL_HOST_OK;
  *error = status.Message();
  return QUORL_HOST_EFILE;
}

}  // namespace

// The message is stored in the handle so that quorl_host_recording_error can return a pointer that
// outlives the failing call.
struct quorl_host_recording {
  quorl::host::RecordingReader reader;
  std::string error;
};

struct quorl_host_recorder {
  quorl::host::RecordingWriter writer;
  // RecordingWriter does not check the order itself; without this flag a data entry could precede
  // the first connection entry, and RecordingReader::Next rejects such a file as corrupt.
  bool begun = false;
  std::string error;
};

extern "C" {

quorl_host_recording* quorl_host_recording_open(const char* path, char* err, size_t err_size) {
  if (path == nullptr) {
    CopyError("no path", err, err_size);
    return nullptr;
  }
  try {
    auto* r = new quorl_host_recording;
    // The message has to be copied out before the delete, because it lives in the handle being
    // freed.
    if (Keep(r->reader.Open(path), &r->error) != QUORL_HOST_OK) {
      CopyError(r->error, err, err_size);
      delete r;
      return nullptr;
    }
    return r;
  } catch (...) {
    CopyError("out of memory", err, err_size);
    return nullptr;
  }
}

int quorl_host_recording_next(quorl_host_recording* r, quorl_host* h, int* what,
                              uint64_t* micros) {
  if (r == nullptr || h == nullptr || what == nullptr || micros == nullptr) {
    return QUORL_HOST_EINVAL;
  }
  // For a data entry this points into the reader's own buffer, which the following Next
  // overwrites, so the bytes are fed before this call returns.
  quorl::host::RecordingReader::Entry entry;
  try {
    // On a failed read `*what` and `*micros` keep their old values.
    if (int rc = Keep(r->reader.Next(&entry), &r->error); rc != QUORL_HOST_OK) return rc;
  } catch (...) {
    r->error = "out of memory";
    return QUORL_HOST_EINTERNAL;
  }
  switch (entry.kind) {
    case quorl::host::RecordingReader::Entry::Kind::kEnd:
      *what = QUORL_HOST_REC_END;
      // `*micros` is written only for a connection entry; at the end and for data it keeps its
      // earlier value.
      return QUORL_HOST_OK;
    case quorl::host::RecordingReader::Entry::Kind::kConnection:
      *what = QUORL_HOST_REC_CONNECTION;
      *micros = entry.micros;
      // Each connection is a fresh byte stream, so decoding starts over, just as the live client
      // resets in Connected.
      return quorl_host_reset(h);
    case quorl::host::RecordingReader::Entry::Kind::kData:
      break;
  }
  *what = QUORL_HOST_REC_DATA;
  const int rc = quorl_host_feed(h, entry.data, entry.size);
  // Copying the handle's message lets quorl_host_recording_error explain decoding failures as well
  // as file failures. `*what` already says QUORL_HOST_REC_DATA at this point.
  if (rc != QUORL_HOST_OK) r->error = quorl_host_error(h);
  return rc;
}

const char* quorl_host_recording_source(const quorl_host_recording* r) {
  return r == nullptr ? "" : r->reader.source().c_str();
}

uint64_t quorl_host_recording_start(const quorl_host_recording* r) {
  return r == nullptr ? 0 : r->reader.startMicros();
}

const char* quorl_host_recording_error(const quorl_host_recording* r) {
  return r == nullptr ? "no handle" : r->error.c_str();
}

void quorl_host_recording_close(quorl_host_recording* r) { delete r; }

quorl_host_recorder* quorl_host_recorder_create(const char* path, const char* source,
                                                uint64_t start_micros, char* err,
                                                size_t err_size) {
  if (path == nullptr || source == nullptr) {
    CopyError("no path or source", err, err_size);
    return nullptr;
  }
  try {
    auto* w = new quorl_host_recorder;
    // Open also writes the file header, so a null return can mean a failed write as well as a path
    // that cannot be created.
    if (Keep(w->writer.Open(path, source, start_micros), &w->error) != QUORL_HOST_OK) {
      CopyError(w->error, err, err_size);
      delete w;
      return nullptr;
    }
    return w;
  } catch (...) {
    CopyError("out of memory", err, err_size);
    return nullptr;
  }
}

int quorl_host_recorder_begin(quorl_host_recorder* w, uint64_t micros) {
  if (w == nullptr) return QUORL_HOST_EINVAL;
  if (int rc = Keep(w->writer.BeginConnection(micros), &w->error); rc != QUORL_HOST_OK) return rc;
  // Set only once the entry is written, so if the first begin fails, writes stay refused.
  w->begun = true;
  return QUORL_HOST_OK;
}

int quorl_host_recorder_write(quorl_host_recorder* w, const uint8_t* data, size_t size) {
  // Null data is allowed with size 0, which then succeeds below without adding an entry.
  if (w == nullptr || (data == nullptr && size > 0)) return QUORL_HOST_EINVAL;
  // This check precedes the one for size 0, so even an empty write fails before the first begin.
  if (!w->begun) {
    w->error = "bytes written before a connection began";
    return QUORL_HOST_EINVAL;
  }
  if (size == 0) return QUORL_HOST_OK;
  return Keep(w->writer.WriteData(data, size), &w->error);
}

const char* quorl_host_recorder_error(const quorl_host_recorder* w) {
  return w == nullptr ? "no handle" : w->error.c_str();
}

// The handle is freed whether or not the close succeeds and must not be used again. That is why
// the failure text goes to `err` and not to quorl_host_recorder_error.
int quorl_host_recorder_close(quorl_host_recorder* w, char* err, size_t err_size) {
  if (w == nullptr) return QUORL_HOST_EINVAL;
  const quorl::Status closed = w->writer.Close();
  delete w;
  if (closed.ok()) return QUORL_HOST_OK;
  CopyError(closed.Message(), err, err_size);
  return QUORL_HOST_EFILE;
}

}  // extern "C"
