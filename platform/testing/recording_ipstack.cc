/*
 * Plays the TCP/IP stack from memory: each request becomes a record, with synchronous ones
 * answered on the spot and asynchronous ones held until a test completes them. Completions go out
 * as messages through PostMessage rather than as direct calls to the requester. Records are only
 * ever appended, so a record's position is a stable handle for Complete.
 */
#include "platform/testing/recording_ipstack.h"

#include <algorithm>

#include "platform/kernel.h"

namespace quorl::testing {

namespace {
// Descriptor layout: {index + 1, size, kBufferMagic, 0}. The magic lets
// MapBuffer refuse descriptors that this stack did not hand out.
constexpr uint32_t kBufferMagic = 0x51b0f5ed;
constexpr uint32_t kMinBufferSize = 1024;
}  // namespace

RecordingIPStack::RecordingIPStack() { RegisterIPStack(this); }

RecordingIPStack::~RecordingIPStack() { RegisterIPStack(nullptr); }

void RecordingIPStack::Request(IPRequest& request) {
  int32_t injected = kIPOk;
  // An injected error is used up by the first request of its code, whether synchronous or not.
  if (auto it = failNext.find(request.code); it != failNext.end()) {
    injected = it->second;
    failNext.erase(it);
  }

  Record record;
  if (request.code == kIPSend && request.data != nullptr) {
    record.sent.assign(request.data, request.data + request.dataLength);
  }

  if (request.synchronous) {
    request.error = injected;
    if (injected == kIPOk && request.code == kIPCreateEndpoint) {
      request.endpoint = Endpoint{nextEndpoint_++, 0};
    } else if (injected == kIPOk && request.code == kIPAllocateBuffer) {
      const uint32_t size = std::max(request.size, kMinBufferSize);
      // Each buffer is its own allocation, so mapped addresses stay valid when the vector grows.
      buffers_.push_back(std::make_unique<uint8_t[]>(size));
      // Read after the push, so the first buffer gets 1 and MapBuffer can refuse 0.
      request.buffer.words[0] = static_cast<uint32_t>(buffers_.size());
      request.buffer.words[1] = size;
      request.buffer.words[2] = kBufferMagic;
      request.buffer.words[3] = 0;
    } else if (injected == kIPOk) {
      request.error = kIPErrorUndeliverable;  // no other operation is synchronous
    }
    // Copied only now, so the record holds the answer as well as the request.
    record.request = request;
    records_.push_back(std::move(record));
    return;
  }

  record.request = request;
  // A request with an injected error is never outstanding, so Complete cannot post a second
  // completion for it.
  record.outstanding = injected == kIPOk;
  records_.push_back(std::move(record));
  if (injected != kIPOk) PostCompletion(request, injected);
}

uint8_t* RecordingIPStack::MapBuffer(const SharedBufferDesc& buffer) {
  const uint32_t index = buffer.words[0];
  if (buffer.words[2] != kBufferMagic || index == 0 || index > buffers_.size()) return nullptr;
  return buffers_[index - 1].get();
}

size_t RecordingIPStack::Count(int32_t code) const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                           [code](const Record& r) { return r.request.code == code; }));
}

// The pointer lasts until the next Request, whose push_back may move the records.
const RecordingIPStack::Record* RecordingIPStack::Last(int32_t code) const {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->request.code == code) return &*it;
  }
  return nullptr;
}

size_t RecordingIPStack::OutstandingCount() const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                           [](const Record& r) { return r.outstanding; }));
}

std::vector<uint8_t> RecordingIPStack::AllSentBytes() const {
  std::vector<uint8_t> all;
  for (const Record& r : records_) all.insert(all.end(), r.sent.begin(), r.sent.end());
  return all;
}

bool RecordingIPStack::Complete(size_t index, int32_t error) {
  if (index >= records_.size() || !records_[index].outstanding) return false;
  records_[index].outstanding = false;
  PostCompletion(records_[index].request, error);
  return true;
}

bool RecordingIPStack::CompleteLast(int32_t code, int32_t error) {
  // The comparison comes before the decrement, so the unsigned index ends cleanly at 0: with three
  // records the loop visits 2, 1, 0.
  for (size_t i = records_.size(); i-- > 0;) {
    if (records_[i].outstanding && records_[i].request.code == code) return Complete(i, error);
  }
  return false;
}

void RecordingIPStack::PostCompletion(const IPRequest& request, int32_t error) {
  PostMessage(CompletionMessage(request, error));
}

}  // namespace quorl::testing
