// The host connections: ten connection records, of which connection 0
// listens for the host and carries the block stream to it.
//
// Every operation sends a request to the TCP/IP stack and returns at once;
// the stack's answer comes later on one of the owner's completion entries,
// which call the matching *Cont handler.
//
//   closed --Listen--> listening --host accepted--> connected <--> sending
//      ^                   |  error                    | send error / host gone
//      |                   v                           v
//      +---- CloseCont --- closing <-------------------+
//           (listens again)
//
// While connected, a receive request is kept outstanding: the host sends
// nothing, so the receive completes only when the host goes away, and the
// connection then closes and listens again even when no block is being sent.
//
// Thread safety: single-threaded (the owner's entries).
#pragma once

#include <cstdint>

#include "net/framer.h"
#include "net/wire_format.h"
#include "platform/ipstack.h"
#include "platform/types.h"

namespace quorl {

enum ConnectionState : int32_t {
  kConnClosed = 0,
  kConnConnected = 2,
  kConnListening = 3,
  kConnSending = 4,
  kConnClosing = 6,
};

struct Connection {
  Endpoint endpoint;
  int32_t state = kConnClosed;
  SharedBufferDesc sendBuffer;
  uint8_t* sendData = nullptr;
  uint32_t sendSize = 0;
  SharedBufferDesc recvBuffer;
  uint8_t* recvData = nullptr;
  uint32_t recvSize = 0;
};

// Completion entries of the owner; part of the object's interface.
constexpr Selector kListenContSelector = 13;
constexpr Selector kSendContSelector = 14;
constexpr Selector kReceiveContSelector = 15;
constexpr Selector kCloseContSelector = 16;

constexpr uint16_t kHostPort = wire::kDefaultPort;
constexpr uint32_t kConnectionBufferSize = 1024;
constexpr uint32_t kEndpointBuffering = 2048;

// A host connection is established. Process-wide: the pump reads it.
extern bool connected;

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // Listen completed: a host is connected (after `connected` was set).
  virtual void OnHostConnected() = 0;
  // A send completed without error while `connected`.
  virtual void OnSendCompleted() = 0;
};

class TcpConnections : public BlockSink {
 public:
  static constexpr int kNumConnections = 10;

  // `owner` receives the completions on the selectors above.
  TcpConnections(OID owner, ConnectionEvents* events) : owner_(owner), events_(events) {}

  // Operations: 0 success, 2 failure.
  int32_t InitTCPConnection(int index);
  int32_t Listen(int index);
  int32_t Send(int index);
  int32_t Close(int index);

  void ListenCont(const IPCompletion& completion);
  void SendCont(const IPCompletion& completion);
  void ReceiveCont(const IPCompletion& completion);
  void CloseCont(const IPCompletion& completion);

  // Connection 0 takes a block when connected; a block that finds it sending
  // is to be offered again.
  Offer OfferBlock(const uint8_t* block, uint32_t length) override;

  ServiceRef ipStack;  // set by the owner at start
  Connection& At(int index) { return connections_[index]; }

 private:
  bool ValidIndex(int index) const { return index >= 0 && index < kNumConnections; }
  void Receive(int index);
  IPRequest NewRequest(int32_t code, int index, Selector completion) const;

  OID owner_;
  ConnectionEvents* events_;
  Connection connections_[kNumConnections];
};

}  // namespace quorl
