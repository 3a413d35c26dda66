/*
 * Keeps one registered stack in a file-level pointer and routes requests and buffer mapping to it,
 * checking both pointer and reference on each call, so a reference obtained earlier stops working
 * once the stack is removed.
 */
#include "platform/ipstack.h"

#include <cstring>

#include "platform/kernel.h"

namespace quorl {

namespace {
// Borrowed, not owned: nothing here deletes it.
IPStack* stack = nullptr;
// The stack has no object of its own; its reference is this fixed id.
constexpr int32_t kIPStackRef = 0x7fff0001;
}  // namespace

void RegisterIPStack(IPStack* s) { stack = s; }

Message CompletionMessage(const IPRequest& request, int32_t error) {
  Message msg;
  msg.target = EntryAddress{request.completionObject, request.completionSelector};
  msg.kind = MessageKind::kIPCompletion;
  msg.ip.code = request.code;
  msg.ip.value = request.completionValue;
  msg.ip.error = error;
  msg.ip.endpoint = request.endpoint;
  return msg;
}

ServiceRef FindService(const char* name) {
  ServiceRef ref;
  if (stack != nullptr && std::strcmp(name, kIPStackServiceName) == 0) ref.oid = kIPStackRef;
  return ref;
}

void SendIPRequest(ServiceRef ref, IPRequest& request) {
  if (stack != nullptr && ref.oid == kIPStackRef) {
    stack->Request(request);
    return;
  }
  request.error = kIPErrorUndeliverable;
  // The caller reads the error from the record; posting a completion too would answer the request
  // twice.
  if (request.synchronous) return;
  PostMessage(CompletionMessage(request, kIPErrorUndeliverable));
}

uint8_t* MapSharedBuffer(ServiceRef ref, const SharedBufferDesc& buffer) {
  if (stack == nullptr || ref.oid != kIPStackRef) return nullptr;
  return stack->MapBuffer(buffer);
}

}  // namespace quorl
