// For tests against a real NATS server: nats-server processes on loopback
// with ephemeral ports and a store in a scratch directory, stopped by their
// pids; any program run with its output in files; the server's monitoring
// answers (/jsz); a JetStream stream made by a connection of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/js_stream.h"
#include "tests/support/loopback.h"

namespace quorl::support {

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port nothing listens on right now (the kernel's choice for port 0).
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/quorl-nats-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// A program with its standard output and error in files; ended (SIGKILL)
// and reaped by its pid when still running at destruction.
class Program {
 public:
  // `ownGroup`: for a program the test stops (see ChildProcess::Start).
  Program(std::vector<std::string> argv, const std::string& dir, const std::string& name,
          bool ownGroup = false)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (ownGroup) setpgid(0, 0);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit status (128 + signal when killed), or -1 after `limitMs`.
  int Wait(int limitMs) {
    if (reaped_) return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  bool Running() { return !reaped_ && Wait(0) < 0; }
  std::string out() const { return ReadWhole(out_); }
  std::string err() const { return ReadWhole(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// One GET on 127.0.0.1:port; the body, or "" on failure.
inline std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = ConnectLoopback(port, 2000);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Debian installs it in /usr/sbin, which a test's PATH may lack.
inline std::string NatsServerBinary() {
  return access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
}

// nats-server with JetStream on loopback. `extra` adds arguments (user and
// password, cluster routes); `name` names the server (clusters need one).
class NatsServer {
 public:
  // `wait`: until healthy (a cluster's nodes are started first and waited
  // for together, as none is healthy alone). The server picks its client and
  // monitoring ports itself the first time (so that tests running at once
  // never race for a port) and keeps them when started again.
  NatsServer(const std::string& dir, const std::string& name, std::vector<std::string> extra = {},
             bool wait = true)
      : dir_(dir + "/" + name), name_(name), extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
    Start(wait);
  }
  // Starts (again, on the same ports and store); false when the server was
  // not up (or not healthy, with `wait`) within 15 s.
  bool Start(bool wait = true) {
    const std::string ports = dir_ + "/ports";
    std::filesystem::remove_all(ports);
    std::filesystem::create_directories(ports);
    std::vector<std::string> argv = {NatsServerBinary(),
                                     "-js",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     port == 0 ? "-1" : std::to_string(port),
                                     "-m",
                                     monitor == 0 ? "-1" : std::to_string(monitor),
                                     "--ports_file_dir",
                                     ports,
                                     "-sd",
                                     dir_ + "/store",
                                     "-n",
                                     name_,
                                     "-l",
                                     dir_ + "/server.log"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<Program>(argv, dir_, "server" + std::to_string(starts_++));
    if (!ReadPorts(ports)) return false;
    return !wait || WaitHealthy();
  }
  // Healthy: up, and its JetStream current with the cluster's (a node that
  // comes back catches up first).
  bool WaitHealthy() {
    return WaitFor("come up", [this] {
      return HttpGet(monitor, "/healthz").find("\"ok\"") != std::string::npos;
    });
  }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(5000);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }
  // The ports the server wrote into its ports file:
  //   {"nats":["nats://127.0.0.1:P"],"monitoring":["http://127.0.0.1:M"]}
  bool ReadPorts(const std::string& dir) {
    const auto after = [](const std::string& text, const std::string& key) -> uint16_t {
      const size_t at = text.find(key);
      if (at == std::string::npos) return 0;
      const size_t colon = text.find(':', text.find("127.0.0.1", at));
      return colon == std::string::npos ? 0
                                        : static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
    };
    return WaitFor("tell its ports", [&] {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string text = ReadWhole(entry.path().string());
        if (text.find('}') == std::string::npos) continue;  // not all written yet
        const uint16_t p = after(text, "\"nats\""), m = after(text, "\"monitoring\"");
        if (p != 0 && m != 0) {
          port = p;
          monitor = m;
          return true;
        }
      }
      return false;
    });
  }
  // Polls `ready` for up to 15 s while the server runs; a failure says what
  // it did not do, with its output and log.
  template <typename Ready>
  bool WaitFor(const char* what, Ready ready) {
    for (int i = 0; i < 1500; ++i) {
      if (ready()) return true;
      if (!process_->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nats-server did not " << what
                  << " (is the nats-server package installed? scripts/install-deps.sh installs "
                     "it): "
                  << process_->err() << ReadWhole(dir_ + "/server.log");
    return false;
  }
  std::string Jsz() const { return HttpGet(monitor, "/jsz?streams=true"); }

 private:
  std::string dir_, name_;
  std::vector<std::string> extra_;
  int starts_ = 0;
  std::unique_ptr<Program> process_;

 public:
  uint16_t port = 0;
  uint16_t monitor = 0;
};

// Connects to `url`, adds stream `name` holding `subjects` and publishes one
// byte on each of `publish`.
inline void AddStreamAt(const std::string& url, const char* name, const char* subjects,
                        std::initializer_list<const char*> publish = {}) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  EXPECT_EQ(AddJsStream(js, name, subjects), NATS_OK);
  for (const char* subject : publish) {
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_Publish(&ack, js, subject, "x", 1, nullptr, nullptr), NATS_OK) << subject;
    jsPubAck_Destroy(ack);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace quorl::support
