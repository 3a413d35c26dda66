// The TCP/IP stack on Linux: endpoints are non-blocking sockets watched by
// the kernel's descriptor loop (LinuxKernel's epoll), and a writer thread of the stack that makes
// the large socket writes while the loop goes on framing.
//
// The listening socket is the stack's, not an endpoint's: it is opened by the
// first listen (or by OpenListener, before anything runs) and stays bound for
// the life of the stack, so that no other program can take the port between
// two hosts. A listen makes its endpoint wait for the next host from it. One
// host at a time: a host that connects while an endpoint is connected and
// none is listening is accepted and closed at once, with nothing sent, so it
// learns straight away that the slot is taken (rather than waiting in the
// backlog for a reset). Between a host's end and the next listen, new hosts
// wait in the backlog.
//
// Send copies the bytes into a staging buffer of the endpoint and completes
// at once while there is room; staged bytes go to the socket in one send()
// call when about kFlushThreshold bytes are staged, or at the latest before
// the loop waits (see Flushing below). When the staging buffers are full (a
// slow host) the send's completion is held until the socket drains; the loop
// itself never blocks. Receive only watches for the connection breaking:
// bytes the host sends are read and discarded, and a host that ends its
// stream (shutdown(SHUT_WR), as `nc -N` does) still reads, so its end is not
// the end of the connection.
//
// Hosts that stall or vanish: an accepted socket gets TCP keep-alive probes
// paced by the host timeout (a machine that is gone answers none), and the
// stack checks every connected socket a few times per timeout: when bytes wait in the socket and the host
// has acknowledged none of them for the whole timeout (its receive window
// stayed shut, or its machine is gone), the connection breaks with
// ETIMEDOUT, as if the kernel had given up on it. A host that reads, however
// slowly, keeps its slot.
//
// Failed listens are paced: the failure completes after a delay (100 ms for
// the first of a run of failures, then 1, 2, 4 and at most 5 s), so that a
// caller that listens again from the failure's completion retries at that
// pace and logs at most once a second, instead of spinning. A successful
// accept ends the run.
//
// Staging and the writer: each endpoint has two buffers of kStagingCapacity
// bytes. The loop appends to the fill buffer; the writer sends its drain
// buffer. When kFlushThreshold bytes are staged and the writer holds nothing
// of the endpoint, the loop swaps the two and wakes the writer. When the
// writer is busy, the loop offers the fill buffer instead (at the threshold,
// or at the end of a turn: see Flushing), and the writer takes it once it has
// sent its own, so those bytes leave without the loop's help. A buffer not
// offered stays the loop's, which appends to it without a lock; the writer
// does not chase it with a send() per block. A send whose bytes do not fit
// into the fill buffer is held until the writer has taken it; the writer then
// tells the loop through an eventfd watched by the kernel, which also carries
// a failed send() of the writer (nothing more is sent, and the connection
// breaks as below). Bytes reach the socket in the order of the sends, whoever
// writes them.
//
// Flushing: an end-of-turn hook writes what is staged, except in a turn in
// which a request posted a completion. That completion is still in the
// kernel's FIFO (messages posted during a turn wait for the next one), so the
// loop runs another turn without waiting, and a sender that sends its next
// block from the completion keeps filling the staging buffer instead of
// paying one system call per block. Staged bytes therefore never wait while
// the loop sleeps. This holds for requests made from
// entries; one made outside an entry (before the loop runs) may leave its
// bytes staged for one turn more. The hook calls send() on the loop's thread
// (a hand-off to the writer would add its wake-up to the latency of a lone
// packet) when the writer holds nothing of the endpoint; otherwise the writer
// takes the bytes when it has sent its own. A write that is short hands the
// rest to the writer, which waits for the socket.
//
// Slow links (tcp_stack_link.cc): once a connection's drain rate is known
// from what the host acknowledges while bytes wait for it, the socket's
// unsent bytes and the staging buffers are held to what the link drains in
// about 100 ms, so that a slow host holds the sender's sends and fresh
// packets, not seconds of old ones, wait for it. Nothing changes on a link
// that takes everything.
//
// Requests and their errors (synchronous ones in the record, the others as
// the completion; an unknown code or endpoint: kIPErrorUndeliverable or
// kIPErrorBadEndpoint):
//   create endpoint  type not kIPTypeTCP: Undeliverable; kMaxEndpoints open:
//                    NoResources. `buffering` is not used.
//   allocate buffer  size 0: Undeliverable; above the limits: NoResources.
//   listen           endpoint already used: Undeliverable; socket, bind or
//                    listen failed: Address. Completes when a host is
//                    accepted (accept failed: Connection; the writer thread
//                    could not be started: NoResources). A non-zero
//                    `localAddress` is an IPv4 address in host byte order;
//                    while another endpoint waits on or was accepted from a
//                    listening socket of another address or port: Address.
//                    Failures complete after the pacing delay above.
//   send             no host, or the connection broke: Connection; a send
//                    while another is held: Undeliverable. The stack reads
//                    `data` until the send completes.
//   receive          no host, or the connection broke: Connection (also
//                    when that happens later); a second one: Undeliverable.
//                    `recvData` is not written.
//   close            always succeeds; an outstanding listen and a held send
//                    complete with Closed first, a receive is dropped. The
//                    endpoint is gone afterwards.
//
// Completions are kIPCompletion messages posted through the kernel to the
// request's (completionObject, completionSelector), carrying its code,
// completion value, error and endpoint. Failures are never logged here: the
// caller logs, and LastError() names the failed call with strerror. What the
// stack decides by itself (a host dropped for stalling, a host turned away,
// the reason of a paced listen failure) is told through onNotice.
//
// After Shutdown() the stack completes nothing more: the process is ending,
// and a connection closed by the ending is nobody's failure.
//
// Thread safety: every public member runs on the kernel's thread (the
// counters SocketWrites and WriterWaiting may be read from any thread). The
// writer thread only sends staged bytes: it never posts, completes or
// touches the kernel; a close, a break and the destructor take it off the
// socket (it is at most inside one non-blocking send()) before the
// descriptor is closed. The writer blocks every signal.
// Lifetime: the kernel must outlive the stack. The stack's end-of-turn hook
// stays registered after the stack is destroyed but then does nothing.
// Shared buffers stay valid for the life of the stack.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipstack.h"
#include "platform/kernel.h"
#include "platform/linux/link_budget.h"

