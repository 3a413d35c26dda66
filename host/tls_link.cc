#include "host/tls_link.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "host/json_text.h"

namespace quorl::host {

namespace {

// The oldest queued OpenSSL error, as text; the queue is emptied.
std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// A socket BIO of our own: send(2) with MSG_NOSIGNAL, so that a peer that
// went away is an EPIPE for the caller and never a SIGPIPE for the process
// (a library must not change its host program's signal handling). Its data
// is the link, whose staging buffer takes a write's records (TlsLink::Write).
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  return static_cast<TlsLink*>(BIO_get_data(bio))->BioSend(bio, data, size);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = recv(static_cast<TlsLink*>(BIO_get_data(bio))->fd(), data, static_cast<size_t>(size),
             MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Made once for the process (C++ makes the initialisation thread-safe).
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorl socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

SSL_CTX* NewContext(const SSL_METHOD* method, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    *error = OpenSslError("cannot make a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes return what each record took; the bytes retried after EAGAIN
  // may sit at a new address once the caller's buffer compacted.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer's bare TCP close reads as the end of the stream (see the header).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read from the socket as many at a time as have come, not
  // with two reads each (its header, then its body).
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

bool LoadIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                  std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *error = OpenSslError("the certificate " + certFile);
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = OpenSslError("the key " + keyFile);
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = OpenSslError("the key " + keyFile + " does not belong to " + certFile);
    return false;
  }
  return true;
}

bool IsAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Server(const std::string& certFile,
                                               const std::string& keyFile,
                                               const std::string& clientCaFile,
                                               std::string* error) {
  SSL_CTX* ctx = NewContext(TLS_server_method(), error);
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  if (!LoadIdentity(ctx, certFile, keyFile, error)) return nullptr;
  if (!clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, clientCaFile.c_str(), nullptr) != 1) {
      *error = OpenSslError("the client CA " + clientCaFile);
      return nullptr;
    }
    // The names the server tells a client to pick its certificate by.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

std::unique_ptr<TlsContext> TlsContext::Client(const std::string& caFile,
                                               const std::string& certFile,
                                               const std::string& keyFile, std::string* error) {
  if (certFile.empty() != keyFile.empty()) {
    *error = "a client certificate needs its key, and a key its certificate";
    return nullptr;
  }
  SSL_CTX* ctx = NewContext(TLS_client_method(), error);
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                    : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (loaded != 1) {
    *error = OpenSslError(caFile.empty() ? std::string("the system's CA store")
                                         : "the CA " + caFile);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A client reads the stream: each recv(2) takes many records (read ahead
  // into a buffer of this size), not one.
  SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
  // The key share offered first is P-256's: with Debian's OpenSSL 3.0 an
  // X25519 exchange costs each side about 1.5 ms of CPU in a handshake, a
  // P-256 one a fifth of that, at the same strength. The others stay on
  // offer for a server that takes no P-256.
  if (SSL_CTX_set1_groups_list(ctx, "P-256:X25519:P-384:P-521:X448") != 1) ERR_clear_error();
  if (!certFile.empty() && !LoadIdentity(ctx, certFile, keyFile, error)) return nullptr;
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

SSL* NewSsl(const TlsContext& context, std::string* error) {
  BIO_METHOD* method = SocketMethod();
  SSL* ssl = method != nullptr ? SSL_new(context.get()) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    *error = OpenSslError("cannot make a TLS connection");
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO; the socket stays the caller's
  return ssl;
}

}  // namespace

TlsLink::TlsLink(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {
  BIO_set_data(SSL_get_wbio(ssl), this);
}

std::unique_ptr<TlsLink> TlsLink::Accept(const TlsContext& context, int fd, std::string* error) {
  SSL* ssl = NewSsl(context, error);
  if (ssl == nullptr) return nullptr;
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsLink>(new TlsLink(ssl, fd));
}

std::unique_ptr<TlsLink> TlsLink::Connect(const TlsContext& context, int fd,
                                          const std::string& host, std::string* error) {
  SSL* ssl = NewSsl(context, error);
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<TlsLink> link(new TlsLink(ssl, fd));
  SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named;
  if (IsAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // The name also goes as SNI, for a server that serves several.
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) {
    *error = OpenSslError("cannot verify the name " + host);
    return nullptr;
  }
  return link;
}

TlsLink::~TlsLink() { SSL_free(ssl_); }

// A flight's records (a server's hello to its finished, a client's
// certificate to its finished) are staged and sent in one send(2), as one
// segment rather than one per record.
TlsLink::Step TlsLink::Handshake() {
  if (established_) return Step::kDone;
  if (!staged_.empty()) {  // a flight that waits for the socket goes first
    Drain();
    if (brokenErrno_ == 0 && !staged_.empty()) return Step::kWantWrite;
  }
  if (brokenErrno_ != 0) {
    error_ = std::string("the handshake broke: ") + std::strerror(brokenErrno_);
    return Step::kFailed;
  }
  // Established once OpenSSL finished and its last flight left.
  if (finished_) {
    established_ = true;
    return Step::kDone;
  }
  ERR_clear_error();
  errno = 0;
  staging_ = true;
  const int rc = SSL_do_handshake(ssl_);
  staging_ = false;
  const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  const int err = errno;
  Drain();  // the flight, or the alert that tells the peer why
  if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    finished_ = e == SSL_ERROR_NONE;
    if (brokenErrno_ != 0) {
      error_ = std::string("the handshake broke: ") + std::strerror(brokenErrno_);
      return Step::kFailed;
    }
    if (!staged_.empty() || e == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
    if (!finished_) return Step::kWantRead;
    established_ = true;
    return Step::kDone;
  }
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    error_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
    error_ = OpenSslError(err != 0 && e == SSL_ERROR_SYSCALL
                              ? std::string("the handshake broke: ") + std::strerror(err)
                              : std::string("the peer closed the connection in the handshake"));
  } else {
    error_ = OpenSslError("the handshake failed");
  }
  return Step::kFailed;
}

ssize_t TlsLink::Result(int rc, const char* what) {
  if (rc > 0) return rc;
  const int e = SSL_get_error(ssl_, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
      starved_ = e == SSL_ERROR_WANT_READ;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      ERR_clear_error();
      if (err == 0) return 0;  // a TCP end without close_notify
      error_ = std::string(what) + ": " + std::strerror(err);
      errno = err;
      return -1;
    }
    default:
      error_ = OpenSslError(what);
      errno = EPROTO;
      return -1;
  }
}

ssize_t TlsLink::Read(void* data, size_t size) {
  ERR_clear_error();
  errno = 0;
  const int n = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int rc = SSL_read(ssl_, data, n);
  if (rc > 0) starved_ = false;
  return Result(rc, "TLS read");
}

ssize_t TlsLink::Peek(void* data, size_t size) {
  ERR_clear_error();
  errno = 0;
  const int n = static_cast<int>(std::min<size_t>(size, 1 << 30));
  return Result(SSL_peek(ssl_, data, n), "TLS read");
}

// Records are staged and go to the socket together: one send(2) of up to
// kStageLimit bytes instead of one per 16 KiB record, which on a fast link
// costs the kernel as much as the encryption costs us. The stage holds
// whole records only while its first bytes wait for the socket; a record's
// plaintext counts as written once its last byte went out, so that what the
// caller was told is written never waits inside the link where its poll
// cannot see it.
ssize_t TlsLink::Write(const void* data, size_t size) {
  if (size == 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  if (!staged_.empty()) {
    written = Drain();
    if (!staged_.empty()) return Unsent(written, size);
  }
  if (brokenErrno_ != 0) return Unsent(written, size);
  // The caller retries with the bytes not yet counted first, and the stage
  // is empty: `written` is where the records still to be made begin.
  ERR_clear_error();
  errno = 0;
  int rc = 1;
  if (staged_.capacity() < kStageLimit + kMaxRecordBytes) {
    staged_.reserve(kStageLimit + kMaxRecordBytes);
    records_.reserve(kMaxRecords);
  }
  staging_ = true;
  for (size_t at = written;
       at < size && staged_.size() < kStageLimit && records_.size() < kMaxRecords;) {
    rc = SSL_write(ssl_, bytes + at, static_cast<int>(std::min<size_t>(size - at, 16384)));
    if (rc <= 0) break;
    records_.push_back({staged_.size(), static_cast<size_t>(rc)});
    at += static_cast<size_t>(rc);
  }
  staging_ = false;
  written += Drain();
  if (written > 0 || !staged_.empty() || brokenErrno_ != 0) return Unsent(written, size);
  return Result(rc, "TLS write");
}

// `written` when it is not 0; else the broken socket's errno, or EAGAIN
// until the socket has room for the records waiting.
ssize_t TlsLink::Unsent(size_t written, size_t offered) {
  if (written > offered) {
    error_ = "TLS write: fewer bytes offered than those already in records";
    errno = EINVAL;
    return -1;
  }
  if (written > 0) return static_cast<ssize_t>(written);
  if (brokenErrno_ != 0) {
    error_ = std::string("TLS write: ") + std::strerror(brokenErrno_);
    errno = brokenErrno_;
    return -1;
  }
  wantsWrite_ = true;
  errno = EAGAIN;
  return -1;
}

// Sends the stage as far as the socket takes it; returns the plaintext of
// the records that went out whole. A socket that broke stays broken: its
// errno is kept for the caller.
size_t TlsLink::Drain() {
  while (sentStaged_ < staged_.size() && brokenErrno_ == 0) {
    const ssize_t n = send(fd_, staged_.data() + sentStaged_, staged_.size() - sentStaged_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      brokenErrno_ = n < 0 ? errno : EPIPE;
      break;
    }
    sentStaged_ += static_cast<size_t>(n);
  }
  size_t done = 0, whole = 0;
  while (whole < records_.size() && records_[whole].end <= sentStaged_) {
    done += records_[whole++].plain;
  }
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (sentStaged_ == staged_.size()) {
    staged_.clear();
    sentStaged_ = 0;
  }
  return done;
}

int TlsLink::BioSend(BIO* bio, const char* data, int size) {
  if (staging_) {
    staged_.insert(staged_.end(), data, data + size);
    return size;
  }
  // Outside a write (a handshake, an alert, a close_notify) bytes go to the
  // socket directly, but never past staged bytes still waiting.
  if (!staged_.empty()) Drain();
  if (brokenErrno_ != 0) {
    errno = brokenErrno_;
    return -1;
  }
  if (!staged_.empty()) {
    BIO_set_retry_write(bio);
    return -1;
  }
  ssize_t n;
  do {
    n = send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Read ahead, the socket's bytes may wait in the link undecrypted too; once
// a read found only part of a record there, the socket must bring the rest.
bool TlsLink::Buffered() const {
  return SSL_pending(ssl_) > 0 || (!starved_ && SSL_has_pending(ssl_) == 1);
}

std::string TlsLink::Description() const {
  if (!established_) return "";
  const int group = SSL_get_negotiated_group(ssl_);
  const char* name = group != 0 ? SSL_group_to_name(ssl_, group) : nullptr;
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) +
         (name != nullptr ? std::string(" ") + name : std::string());
}

void TlsLink::Shutdown() {
  if (!established_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool SecretEquals(const std::string& a, const std::string& b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, la) == 0;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  char c;
  while (in.get(c) && c != '\n') {
    line.push_back(c);
    if (line.size() > 4000) {
      *error = path + ": the token is over 4000 bytes";
      return false;
    }
  }
  const size_t begin = line.find_first_not_of(" \t\r");
  const size_t end = line.find_last_not_of(" \t\r");
  if (begin == std::string::npos) {
    *error = path + ": the first line holds no token";
    return false;
  }
  // The token travels in a JSON request line, which carries text only: a
  // byte that is not UTF-8 would arrive changed and never match.
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  for (size_t at = begin; at <= end;) {
    const size_t n = Utf8Length(bytes + at, end + 1 - at);
    if (n == 0) {
      *error = path + ": the token is not UTF-8 text";
      return false;
    }
    at += n;
  }
  *token = line.substr(begin, end - begin + 1);
  return true;
}

}  // namespace quorl::host
