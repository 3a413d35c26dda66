// TLS over a non-blocking TCP socket, for quorl-hub's client port and for
// the host library's daemon client: OpenSSL 3 on the socket itself
// (SSL_set_fd), driven by the caller's own poll loop.
//
// Usage (a client; a server is the same with TlsContext::Server and
// TlsLink::Accept):
//   std::string error;
//   auto context = TlsContext::Client(caFile, certFile, keyFile, &error);
//   auto link = TlsLink::Connect(*context, fd, "robot.lan", &error);
//   while (link->Handshake() == TlsLink::Step::kWantRead) poll(fd, POLLIN);
//   ssize_t n = link->Read(buf, sizeof buf);  // as recv(2): -1/EAGAIN, 0 closed
//
// Verification. A client always verifies the server's chain against its CA
// file (or the system's store without one) and the name it dialled against
// the certificate (an IP address against the IP entries, a name against
// the DNS entries): a mismatch fails the handshake with X509's reason. A
// server with a client CA asks for a client certificate and refuses a
// connection without one, or with one that does not chain to that CA or is
// out of its validity. TLS 1.2 is the oldest version either side speaks.
//
// Reads and writes behave as recv(2) and send(2) on a non-blocking socket,
// so that code written for a plain socket takes a link unchanged: a
// positive count; 0 for a closed connection (a close_notify, or the peer's
// TCP end: a one-way stream has no truncation to fear beyond what the wire
// format's framing already catches); -1 with errno EAGAIN when the socket
// cannot go on now (poll it for WantsWrite() ? POLLOUT : POLLIN), or
// another errno (EPROTO for a TLS failure, error() says which).
// Writes are partial: the bytes not yet counted as written are offered
// again first, all that were offered before (more may follow them; the
// buffer may have moved); offered fewer than its records hold, a write
// fails with EINVAL. A write makes records of up to 16 KiB from as many
// bytes as it is given, up to 128 KiB, and hands them to the socket in one
// send(2); a record's bytes count as written once the socket took all of
// it, so that bytes the caller was told went out never wait unseen inside
// the link.
// Decrypted bytes can wait inside the link, where poll(2) does not see
// them: a reader reads again while Buffered() is true.
//
// Thread safety: a link is used on one thread; a context may be shared.
// The socket stays the caller's: the link neither closes it nor outlives it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace quorl::host {

class TlsContext {
 public:
  // A server's: its certificate chain and key (PEM files), and with a
  // client CA file, mutual TLS. Null with *error on a bad file.
  static std::unique_ptr<TlsContext> Server(const std::string& certFile,
                                            const std::string& keyFile,
                                            const std::string& clientCaFile, std::string* error);
  // A client's: the CA file that verifies the server (empty: the system's
  // store), and its own certificate and key for a server that asks (both
  // or neither). Null with *error on a bad file.
  static std::unique_ptr<TlsContext> Client(const std::string& caFile,
                                            const std::string& certFile,
                                            const std::string& keyFile, std::string* error);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsLink {
 public:
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };

  // The server side of an accepted socket, the client side of a connected
  // one (`host` as dialled: an address or a name). REQUIRES: the context
  // outlives the link. Null with *error when OpenSSL cannot make one.
  static std::unique_ptr<TlsLink> Accept(const TlsContext& context, int fd, std::string* error);
  static std::unique_ptr<TlsLink> Connect(const TlsContext& context, int fd,
                                          const std::string& host, std::string* error);
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink();

  // One step of the handshake; kDone once it is complete (then again kDone).
  // kFailed: error() says why (the peer's alert, or the verification's
  // reason).
  Step Handshake();
  bool established() const { return established_; }

  ssize_t Read(void* data, size_t size);
  ssize_t Write(const void* data, size_t size);
  // As Read, but the bytes stay to be read again.
  ssize_t Peek(void* data, size_t size);
  // Whether the last call that returned EAGAIN waits for the socket to take
  // bytes (else for bytes to come).
  bool WantsWrite() const { return wantsWrite_; }
  // Decrypted bytes that the next Read returns without the socket.
  bool Buffered() const;
  // Once established, what was agreed: "TLSv1.3 TLS_AES_256_GCM_SHA384
  // secp256r1" (the version, the cipher suite, the key exchange's group).
  std::string Description() const;
  // Sends a close_notify if the socket takes it now; never waits.
  void Shutdown();
  const std::string& error() const { return error_; }

  // For the link's own BIO: its socket, and where OpenSSL's bytes go.
  int fd() const { return fd_; }
  int BioSend(BIO* bio, const char* data, int size);

 private:
  static constexpr size_t kStageLimit = 128 * 1024;
  static constexpr size_t kMaxRecordBytes = 16384 + 512;  // a record with its overhead
  static constexpr size_t kMaxRecords = 64;
  struct Record {
    size_t end;    // where its bytes end in staged_
    size_t plain;  // the caller's bytes it carries
  };
  TlsLink(SSL* ssl, int fd);
  // Maps an OpenSSL result to the recv/send convention.
  ssize_t Result(int rc, const char* what);
  size_t Drain();
  ssize_t Unsent(size_t written, size_t offered);
  SSL* ssl_;
  int fd_;
  bool established_ = false, wantsWrite_ = false;
  bool finished_ = false;  // OpenSSL's handshake is done (its last flight may wait)
  bool starved_ = false;  // the last read wanted more bytes from the socket
  // Records made by Write, sent from sentStaged_ on; while staging_, every
  // byte OpenSSL writes goes to staged_.
  std::vector<uint8_t> staged_;
  size_t sentStaged_ = 0;
  std::vector<Record> records_;
  bool staging_ = false;
  int brokenErrno_ = 0;  // the socket's error once a send failed
  std::string error_;
};

// Whether `a` and `b` are equal, in a time that depends on neither's
// contents nor on where they differ (both are hashed first, so their
// lengths do not show either).
bool SecretEquals(const std::string& a, const std::string& b);

// A token file: its first line, without the line end and surrounding
// blanks; false with *error when it cannot be read, is empty, or is over
// 4000 bytes (a request line holds it).
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

}  // namespace quorl::host