namespace quorl {

struct TCPStackOptions {
  // Numeric IPv4 or IPv6 address to bind; "::" also accepts IPv4 hosts.
  std::string bindAddress = "0.0.0.0";
  // Unset: every listen binds the port its request names. A port: every
  // listen binds it instead. 0: the first listen picks a free port, and every
  // later listen binds that same port.
  std::optional<uint16_t> port;
  // Called when a listen has bound a port other than the last one bound
  // (normally once); BoundPort() gives the same value.
  std::function<void(uint16_t port)> onBound;
  // A connected host that has acknowledged no byte for this long while bytes
  // waited for it is disconnected; keep-alive probes are paced by it too. 0
  // or less: no such limit (keep-alive still finds a vanished machine, after
  // a minute and a half).
  int32_t hostTimeoutMs = 30000;
  // One line about what the stack did by itself; `error` for lines worth
  // telling always (a host dropped, a listen failing), false for ordinary
  // ones (a host turned away). Runs on the loop's thread.
  std::function<void(bool error, const std::string& line)> onNotice;
};

class LinuxIPStack : public IPStack {
 public:
  // Staging per endpoint: two buffers (the loop fills one while the writer
  // sends the other) of a flush threshold of 64 KiB plus room for a second
  // 64 KiB.
  static constexpr size_t kFlushThreshold = 64 * 1024;
  static constexpr size_t kStagingCapacity = 2 * kFlushThreshold;
  static constexpr size_t kMaxEndpoints = 64;
  static constexpr size_t kMaxBufferSize = 16 * 1024 * 1024;
  static constexpr size_t kMaxBufferTotal = 64 * 1024 * 1024;

