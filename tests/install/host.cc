// A host program built against the installed decoder library: connects to
// the daemon at 127.0.0.1:PORT and waits, at most ten seconds, for a packet of
// stream STREAM whose payload is TEXT. Exit 0 when it came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/decoder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: host PORT STREAM TEXT\n");
    return 2;
  }
  const int stream = std::atoi(argv[2]);
  const std::string text = argv[3];
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("host: connect");
    return 1;
  }
  bool found = false;
  uint64_t packets = 0;
  quorl::host::Decoder decoder([&](const quorl::host::Packet& p) {
    ++packets;
    found = p.stream == stream &&
            std::string(reinterpret_cast<const char*>(p.payload), p.size) == text;
    return !found;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 200) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    decoder.Feed(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
    if (decoder.failed()) {
      std::fprintf(stderr, "host: %s\n", decoder.error().Message().c_str());
      return 1;
    }
  }
  close(fd);
  std::printf("host: %llu packets, %s\n", static_cast<unsigned long long>(packets),
              found ? "host ok" : "the producer's packet did not come");
  return found ? 0 : 1;
}
