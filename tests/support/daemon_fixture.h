// For integration tests: the daemon's objects in this process, on a
// LinuxKernel that runs on a thread of its own, with the TCP/IP stack on an
// ephemeral loopback port. Producers write into regions from other threads
// (lock-free, as producer processes would); everything else happens on the
// loop's thread, set up before it runs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/quorl.h"
#include "platform/linux/linux_kernel.h"
#include "platform/linux/tcp_stack.h"
#include "streams/text_output.h"
#include "shm/region_collector.h"
#include "shm/region_registry.h"

namespace quorl {

class InProcessDaemon {
 public:
  InProcessDaemon() {
    TCPStackOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    options.onBound = [this](uint16_t p) { port.store(p); };
    stack = std::make_unique<LinuxIPStack>(kernel, options);
    RegisterIPStack(stack.get());
    quorl.UseRegistry(&registry);
    kernel.RegisterObject(&collector, RegionCollector::kEntryTable);
    kernel.RegisterObject(&quorl, Quorl::kEntryTable);
  }
  ~InProcessDaemon() {
    Stop();
    kernel.UnregisterObject(quorl.oid());
    kernel.UnregisterObject(collector.oid());
    RegisterIPStack(nullptr);
    ResetFramework();
    ownStream = nullptr;
    connected = false;
    SetCurrentKernel(nullptr);
  }

  // Init, connect, Start; then registers `regions` and runs the loop on a
  // thread. Returns once the port is bound.
  void Start(const std::vector<RCRegion*>& regions) {
    for (OObject* o : {static_cast<OObject*>(&collector), static_cast<OObject*>(&quorl)}) {
      Post(*o, kSelectorInit);
    }
    kernel.RunUntilIdle();
    const ServiceConnection table[] = {
        {kRegisterRegionService, kCollectorRegisterService},
        {kRequestRegionService, kCollectorRequestService},
        {kCollectorInfoService, kSharedMemRegionInfoService},
    };
    ConnectServices(table, 3);
    kernel.RunUntilIdle();
    Post(collector, kSelectorStart);
    Post(quorl, kSelectorStart);
    kernel.RunUntilIdle();
    for (RCRegion* r : regions) collector.Register(r);
    loop = std::thread([this] { kernel.Run(); });
    for (int i = 0; i < 500 && port.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Stop() {
    if (!loop.joinable()) return;
    kernel.Stop();
    loop.join();
  }

  // A blocking loopback client of the daemon's port; -1 on failure, and when
  // the daemon turned it away (closed it at once with nothing sent, as it
  // does while another host is served).
  int ConnectHost() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port.load());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    uint8_t byte;
    if (poll(&p, 1, 1000) == 1 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  LinuxKernel kernel;

 private:
  // Installed before the objects below are constructed: they allocate
  // through the kernel.
  struct Installer {
    explicit Installer(Kernel* k) { SetCurrentKernel(k); }
  } installer_{&kernel};

 public:
  std::unique_ptr<LinuxIPStack> stack;
  RegionRegistry registry;
  RegionCollector collector{&registry};
  Quorl quorl;
  std::atomic<uint16_t> port{0};
  std::thread loop;

 private:
  static void Post(OObject& o, Selector s) {
    Message m;
    m.target = EntryAddress{o.oid(), s};
    PostMessage(m);
  }
};

}  // namespace quorl
