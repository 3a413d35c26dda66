// Whom a producer hands its writable region to: only a daemon of its own
// user or root, or the owner of a bus directory shared with one of its
// groups. Each case plants a listener at the bus path in a forked child,
// which may take the identity of a user that has no account here, and
// counts the descriptors that reach it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bus/bus_client.h"
#include "bus/protocol.h"
#include "tests/support/test_bus.h"
#include "quorl/producer.h"

namespace quorl {
namespace {

constexpr uid_t kStranger = 4242;  // no account: a user nobody on this machine is

struct Plant {
  const char* name;
  bool asStranger;        // the child is the stranger before it makes anything
  bool dirIsLink;         // the bus directory is a link to a directory of root's
  mode_t dirMode;         // of the directory that holds the socket
  uid_t dirOwner;         // given the directory once it is made (0: left alone)
  uid_t socketOwner;      // given the socket file once it is bound (0: left alone)
  bool listenAsStranger;  // binds as root, then listens as the stranger
  const char* refusal;    // what the error says; null: the listener is trusted
  // The directory's group is this process's (a bus its owner shares with
  // the group), and who listens when listenAsStranger.
  bool sharedGroup = false;
  uid_t listener = kStranger;
  mode_t baseMode = 01777;  // of the scratch directory that holds the bus directory
};

void PrintTo(const Plant& c, std::ostream* os) { *os << c.name; }

bool Become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// The child's side: make the plant, listen, say so on `ready`, and until
// `done` ends (or ten seconds) take every connection and every message;
// answer a registration as a daemon would; finally write how many
// descriptors arrived to `result`. Only system calls after the fork.
[[noreturn]] void RunPlant(const Plant& c, const char* dir, const char* real,
                           const char* socketPath, int ready, int done, int result) {
  if (c.asStranger && !Become(kStranger)) _exit(2);
  const char* madeDir = c.dirIsLink ? real : dir;
  if (mkdir(madeDir, c.dirMode) != 0 || chmod(madeDir, c.dirMode) != 0) _exit(3);
  if (c.dirIsLink && symlink(real, dir) != 0) _exit(3);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
  chmod(socketPath, 0666);  // the directory is what keeps others out, or fails to
  if (c.socketOwner != 0 && lchown(socketPath, c.socketOwner, c.socketOwner) != 0) _exit(5);
  const gid_t dirGroup = c.sharedGroup ? getegid() : c.dirOwner;
  if (c.dirOwner != 0 && chown(madeDir, c.dirOwner, dirGroup) != 0) _exit(5);
  if (c.listenAsStranger && !Become(c.listener)) _exit(2);
  if (listen(listener, 8) != 0) _exit(4);
  if (write(ready, "r", 1) != 1) _exit(6);

  int received = 0;
  pollfd fds[10] = {{done, POLLIN, 0}, {listener, POLLIN, 0}};
  nfds_t count = 2;
  for (int turn = 0; turn < 200; ++turn) {
    if (poll(fds, count, 50) < 0) break;
    if (fds[0].revents != 0) break;  // the test is done
    if ((fds[1].revents & POLLIN) != 0 && count < 10) {
      fds[count++] = {accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0};
    }
    for (nfds_t k = 2; k < count; ++k) {
      if (fds[k].revents == 0 || fds[k].fd < 0) continue;
      uint8_t bytes[64];
      iovec iov{bytes, sizeof bytes};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fds[k].fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      for (cmsghdr* m = CMSG_FIRSTHDR(&msg); n >= 0 && m != nullptr; m = CMSG_NXTHDR(&msg, m)) {
        if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS) continue;
        const size_t passed = (m->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < passed; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(m) + i * sizeof(int), sizeof fd);
          close(fd);
          ++received;
        }
      }
      bus::Request request;
      if (n > 0 && bus::DecodeRequest(bytes, static_cast<size_t>(n), &request) == nullptr &&
          request.kind == bus::kRegister) {
        bus::Reply reply;
        reply.kind = bus::kRegister;
        reply.status = bus::kBusOk;
        uint8_t out[bus::kReplySize];
        bus::EncodeReply(reply, out);
        send(fds[k].fd, out, sizeof out, MSG_NOSIGNAL);
      } else if (n == 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
  }
  (void)!write(result, &received, sizeof received);
  _exit(0);
}

// A plant in a scratch directory that is open to all, like /tmp.
class Planted {
 public:
  explicit Planted(const Plant& c) {
    char tmpl[] = "/tmp/quorl-plant-XXXXXX";
    base_ = mkdtemp(tmpl);
    chmod(base_.c_str(), c.baseMode);
    dir_ = base_ + "/run";
    real_ = base_ + "/real";
    path = dir_ + "/bus.sock";
    int ready[2], done[2], result[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0 ||
        pipe2(result, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);  // or the child would never see the test end
      close(result[0]);
      RunPlant(c, dir_.c_str(), real_.c_str(), path.c_str(), ready[1], done[0], result[1]);
    }
    close(ready[1]);
    close(done[0]);
    close(result[1]);
    done_ = done[1];
    result_ = result[0];
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    ready_ = poll(&p, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~Planted() {
    Finish();
    std::filesystem::remove_all(base_);
  }

  bool Ready() const { return ready_; }
  // The directory that holds the socket.
  const std::string& dir() const { return dir_; }

  // Ends the child: the number of descriptors it received, or -1.
  int Finish() {
    if (pid_ <= 0) return -1;
    close(done_);
    int received = -1;
    pollfd p{result_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(result_, &received, sizeof received) != sizeof received) {
      kill(pid_, SIGKILL);
      received = -1;
    }
    close(result_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return received;
  }

  std::string path;

 private:
  std::string base_, dir_, real_;
  pid_t pid_ = -1;
  int done_ = -1, result_ = -1;
  bool ready_ = false;
};

constexpr Plant kPlants[] = {
    {"a root listener in a directory of root's", false, false, 0700, 0, 0, false, nullptr},
    {"everything made by another user", true, false, 0700, 0, 0, false, "/run belongs to uid 4242"},
    {"a directory given to another user", false, false, 0700, kStranger, 0, false,
     "/run belongs to uid 4242"},
    {"a directory its group can write", false, false, 0770, 0, 0, false, "(mode 0770)"},
    {"a sticky directory anyone can write", false, false, 01777, 0, 0, false, "(mode 1777)"},
    {"a link as the bus directory", false, true, 0700, 0, 0, false, "is a symbolic link"},
    {"a socket file of another user", false, false, 0700, 0, kStranger, false,
     "the socket belongs to uid 4242"},
    {"root's socket file, another user listening", false, false, 0700, 0, 0, true,
     "runs as uid 4242"},
    {"a directory shared with this group, its owner listening", false, false, 0750, kStranger,
     kStranger, true, nullptr, true, kStranger, 0755},
    {"a directory shared with this group, another user listening", false, false, 0750, kStranger,
     kStranger, true, "runs as uid 4243", true, kStranger + 1, 0755},
    {"a directory shared with this group, another user's socket", false, false, 0750, kStranger,
     kStranger + 1, true, "the socket belongs to uid 4243", true, kStranger, 0755},
    {"a directory shared with this group, which can write it", false, false, 0770, kStranger,
     kStranger, true, "(mode 0770)", true, kStranger, 0755},
    {"a directory shared with this group where anyone could have made it", false, false, 0750,
     kStranger, kStranger, true, ") is shared with its group, but /tmp/quorl-plant-", true,
     kStranger, 01777},
};

class BusTrustTest : public ::testing::TestWithParam<Plant> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's listener needs root";
  }
};

TEST_P(BusTrustTest, TheRegionGoesOnlyToADaemonItMayTrust) {
  const Plant& c = GetParam();
  Planted plant(c);
  ASSERT_TRUE(plant.Ready()) << c.name;
  std::unique_ptr<Producer> p;
  ASSERT_TRUE(Producer::Create(3, 1 << 16, &p).ok());
  int s = -1;
  ASSERT_TRUE(p->AddStream(5, 4096, &s).ok());
  const Status published = p->Publish(plant.path);
  const std::string error = published.Message();
  if (c.refusal == nullptr) {
    EXPECT_TRUE(published.ok()) << error;
    EXPECT_EQ(plant.Finish(), 1);
    return;
  }
  EXPECT_EQ(published.code(), Status::Code::kUnavailable);
  EXPECT_EQ(error.rfind("refusing the bus at " + plant.path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
  // Writes go on, and the link keeps trying (every 200 ms) and refusing.
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(p->WriteNow(s, "x", 1).ok());
    p->Service();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(p->State(), QUORL_PENDING);
  EXPECT_NE(p->LastStatus().message().find(c.refusal), std::string::npos)
      << p->LastStatus().ToString();
  // A reader (quorl-tail) is refused the same way.
  std::string readerError;
  EXPECT_EQ(bus::Connect(plant.path, &readerError), -1);
  EXPECT_NE(readerError.find(c.refusal), std::string::npos) << readerError;
  EXPECT_EQ(plant.Finish(), 0) << "the planted listener received the region";
}

INSTANTIATE_TEST_SUITE_P(Plants, BusTrustTest, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(BusTrust, AProducerRefusedAtAPlantedPathRegistersWhenItsOwnDaemonComesThere) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's listener needs root";
  Planted plant(kPlants[1]);  // before anything here starts a thread
  ASSERT_TRUE(plant.Ready());
  std::unique_ptr<Producer> p;
  ASSERT_TRUE(Producer::Create(3, 1 << 16, &p).ok());
  int s = -1;
  ASSERT_TRUE(p->AddStream(5, 4096, &s).ok());
  EXPECT_EQ(p->Publish(plant.path).code(), Status::Code::kUnavailable);
  EXPECT_EQ(plant.Finish(), 0);

  // The plant is removed (by an administrator) and the daemon starts there.
  std::filesystem::remove_all(plant.dir());
  bustest::TestBus hub;
  hub.path = plant.path;
  hub.StartServer();
  for (int i = 0; i < 300 && p->State() != QUORL_PUBLISHED; ++i) {
    p->Service();
    hub.Turn(10000);
  }
  EXPECT_EQ(p->State(), QUORL_PUBLISHED) << p->LastStatus().ToString();
  EXPECT_EQ(hub.RegionCount(), 1u);
}

}  // namespace
}  // namespace quorl
