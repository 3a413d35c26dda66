/*
 * Exercises token file reading, secret comparison, the loading of TLS contexts and the
 * non-blocking TLS link, using real files and sockets. The link tests share a fixture that joins a
 * server link and a client link over a local socket pair and drives both from one thread. They
 * call Open first, which completes the handshake, and then treat the server side as the writer and
 * the client side as the reader.
 */
#include "host/tls_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include "tests/support/test_certs.h"

namespace quorl::host {
namespace {

TEST(TokenFile, TheFirstLineWithoutBlanksIsTheToken) {
  // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds the
  // directory's real name.
  char dir[] = "/tmp/quorl-token-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The cases at 4000 and 4001 bytes pin the length limit from both sides. Blanks inside the line
  // survive while those around it go, and a blank first line fails even if a later line has text.
  // The two last cases differ in encoding: c3 a9 is valid UTF-8, a lone e9 is not.
  struct Case {
    std::string text;
    bool ok;
    std::string token;
  } cases[] = {
      {"team-token\n", true, "team-token"},
      {"  team token \r\nsecond line\n", true, "team token"},
      {"no line end", true, "no line end"},
      {"", false, ""},
      {" \t\r\nthe token is on line 2\n", false, ""},
      {std::string(5000, 'x'), false, ""},
      {std::string(4000, 'x'), true, std::string(4000, 'x')},
      {std::string(4001, 'x'), false, ""},
      {"caf\xc3\xa9\n", true, "caf\xc3\xa9"},
      {"caf\xe9\n", false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(dir) + "/token";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read below. Truncating matters because every case reuses the same path.
    std::ofstream(path, std::ios::trunc) << c.text;
    std::string token, error;
    EXPECT_EQ(ReadTokenFile(path, &token, &error), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(token, c.token);
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
  }
  std::string token, error;
  EXPECT_FALSE(ReadTokenFile(std::string(dir) + "/missing", &token, &error));
  std::filesystem::remove_all(dir);
}

// Covers a difference in the last byte alone, a proper prefix, and an empty value against a
// non-empty one.
TEST(SecretEquals, OnlyTheSameBytesAreEqual) {
  EXPECT_TRUE(SecretEquals("s3cret", "s3cret"));
  EXPECT_FALSE(SecretEquals("s3cret", "s3creT"));
  EXPECT_FALSE(SecretEquals("s3cret", "s3cre"));
  EXPECT_FALSE(SecretEquals("", "s3cret"));
}

TEST(TlsContext, FilesThatCannotServeAreRefusedWithTheirName) {
  support::TestCerts certs;
  std::string error;
  ASSERT_TRUE(support::MakeTestCerts(&certs, &error)) << error;
  struct Case {
    const char* what;
    bool server;
    std::string ca, cert, key;
    // Text the error must contain: the file's name where a file is missing, otherwise the reason.
    const char* said;
  } cases[] = {
      {"a key of another certificate", true, "", certs.serverCert, certs.clientKey,
       "mismatch"},
      {"a missing certificate", true, "", certs.dir + "/none.pem", certs.serverKey, "none.pem"},
      {"a missing client CA", true, certs.dir + "/no-ca.pem", certs.serverCert, certs.serverKey,
       "no-ca.pem"},
      {"a client certificate without its key", false, certs.ca, certs.clientCert, "", "its key"},
      {"a missing CA", false, certs.dir + "/no-ca.pem", "", "", "no-ca.pem"},
  };
  for (const Case& c : cases) {
    // Without this, text left by an earlier case could satisfy the search below.
    error.clear();
    // The argument order differs: Server takes the CA last, Client takes it first.
    const auto context = c.server ? TlsContext::Server(c.cert, c.key, c.ca, &error)
                                  : TlsContext::Client(c.ca, c.cert, c.key, &error);
    EXPECT_FALSE(context) << c.what;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
  }
  // The matching files load, so the refusals above come from the one thing each case got wrong.
  EXPECT_TRUE(TlsContext::Server(certs.serverCert, certs.serverKey, certs.ca, &error)) << error;
  EXPECT_TRUE(TlsContext::Client(certs.ca, certs.clientCert, certs.clientKey, &error)) << error;
}

// A server link and a client link over a socket pair whose buffers are
// small, handshaken by Open.
struct LinkPair {
  ::testing::AssertionResult Open() {
    std::string error;
    if (!support::MakeTestCerts(&certs, &error)) return ::testing::AssertionFailure() << error;
    server = TlsContext::Server(certs.serverCert, certs.serverKey, "", &error);
    client = TlsContext::Client(certs.ca, "", "", &error);
    // Non-blocking, since one thread serves both ends and a blocking read would wait for a peer
    // that never gets its turn.
    if (!server || !client || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
      return ::testing::AssertionFailure() << error;
    }
    for (int fd : fds) {
      const int size = 16 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    writer = TlsLink::Accept(*server, fds[0], &error);
    reader = TlsLink::Connect(*client, fds[1], "127.0.0.1", &error);
    if (!writer || !reader) return ::testing::AssertionFailure() << error;
    TlsLink::Step a = TlsLink::Step::kWantRead, b = TlsLink::Step::kWantRead;
    // Bounded: 1000 rounds with a poll of at most 10 ms each, so a stuck handshake ends after
    // roughly ten seconds of waiting.
    for (int i = 0; i < 1000 && (a != TlsLink::Step::kDone || b != TlsLink::Step::kDone); ++i) {
      // The client goes first because it sends the opening message of a TLS handshake.
      b = reader->Handshake();
      a = writer->Handshake();
      if (a == TlsLink::Step::kFailed || b == TlsLink::Step::kFailed) {
        return ::testing::AssertionFailure() << writer->error() << " / " << reader->error();
      }
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      poll(p, 2, 10);
    }
    if (!writer->established() || !reader->established()) {
      return ::testing::AssertionFailure() << "no handshake";
    }
    return ::testing::AssertionSuccess();
  }
  // The links go before the descriptors they use are closed. A descriptor of -1 was never opened
  // or was already closed by the test.
  ~LinkPair() {
    writer.reset();
    reader.reset();
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  support::TestCerts certs;
  std::unique_ptr<TlsContext> server, client;
  int fds[2] = {-1, -1};
  std::unique_ptr<TlsLink> writer, reader;
};

// Each run of 251 bytes is shifted by one from the run before: index 0 gives 0, index 251 gives 1.
// The sequence repeats only after 251 * 251 = 63001 bytes, so a lost or doubled 16384-byte piece
// shows as a mismatch.
uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) % 251); }

// The writer offers ever different amounts (never fewer than it offered
// before and was not told are written) until its socket is full, then
// stops: every byte it was told went out must reach the reader, in order,
// without another write (none waits inside the link), and no byte beyond.
TEST(TlsLink, EveryByteCountedAsWrittenArrivesWithoutAnotherWrite) {
  LinkPair pair;
  ASSERT_TRUE(pair.Open());
  std::vector<uint8_t> data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = PatternAt(i);
  const size_t offers[] = {1, 300, 16384, 70000, 400000, 5};
  size_t written = 0, received = 0, offer = 0, offeredEnd = 0;
  std::vector<uint8_t> buf(100000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int pauses = 0;
  while (received < data.size() && std::chrono::steady_clock::now() < until) {
    // Writes until the socket refuses (or all is written).
    bool refused = false;
    while (!refused && written < data.size()) {
      // Never fewer bytes than were offered before and not yet counted.
      const size_t size = std::max(std::min(offers[offer++ % std::size(offers)],
                                            data.size() - written),
                                   offeredEnd - written);
      offeredEnd = written + size;
      const ssize_t n = pair.writer->Write(data.data() + written, size);
      if (n < 0) {
        ASSERT_EQ(errno, EAGAIN) << pair.writer->error();
        ASSERT_TRUE(pair.writer->WantsWrite());
        refused = true;
      } else {
        ASSERT_GT(n, 0);
        ASSERT_LE(static_cast<size_t>(n), size);
        written += static_cast<size_t>(n);
      }
    }
    // Adds one only for rounds that ended on a full socket, not for a round that ran out of data.
    pauses += refused;
    // Reads all that was counted, and then finds nothing more.
    while (received < written && std::chrono::steady_clock::now() < until) {
      // Asks for 20000, 40000 or 60000 bytes depending on the position, all within the buffer, so
      // reads and writes do not line up.
      const ssize_t n = pair.reader->Read(buf.data(), (received % 3 + 1) * 20000);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{pair.fds[1], POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      ASSERT_GT(n, 0) << pair.reader->error();
      // Bytes from a refused write were not counted, so they must not surface at the reader.
      ASSERT_LE(received + static_cast<size_t>(n), written);
      for (ssize_t i = 0; i < n; ++i) {
        ASSERT_EQ(buf[static_cast<size_t>(i)], PatternAt(received + static_cast<size_t>(i)))
            << "at byte " << received + static_cast<size_t>(i);
      }
      received += static_cast<size_t>(n);
    }
    ASSERT_EQ(received, written) << "bytes counted as written stayed in the link";
    EXPECT_EQ(pair.reader->Read(buf.data(), buf.size()), -1);
  }
  EXPECT_EQ(received, data.size());
  EXPECT_GT(pauses, 3) << "the socket was never full: the case did not test waiting records";
}

TEST(TlsLink, AWriteToAPeerThatWentAwayFailsWithTheSocketsError) {
  LinkPair pair;
  ASSERT_TRUE(pair.Open());
  pair.reader.reset();
  close(pair.fds[1]);
  // Keeps the fixture's destructor from closing this number a second time.
  pair.fds[1] = -1;
  std::vector<uint8_t> data(200000, 'q');
  ssize_t n = 0;
  // Early writes may still succeed, so it repeats until the first failure, at most 100 times.
  for (int i = 0; i < 100 && n >= 0; ++i) n = pair.writer->Write(data.data(), data.size());
  ASSERT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_NE(pair.writer->error().find("Broken pipe"), std::string::npos) << pair.writer->error();
  // And stays failed, never EAGAIN for a socket that cannot take bytes.
  EXPECT_EQ(pair.writer->Write(data.data(), 10), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace quorl::host
