// The daemon as a user runs it: the quorl binary in a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_payload.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "tests/support/listening.h"

namespace quorl {
namespace {

// Runs `args` with stdout on a pipe; the child is ended by the destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // From here on, whatever the program prints goes into the pipe. Both original descriptors
      // are then closed, since descriptor 1 is the only one the program needs.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      // execv takes a null-terminated array. The pointers lead into `args`, which stays alive
      // until the new program replaces this process.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and Wait then reports 127.
      _exit(127);
    }
    // While the parent held a write end, the pipe would never report end of file, and ReadAll
    // would block after the child had exited.
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Child() {
    // Wait sets pid_ to -1 once it has reaped the child, so a finished child is not signalled or
    // waited for a second time.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  std::string ReadLine() {
    char* line = nullptr;
    size_t room = 0;
    std::string text;
    // getline keeps the newline, so a blank line comes back as "\n". An empty string therefore
    // means end of file or an error, which is how the reading loops know when to stop.
    if (out_ != nullptr && getline(&line, &room, out_) > 0) text = line;
    free(line);
    return text;
  }
  std::string ReadAll() {
    std::string all;
    for (std::string l = ReadLine(); !l.empty(); l = ReadLine()) all += l;
    return all;
  }
  // SIGTERM, then the exit status (-1 when it does not exit within 10 s).
  int Terminate() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    for (int i = 0; i < 1000; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by signal gets a value of its own: SIGSEGV, 11, gives 139, which cannot pass for
        // the 0 or 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

uint16_t PortOf(const std::string& line) {
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

TEST(DaemonProcess, DemoStreamsReachAHostIntactAndInOrderAndSigtermExitsZero) {
  Child daemon({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1",
                "--bus", support::TempBus()});
  std::string line = daemon.ReadLine();
  ASSERT_EQ(line.rfind("quorl: listening on 127.0.0.1:", 0), 0u) << line;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PortOf(line));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::map<uint8_t, uint32_t> last;
  uint64_t corrupt = 0, outOfOrder = 0;
  host::Decoder decoder([&](const host::Packet& p) {
    if (p.stream == meta::kStreamId && meta::IsRecord(p.payload, p.size)) return true;
    uint32_t counter;
    if (!demo::CheckPayload(p.stream, p.payload, p.size, &counter)) {
      ++corrupt;
    } else {
      if (last.count(p.stream) != 0 && counter <= last[p.stream]) ++outOfOrder;
      last[p.stream] = counter;
    }
    return true;
  });
  const std::set<uint8_t> demoStreams = {10, 11, 20, 21, 30};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint8_t buf[65536];
  while (last.size() < demoStreams.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    decoder.Feed(buf, static_cast<size_t>(n));
    ASSERT_FALSE(decoder.failed()) << decoder.error().Message();
  }
  close(fd);
  std::set<uint8_t> seen;
  for (auto& [id, counter] : last) seen.insert(id);
  EXPECT_EQ(seen, demoStreams);
  EXPECT_EQ(corrupt, 0u);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(daemon.Terminate(), 0);
}

TEST(DaemonProcess, HelpNamesEveryFlagAndBadArgumentsExitTwo) {
  Child help({QUORL_BINARY, "--help"});
  // Reading to end of file before Wait drains the pipe, so a long help text cannot leave the child
  // stuck on a full pipe.
  std::string text = help.ReadAll();
  for (const char* flag :
       {"--card", "--port", "--bind", "--bus", "--demo", "--verbose", "--syslog", "--help"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(help.Wait(), 0);
  // Three kinds of refusal: a port above 65535, an unknown flag, and a bind address that does not
  // parse.
  struct {
    std::vector<std::string> args;
  } bad[] = {{{QUORL_BINARY, "--port", "70000"}},
             {{QUORL_BINARY, "--no-such-flag"}},
             {{QUORL_BINARY, "--port", "0", "--bind", "not-an-address"}}};
  for (auto& b : bad) {
    Child c(b.args);
    EXPECT_EQ(c.Wait(), 2) << b.args[1];
  }
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// Collects six bits per character and emits a byte whenever eight are there. For "aGk=", a and G
// (26, 6) make 1670 in 12 bits; shifted by the 4 left over, that is 104, 'h'. Adding k (36) yields
// 105, 'i'.
std::vector<uint8_t> Base64Decode(const std::string& s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    // Padding and line ends carry no bits and are skipped, as is any other character outside the
    // alphabet.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc is never cleared: the cast keeps only the low eight bits, and older ones shift out of
      // the unsigned value harmlessly.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(DaemonProcess, RecvPrintsAHundredJsonLinesInOrderPerStream) {
  Child daemon({QUORL_BINARY, "--demo", "--card", QUORL_CARD, "--port", "0", "--bind", "127.0.0.1",
                "--bus", support::TempBus()});
  std::string line = daemon.ReadLine();
  ASSERT_NE(PortOf(line), 0) << line;
  Child recv({QUORL_RECV_BINARY, "127.0.0.1", "--port", std::to_string(PortOf(line)), "--jsonl",
              "--count", "100", "--quiet"});
  std::map<int, uint32_t> last;
  int lines = 0;
  for (std::string l = recv.ReadLine(); !l.empty(); l = recv.ReadLine()) {
    ++lines;
    auto j = nlohmann::json::parse(l);
    ASSERT_TRUE(j.contains("sender") && j.contains("stream") && j.contains("size") &&
                j.contains("timestamp") && j.contains("payload"))
        << l;
    int stream = j["stream"].get<int>();
    std::vector<uint8_t> payload = Base64Decode(j["payload"].get<std::string>());
    ASSERT_EQ(payload.size(), j["size"].get<size_t>());
    if (stream == meta::kStreamId && meta::IsRecord(payload.data(), payload.size())) continue;
    uint32_t counter;
    ASSERT_TRUE(
        demo::CheckPayload(static_cast<uint8_t>(stream), payload.data(), payload.size(), &counter))
        << l;
    if (last.count(stream) != 0) {
      EXPECT_GT(counter, last[stream]) << l;
    }
    last[stream] = counter;
  }
  EXPECT_EQ(lines, 100);
  EXPECT_EQ(recv.Wait(), 0);
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace quorl
