// A TCP/IP stack for unit tests of the connection code.
//
// It records a copy of every request in order. Synchronous requests are
// answered at once: kIPCreateEndpoint gives distinct non-zero endpoints,
// kIPAllocateBuffer gives descriptors that MapBuffer maps to distinct buffers
// of at least 1024 bytes owned by the stack. Asynchronous requests stay
// outstanding until the test completes them (Complete, CompleteLast), which
// posts the kIPCompletion message to the request's completion entry through
// PostMessage, so a kernel must be installed. For a send the stack keeps a
// copy of the bytes as they were at the request.
//
// Failure injection: `failNext[code] = error` makes the next request of that
// code fail with `error` (a synchronous one in its record, an asynchronous one
// as a completion posted at once), then the entry is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/ipstack.h"

namespace quorl::testing {

class RecordingIPStack : public IPStack {
 public:
  struct Record {
    IPRequest request;          // as made; synchronous ones as answered
    std::vector<uint8_t> sent;  // kIPSend: the bytes handed over
    bool outstanding = false;   // asynchronous and not completed yet
  };

  // Registers itself as the "IPStack" service; the destructor removes it.
  RecordingIPStack();
  ~RecordingIPStack() override;
  RecordingIPStack(const RecordingIPStack&) = delete;
  RecordingIPStack& operator=(const RecordingIPStack&) = delete;

  void Request(IPRequest& request) override;
  uint8_t* MapBuffer(const SharedBufferDesc& buffer) override;

  const std::vector<Record>& Records() const { return records_; }
  size_t Count(int32_t code) const;
  // The newest record of `code`, or nullptr.
  const Record* Last(int32_t code) const;
  size_t OutstandingCount() const;
  // The bytes of every send, concatenated in request order.
  std::vector<uint8_t> AllSentBytes() const;

  // Completes the outstanding request `index` (into Records()) with `error`,
  // posting its completion. False when it is not outstanding.
  bool Complete(size_t index, int32_t error = kIPOk);
  // Completes the newest outstanding request of `code`. False when none.
  bool CompleteLast(int32_t code, int32_t error = kIPOk);

  std::map<int32_t, int32_t> failNext;

 private:
  void PostCompletion(const IPRequest& request, int32_t error);

  std::vector<Record> records_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  uint32_t nextEndpoint_ = 1;
};

}  // namespace quorl::testing