  LinuxIPStack(Kernel& kernel, TCPStackOptions options = {});
  ~LinuxIPStack() override;
  LinuxIPStack(const LinuxIPStack&) = delete;
  LinuxIPStack& operator=(const LinuxIPStack&) = delete;

  // False when the bind address could not be parsed; every listen then fails
  // with kIPErrorAddress.
  bool Ok() const { return addressOk_; }

  // Opens the listening socket on the configured address and port
  // (`requestedPort` when the options name none) at once, so that a caller
  // can tell at start-up whether it can serve at all. 0, or errno with
  // LastError() naming the call, address and reason. Later listens use this
  // socket. Idempotent.
  int OpenListener(uint16_t requestedPort);
  // The host timeout of connections from now on (see TCPStackOptions).
  void SetHostTimeout(int32_t millis);
  // The process is ending: every connection is closed at once, and no
  // request completes any more (requests are still taken, and answered
  // synchronously where they are synchronous).
  void Shutdown();

  void Request(IPRequest& request) override;
  uint8_t* MapBuffer(const SharedBufferDesc& buffer) override;

  // The port the last successful listen bound; 0 before any.
  uint16_t BoundPort() const { return boundPort_; }
  // True while a host is connected (the loop's thread).
  bool HostConnected() const;
  // "<call>: <strerror>" of the last failed system call (with the address for
  // bind and listen); empty when none failed.
  const std::string& LastError() const { return lastError_; }
  // send() calls made on connected sockets by either thread, for tests of
  // the batching.
  uint64_t SocketWrites() const { return socketWrites_.load(std::memory_order_relaxed); }
  // The writer thread's name.
  static constexpr const char* kWriterName = "quorl-writer";
  // True while the writer waits for a socket that takes no more bytes (the
  // host reads too slowly), for tests of a stalled host.
  bool WriterWaiting() const { return writerWaiting_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    EntryAddress target;
    int32_t code = 0;
    int32_t value = 0;
  };
  // kFresh -> kListening (listen set up) -> kConnected (host accepted) ->
  // kBroken (reset, broken pipe, a failed call). Close ends any state.
  enum class State { kFresh, kListening, kConnected, kBroken };
  // Staged bytes: data[start, end) of a buffer of kStagingCapacity.
  struct Staging {
    std::unique_ptr<uint8_t[]> data;
    size_t start = 0;
    size_t end = 0;
    size_t Size() const { return end - start; }
    void Clear() { start = end = 0; }
  };
  struct Conn {
    // The loop's thread only.
    uint32_t id = 0;
    State state = State::kFresh;
    int fd = -1;  // read by the writer; set before the first hand-off, cleared after the last
    uint32_t watched = 0;  // epoll events of `fd`, once it is watched
    bool fdWatched = false;
    bool peerClosed = false;  // the host ended its stream (a read returned 0)
    std::optional<Pending> listen;
    // A failed listen completes at this time (ClockGettimeNanos), 0: none.
    uint64_t listenFailDue = 0;
    int32_t listenFailError = 0;
    std::string listenFailText;  // LastError() of the failure
    // The host timeout: acknowledged bytes at the last check, and when they
    // last grew (or when nothing waited for the host).
    uint64_t acked = 0;
    uint64_t progressNanos = 0;
    // What the link drains in a tenth of a second bounds what waits for it
    // (tcp_stack_link.cc): the socket's unsent bytes (its low-water mark,
    // 0 while none is set) and the staging buffers, which are filled up to
    // `stageCapacity` and handed to the writer at `flushAt`.
    LinkBudget link;
    bool linkBounded = false;  // not for a host on the loopback
    uint32_t notSentLowat = 0;
    size_t stageCapacity = kStagingCapacity;
    size_t flushAt = kFlushThreshold;
    std::string peer;  // "address:port" of the host
    std::optional<Pending> receive;
    // A send whose bytes did not all fit: the rest, still in the sender's
    // buffer, is staged as the writer takes the fill buffer, then the send
    // completes.
    std::optional<Pending> heldSend;
    const uint8_t* heldData = nullptr;
    size_t heldLength = 0;

