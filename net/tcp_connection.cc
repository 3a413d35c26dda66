#include "net/tcp_connection.h"

#include <cstring>

#include "platform/syslog.h"

namespace quorl {

// Global by design: the process serves one host (connection 0), and this is
// the one fact of it that reaches past the connections: the pump reads it
// directly, the region exchange is handed its address (whether a removed
// region is drained first), and the tests and benchmarks set and read it.
// Only TcpConnections writes it, on the kernel's thread.
bool connected = false;

IPRequest TcpConnections::NewRequest(int32_t code, int index, Selector completion) const {
  IPRequest r;
  r.code = code;
  r.sender = owner_;
  r.completionObject = owner_;
  r.completionSelector = completion;
  r.completionValue = index;
  // Copies the slot's endpoint as it is now, so a new endpoint must be stored before the next
  // request is built.
  if (ValidIndex(index)) r.endpoint = connections_[index].endpoint;
  return r;
}

int32_t TcpConnections::InitTCPConnection(int i) {
  if (!ValidIndex(i)) return kStatusFail;
  Connection& c = connections_[i];
  c.state = kConnClosed;
  struct {
    const char* what;
    SharedBufferDesc* desc;
    uint8_t** data;
  } buffers[2] = {{"Can't allocate send buffer", &c.sendBuffer, &c.sendData},
                  {"Can't allocate receive buffer", &c.recvBuffer, &c.recvData}};
  for (auto& b : buffers) {
    IPRequest r = NewRequest(kIPAllocateBuffer, i, 0);
    // Waiting for the result lets the error and the buffer be read right after the call, with no
    // continuation.
    r.synchronous = true;
    r.size = kConnectionBufferSize;
    SendIPRequest(ipStack, r);
    uint8_t* mapped = r.error == 0 ? MapSharedBuffer(ipStack, r.buffer) : nullptr;
    // A failed mapping is turned into a request error, so both failures share one report and exit.
    if (r.error == 0 && mapped == nullptr) r.error = kIPErrorNoResources;
    if (r.error != 0) {
      SystemLogPrint(kLogError, "%s : %s[%d] antError %d", "EchoServer::InitTCPConnection()",
                     b.what, i, r.error);
      return kStatusFail;
    }
    *b.desc = r.buffer;
    *b.data = mapped;
  }
  return kStatusOk;
}

int32_t TcpConnections::Listen(int i) {
  if (!ValidIndex(i) || connections_[i].state != kConnClosed) return kStatusFail;
  Connection& c = connections_[i];
  IPRequest create = NewRequest(kIPCreateEndpoint, i, 0);
  // Clears the endpoint that NewRequest copied from the slot's earlier use.
  create.endpoint = Endpoint{};
  create.synchronous = true;
  create.type = kIPTypeTCP;
  create.buffering = kEndpointBuffering;
  SendIPRequest(ipStack, create);
  if (create.error != 0) {
    SystemLogPrint(kLogError, "%s : %s[%d] antError %d", "EchoServer::Listen()",
                   "Can't create endpoint", i, create.error);
    return kStatusFail;
  }
  // Must come before the listen request is built, since NewRequest takes the endpoint from the
  // slot.
  c.endpoint = create.endpoint;
  IPRequest listen = NewRequest(kIPListen, i, kListenContSelector);
  listen.localAddress = 0;
  listen.localPort = kHostPort;
  SendIPRequest(ipStack, listen);
  c.state = kConnListening;
  return kStatusOk;
}

int32_t TcpConnections::Send(int i) {
  if (!ValidIndex(i)) return kStatusFail;
  Connection& c = connections_[i];
  // sendSize is zeroed on each send, so a repeated call without a new block fails here.
  if (c.sendSize == 0 || c.state != kConnConnected) return kStatusFail;
  IPRequest r = NewRequest(kIPSend, i, kSendContSelector);
  r.data = c.sendData;
  r.dataLength = c.sendSize;
  // State and size change before the request goes out. If the completion ran first, SendCont would
  // not find kConnSending, and the slot would stay in that state afterwards.
  c.state = kConnSending;
  c.sendSize = 0;
  SendIPRequest(ipStack, r);
  return kStatusOk;
}

int32_t TcpConnections::Close(int i) {
  if (!ValidIndex(i)) return kStatusFail;
  Connection& c = connections_[i];
  // Lets only one close request run per connection. A listening slot may be closed too, which is
  // how ListenCont retries after an error.
  if (c.state == kConnClosed || c.state == kConnClosing) return kStatusFail;
  IPRequest r = NewRequest(kIPClose, i, kCloseContSelector);
  c.state = kConnClosing;
  connected = false;
  SendIPRequest(ipStack, r);
  return kStatusOk;
}

// Does not check the index; the caller must have done so.
void TcpConnections::Receive(int i) {
  Connection& c = connections_[i];
  IPRequest r = NewRequest(kIPReceive, i, kReceiveContSelector);
  r.recvData = c.recvData;
  r.recvLength = kConnectionBufferSize;
  SendIPRequest(ipStack, r);
}

void TcpConnections::ListenCont(const IPCompletion& done) {
  int i = done.value;
  if (!ValidIndex(i)) return;
  if (done.error != 0) {
    SystemLogPrint(kLogError, "%s : %s %d", "EchoServer::ListenCont()", "FAILED. listenMsg->error",
                   done.error);
    Close(i);
    return;
  }
  connected = true;
  connections_[i].state = kConnConnected;
  // The pending receive is also how a departing host is noticed: it completes with an error and
  // ReceiveCont closes the slot.
  Receive(i);
  // Comes last, so a handler that offers a block at once finds the slot connected.
  if (events_ != nullptr) events_->OnHostConnected();
}

void TcpConnections::SendCont(const IPCompletion& done) {
  int i = done.value;
  if (!ValidIndex(i)) return;
  Connection& c = connections_[i];
  if (done.error != 0) {
    SystemLogPrint(kLogError, "%s : %s %d", "EchoServer::SendCont()", "FAILED. sendMsg->error",
                   done.error);
    Close(i);
    return;
  }
  // The block header's byte 5 is always 0, so the text ends within six bytes.
  char text[8] = {};
  if (c.sendData != nullptr) std::memcpy(text, c.sendData, 6);
  SystemLogPrint(kLogPlain, "sendData : %s", text);
  // A close requested meanwhile (the host went away) must not be undone.
  if (c.state == kConnSending) c.state = kConnConnected;
  // Close clears `connected`, so a send that finishes after it raises no event.
  if (connected && events_ != nullptr) events_->OnSendCompleted();
}

void TcpConnections::ReceiveCont(const IPCompletion& done) {
  int i = done.value;
  if (!ValidIndex(i)) return;
  if (done.error != 0) {
    // The host closed its side or the connection broke.
    int32_t s = connections_[i].state;
    // In other states a close is already under way or done, and the error is just its echo.
    if (s == kConnConnected || s == kConnSending) {
      // A host that leaves is ordinary, not an error of the connection code.
      SystemLogPrint(kLogPlain, "%s : %s %d", "EchoServer::ReceiveCont()", "host gone, error",
                     done.error);
      Close(i);
    }
    return;
  }
  connected = true;
}

void TcpConnections::CloseCont(const IPCompletion& done) {
  int i = done.value;
  if (!ValidIndex(i)) return;
  // Listen refuses a slot that is not closed, so the state must change first.
  connections_[i].state = kConnClosed;
  Listen(i);
}

BlockSink::Offer TcpConnections::OfferBlock(const uint8_t* block, uint32_t length) {
  Connection& c = connections_[0];
  // Busy asks the framer to keep the block and is answered only while a host is there. During a
  // send the buffer must not be overwritten, as the request points into it.
  if (c.state == kConnSending && connected) return Offer::kBusy;
  if (c.state != kConnConnected || c.sendData == nullptr || length > kConnectionBufferSize) {
    return Offer::kDropped;
  }
  std::memcpy(c.sendData, block, length);
  c.sendSize = length;
  // A zero length passes the checks above, but Send refuses it, so the block counts as dropped.
  return Send(0) == kStatusOk ? Offer::kSent : Offer::kDropped;
}

}  // namespace quorl
