// The TCP/IP stack, reached by request records.
//
// A request names its operation by code. Synchronous requests (create an
// endpoint, allocate a shared buffer) are answered in the record itself.
// Asynchronous ones return at once; later the stack posts a kIPCompletion
// message to (completionObject, completionSelector) carrying the completion
// value and `error` (0 success). A request that cannot be delivered comes back
// with a non-zero `error` at once (synchronous) or as a completion.
#pragma once

#include <cstdint>

#include "platform/message.h"
#include "platform/types.h"

namespace quorl {

// A service reference: the service's object id (-1 when not found) and a
// second word.
struct ServiceRef {
  int32_t oid = -1;
  int32_t word = 0;
};

// Descriptor of a buffer shared with the stack.
struct SharedBufferDesc {
  uint32_t words[4] = {0, 0, 0, 0};
};

enum IPRequestCode : int32_t {
  kIPCreateEndpoint = -1,  // synchronous: type, buffering -> endpoint
  kIPAllocateBuffer = -2,  // synchronous: size -> buffer
  kIPListen = 2,           // completion: a host has connected
  kIPSend = 4,             // completion: the bytes are the stack's; the buffer may be reused
  kIPReceive = 5,          // completion: bytes arrived, or the host went away (error)
  kIPClose = 6,            // completion: the endpoint is closed
};

// Error codes of completions and synchronous answers.
enum IPError : int32_t {
  kIPOk = 0,
  kIPErrorUndeliverable = 1,  // no stack, or the request is malformed
  kIPErrorNoResources = 2,
  kIPErrorBadEndpoint = 3,
  kIPErrorAddress = 4,        // bind or listen failed
  kIPErrorConnection = 5,     // reset, broken pipe, host gone
  kIPErrorClosed = 6,         // the endpoint was closed while the request was outstanding
};

constexpr int32_t kIPTypeTCP = 1;

struct IPRequest {
  // Common fields.
  Endpoint endpoint;
  int32_t code = 0;
  OID sender = 0;
  uint32_t length = sizeof(IPRequest);
  bool synchronous = false;
  OID completionObject = 0;
  Selector completionSelector = 0;
  int32_t completionValue = 0;
  int32_t error = 0;
  // kIPCreateEndpoint
  int32_t type = 0;
  uint32_t buffering = 0;
  // kIPAllocateBuffer
  uint32_t size = 0;
  SharedBufferDesc buffer;
  // kIPListen
  uint32_t localAddress = 0;  // 0: the stack's configured address
  uint16_t localPort = 0;
  // kIPSend
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  // kIPReceive
  uint8_t* recvData = nullptr;
  uint32_t recvLength = 0;
};

class IPStack {
 public:
  virtual ~IPStack() = default;
  // Handles one request as the header describes.
  virtual void Request(IPRequest& request) = 0;
  // The address where a shared buffer's data begin; nullptr for a bad
  // descriptor.
  virtual uint8_t* MapBuffer(const SharedBufferDesc& buffer) = 0;
};

// The stack's service name.
constexpr const char* kIPStackServiceName = "IPStack";

// The kIPCompletion message that completes `request` with `error`, addressed
// to its completion entry.
Message CompletionMessage(const IPRequest& request, int32_t error);

// Makes `stack` the service found by kIPStackServiceName (nullptr removes it).
void RegisterIPStack(IPStack* stack);
// Looks a service up by name; oid -1 when it is not there.
ServiceRef FindService(const char* name);
// Sends a request to the stack named by `ref`. An unknown ref answers with
// kIPErrorUndeliverable (synchronous requests in the record; asynchronous
// ones as a completion).
void SendIPRequest(ServiceRef ref, IPRequest& request);
uint8_t* MapSharedBuffer(ServiceRef ref, const SharedBufferDesc& buffer);

}  // namespace quorl