    // The loop may have offered `fill`. Only the loop sets `fillOffered`, so
    // while this is false the writer keeps off `fill` and the loop appends
    // without the lock.
    bool fillShared = false;

    // Shared with the writer, under writerMutex_. While `writing` is false
    // the writer touches nothing of the connection, and `drain` is empty.
    // `fill` is the loop's alone, without the lock, while not `fillOffered`;
    // its `start` is 0 outside Flush.
    Staging fill;              // the loop appends
    bool writing = false;      // set by the loop's hand-off, cleared by the writer
    bool fillOffered = false;  // the writer takes `fill` once it has sent `drain`
    bool roomWanted = false;   // a held send waits for the writer to take `fill`
    int writeError = 0;        // the writer's send() failed (errno): send nothing more
    // The writer's while `writing`, apart from what the loop writes per block.
    alignas(64) Staging drain;
    // Set under the mutex by the loop to take the writer off the connection;
    // also read without it by the writer between its send() calls.
    std::atomic<bool> cancel{false};
  };

  // Endpoint handles are {id, kEndpointTag}; the tag keeps a stray record
  // from being taken for one of ours.
  static constexpr uint32_t kEndpointTag = 0x51544350;  // "QTCP"
  static constexpr int kReadsPerEvent = 16;  // reads or accepts per readiness event
  static constexpr size_t kScratchSize = 64 * 1024;
  static Endpoint Handle(const Conn& c) { return Endpoint{c.id, kEndpointTag}; }
  Conn* Find(const Endpoint& endpoint);
  Conn* FindId(uint32_t id);
  static Pending PendingOf(const IPRequest& request);
  void Complete(const Pending& p, int32_t error, Endpoint endpoint);
  void Answer(IPRequest& request, int32_t error);  // sets `error` and posts the completion
  void SetError(const char* call, int err, const std::string& detail = {});

  void CreateEndpoint(IPRequest& request);
  void AllocateBuffer(IPRequest& request);
  void Listen(IPRequest& request, Conn& c);
  void Send(IPRequest& request, Conn& c);
  void Receive(IPRequest& request, Conn& c);
  void Close(IPRequest& request, Conn& c);

  bool ListenAddress(uint32_t requested, sockaddr_storage* addr, socklen_t* len);
  int OpenListenerAt(const sockaddr_storage& addr, socklen_t len);  // 0 or errno
  void CloseListener();
  void UpdateListener();  // watches the listening socket only while a host can be placed
  void FailListen(Conn& c, int32_t error);  // completes after the pacing delay
  void OnListenReady();
  void TakeHost(Conn& c, int fd);
  void OnTimer();
  void ArmTimer();
  void CheckHosts(uint64_t now);
  // The link budget (tcp_stack_link.cc): samples every connected socket's
  // progress and bounds what waits for it.
  static constexpr uint64_t kLinkSampleNanos = 50'000'000;
  void SampleLinks(uint64_t now);
  void ApplyLinkBudget(Conn& c);
  void ResetLinkBudget(Conn& c);
  void SetHostOptions(int fd);
  void Notice(bool error, const std::string& line);
  void OnSocketEvents(uint32_t id, uint32_t events);
  void DrainInput(Conn& c);
  void Flush(Conn& c);
  void StageHeld(Conn& c);
  void UpdateEvents(Conn& c);
  // `tell`: a notice names the host and the reason.
  void Break(Conn& c, int err, const char* call, bool tell = true);
  void CloseFds(Conn& c);
  void EndOfTurn();

  // The writer (tcp_stack_writer.cc).
  int StartWriter();  // 0, or errno with lastError_ set
  void StopWriter();
  void HandOff(Conn& c);           // under writerMutex_: swaps fill and drain; then WakeWriter
  void Offer(Conn& c);             // under writerMutex_: the busy writer is to take fill
  void WakeWriter();               // after a HandOff, without the mutex
  void CancelWriter(Conn& c);      // returns once the writer holds nothing of `c`
  void OnWriterNotice();           // the writer's eventfd is readable
  static void* WriterThread(void* self);
  void WriterMain();
  int WriteOut(Conn& c, int fd);   // sends c.drain: 0, errno, or -1 when cancelled
  void Notify();                   // wakes the loop through noticeFd_

  Kernel& kernel_;
  TCPStackOptions options_;
  sockaddr_storage bindAddr_{};
  socklen_t bindLen_ = 0;
  bool addressOk_ = false;
  uint16_t boundPort_ = 0;
  uint16_t pickedPort_ = 0;  // the free port found by the first listen (port option 0)
  // The listening socket, bound for the life of the stack.
  int listenFd_ = -1;
  sockaddr_storage listenAddr_{};
  uint32_t listenEvents_ = 0;
  uint64_t acceptPausedUntil_ = 0;  // after accept ran out of descriptors or memory
  // The stack's timer: paced listen failures, the pause above and the host
  // checks. A timerfd watched by the kernel, armed to the earliest of them.
  int timerFd_ = -1;
  uint64_t timerDue_ = 0;
  uint64_t nextHostCheck_ = 0;
  uint64_t nextLinkSample_ = 0;
  int listenFailures_ = 0;  // failed listens since the last accepted host
  uint64_t turnedAway_ = 0;  // hosts turned away since the last notice of it
  uint64_t lastTurnedAwayNotice_ = 0;
  bool quiet_ = false;      // after Shutdown
  int32_t hostTimeoutMs_ = 0;
  std::string lastError_;
  uint32_t nextId_ = 1;
  std::map<uint32_t, std::unique_ptr<Conn>> conns_;
  // Staging buffers of closed endpoints, for the next ones.
  static constexpr size_t kSpareStaging = 4;
  std::vector<std::unique_ptr<uint8_t[]>> spareStaging_;
  std::unique_ptr<uint8_t[]> TakeStaging();
  void GiveBackStaging(std::unique_ptr<uint8_t[]> buffer);
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<uint32_t> bufferSizes_;
  size_t bufferTotal_ = 0;
  std::shared_ptr<bool> alive_;
  std::array<uint8_t, kScratchSize> scratch_;  // where received bytes are discarded

  // The writer thread, started at the first accepted host.
  bool writerStarted_ = false;
  pthread_t writer_{};
  int cancelFd_ = -1;  // eventfd, loop -> writer: wakes its poll() to look at `cancel`
  int noticeFd_ = -1;  // eventfd, writer -> loop, watched by the kernel
  std::mutex writerMutex_;
  std::condition_variable workReady_;   // the writer waits: a hand-off, or the stop
  std::condition_variable writerLeft_;  // the loop waits: the writer let go of a connection
  std::vector<Conn*> ready_;            // handed off, not yet taken; under writerMutex_
  bool stopWriter_ = false;             // under writerMutex_
  // The writer's wake: once it has sent all it had, it looks at workPosted_
  // for a while (kWriterSpinMicros, while its last wait was shorter than
  // twice that) before it goes to sleep on workReady_, and a hand-off wakes
  // it (a futex call) only when it sleeps.
  static constexpr int kWriterSpinMicros = 30;
  bool writerAsleep_ = false;            // under writerMutex_
  bool wakeWanted_ = false;              // the loop's: a hand-off found the writer asleep
  std::atomic<bool> workPosted_{false};  // ready_ is not empty (set under writerMutex_)
  // Written by the writer per send(), so on a line of their own.
  alignas(64) std::atomic<uint64_t> socketWrites_{0};
  std::atomic<bool> writerWaiting_{false};
};

}  // namespace quorl
