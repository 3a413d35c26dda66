// The daemon's end of the bus, driven step by step on the test's thread.
#include "bus/bus_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bus/bus_client.h"
#include "bus/socket_io.h"
#include "bus/protocol.h"
#include "streams/format.h"
#include "platform/testing/fake_kernel.h"
#include "streams/stream_set.h"
#include "tests/support/test_bus.h"

namespace quorl {
namespace {

using bustest::TestBus;

// The server insists on F_SEAL_SHRINK; F_SEAL_GROW fixes the size as well. F_SEAL_WRITE is left
// out on purpose of use: several tests pwrite to a memfd after it is registered and sealed, and
// look for the bytes through the daemon's mapping.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// A memfd of `size` bytes whose first word is `type`, with `seals` added.
int MakeMemfd(size_t size, int seals, int32_t type) {
  // Without MFD_ALLOW_SEALING the kernel creates a memfd that takes no further seals, and the
  // F_ADD_SEALS below would fail.
  int fd = memfd_create("bus-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  // The size has to be set before the seals: once F_SEAL_GROW is on, ftruncate can no longer
  // enlarge the file from 0 bytes.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  if (size >= sizeof type) {
    EXPECT_EQ(pwrite(fd, &type, sizeof type, 0), 4);
  }
  // With seals of 0 the memfd stays open to sealing, which gives the unsealed refusal case and
  // lets MakeStreamRegion seal its file after filling it.
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// holds: 10 open descriptors give 13. The surplus is the same at every call, so two results can be
// compared exactly.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Client and server share one thread and one process, so nothing is accepted, read or answered
// until hub.Turn runs the loop. A helper that expects an answer therefore sends first and then
// turns the loop; blocking on the socket instead would hang. Sharing a process also means sharing
// the descriptor table and the pid, which some tests depend on.
class BusServerTest : public ::testing::Test {
 protected:
  // The client made here takes a slot of its own, so tests that fill the server up to kMaxClients
  // start counting at 1.
  void SetUp() override {
    hub.StartServer();
    client = Connect();
  }
  // A test that closes the fixture's client itself must set it to -1, or the number would be
  // closed a second time here, possibly after it has been reused.
  void TearDown() override {
    if (client >= 0) close(client);
  }
  // A Unix socket's connect completes once the connection is queued, before the server accepts it,
  // so one thread can do both in turn. A valid descriptor thus does not prove that the client was
  // given a slot. The caller closes it.
  int Connect() {
    std::string error;
    int fd = bus::Connect(hub.path, &error);
    EXPECT_GE(fd, 0) << error;
    hub.Turn(0);  // accept
    return fd;
  }
  // Sends and serves until the reply is in; false when none came.
  bool Exchange(int fd, uint16_t kind, int32_t type, int passFd, bus::Reply* reply,
                int* passed = nullptr) {
    std::string error;
    bus::Request request{kind, type};
    // Passing a descriptor over the socket duplicates it for the receiver, so the caller still
    // owns passFd and closes it; -1 sends none.
    if (!bus::Send(fd, request, passFd, &error)) return false;
    return Await(fd, reply, passed);
  }
  // Sends raw bytes as one message and serves until the reply is in.
  bus::Reply SendRaw(int fd, const std::vector<uint8_t>& bytes) {
    // SOCK_SEQPACKET keeps message boundaries, so the server sees exactly these bytes as one
    // message, whatever their length.
    EXPECT_EQ(bus::SendMessage(fd, bytes.data(), bytes.size(), -1),
              static_cast<ssize_t>(bytes.size()));
    bus::Reply reply;
    EXPECT_TRUE(Await(fd, &reply));
    return reply;
  }
  // Turns the loop and polls up to 200 times. Any result but kNothing ends the wait, and only a
  // reply counts as success, so a connection that ends gives false at once instead of using up the
  // turns. Replies are taken one per call, in the order they were sent.
  bool Await(int fd, bus::Reply* reply, int* passed = nullptr) {
    std::string error;
    int got = -1;
    for (int i = 0; i < 200; ++i) {
      hub.Turn(1000);
      bus::ReceiveResult r = bus::Receive(fd, 0, reply, &got, &error);
      if (r == bus::ReceiveResult::kNothing) continue;
      // With `passed`, the received descriptor becomes the caller's to close, and the variable is
      // overwritten even when none came. Otherwise it is closed here, so that an unexpected one
      // does not upset the descriptor counts.
      if (passed != nullptr) {
        *passed = got;
      } else if (got >= 0) {
        close(got);
      }
      return r == bus::ReceiveResult::kReply;
    }
    return false;
  }
  // Only the absence of a reply fails here. A refusal is an ordinary result, left to the caller to
  // check through the status.
  bus::Reply Register(int regionFd, int32_t type) {
    bus::Reply reply;
    EXPECT_TRUE(Exchange(client, bus::kRegister, type, regionFd, &reply));
    return reply;
  }

  TestBus hub;
  // -1 means there is no connection for TearDown to close.
  int client = -1;
};

TEST_F(BusServerTest, SealedRegionIsFiledUnderItsTypeAndMappedReadOnly) {
  int fd = MakeMemfd(8192, kAllSeals, 3);
  bus::Reply reply = Register(fd, 3);
  EXPECT_EQ(reply.kind, bus::kRegister);
  EXPECT_EQ(reply.status, bus::kBusOk) << reply.text;
  EXPECT_EQ(reply.size, 8192u);
  ASSERT_EQ(hub.Regions(3).size(), 1u);
  RCRegion* r = hub.Regions(3)[0];
  EXPECT_EQ(r->Size(), 8192u);
  EXPECT_FALSE(r->Writable());
  // The same pages: what the producer writes later, the daemon sees.
  const char hello[] = "hello";
  // The write goes through the file and the read below through the daemon's mapping, so a match
  // shows a shared mapping and not a copy taken at registration.
  ASSERT_EQ(pwrite(fd, hello, 5, 100), 5);
  EXPECT_EQ(std::memcmp(r->DataAddress() + 100, hello, 5), 0);
  EXPECT_EQ(hub.server->Registered(), 1u);
  close(fd);
}

TEST_F(BusServerTest, RefusedRegistrationsSayWhyAndLeakNoDescriptor) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Each row breaks one rule and keeps those checked before it. The 20-byte file still carries
  // type 3 in its first word, and the row for type 7 has a matching header, so only the rule on
  // the reserved type can turn it away.
  struct Case {
    const char* what;
    int fd;
    int32_t type;
    int32_t status;
    const char* text;
  } cases[] = {
      {"unsealed memfd", MakeMemfd(8192, 0, 3), 3, bus::kBusNotSealed, "not sealed"},
      {"grow sealed only", MakeMemfd(8192, F_SEAL_GROW, 3), 3, bus::kBusNotSealed, "F_SEAL_SHRINK"},
      {"pipe", pipeFds[0], 3, bus::kBusNotSealed, "not a memfd"},
      {"smaller than headers", MakeMemfd(20, kAllSeals, 3), 3, bus::kBusTooSmall, "20 bytes"},
      {"header type differs", MakeMemfd(8192, kAllSeals, 4), 3, bus::kBusWrongType,
       "header says type 4, registered as type 3"},
      {"daemon's own type", MakeMemfd(8192, kAllSeals, 7), 7, bus::kBusReservedType, "own region"},
  };
  // Counted after the table is built, so the memfds and the pipe are in both counts and only the
  // daemon's received copies could make a difference.
  const int before = OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All the rows use one connection, so each reply after the first also shows that a refusal
    // does not end the connection.
    bus::Reply reply = Register(c.fd, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(std::strstr(reply.text, c.text), nullptr) << reply.text;
  }
  EXPECT_EQ(hub.RegionCount(), 0u);
  EXPECT_EQ(hub.server->Refused(), std::size(cases));
  // The daemon closed every descriptor it was sent.
  EXPECT_EQ(OpenFds(), before);
  // This closes the pipe's read end too, since it sits in the table; only the write end is left
  // for the line after.
  for (const Case& c : cases) close(c.fd);
  close(pipeFds[1]);
}

TEST_F(BusServerTest, RegisterWithoutExactlyOneDescriptorIsRefused) {
  bus::Reply reply;
  ASSERT_TRUE(Exchange(client, bus::kRegister, 3, -1, &reply));
  EXPECT_EQ(reply.status, bus::kBusNoDescriptor);
  EXPECT_NE(std::strstr(reply.text, "got 0"), nullptr) << reply.text;

  // Two descriptors in one message.
  int a = MakeMemfd(8192, kAllSeals, 3), b = MakeMemfd(8192, kAllSeals, 3);
  // The message is put together by hand because bus::Send takes a single descriptor to pass.
  uint8_t bytes[bus::kRequestSize];
  bus::EncodeRequest({bus::kRegister, 3}, bytes);
  iovec iov{bytes, sizeof bytes};
  // The control buffer must be aligned for the cmsghdr at its start. CMSG_SPACE reserves room
  // including padding, while cmsg_len below takes CMSG_LEN, which leaves the trailing padding out;
  // the kernel derives the number of descriptors from that length.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int both[2] = {a, b};
  std::memcpy(CMSG_DATA(c), both, sizeof both);
  ASSERT_EQ(sendmsg(client, &msg, 0), static_cast<ssize_t>(sizeof bytes));
  ASSERT_TRUE(Await(client, &reply));
  EXPECT_EQ(reply.status, bus::kBusNoDescriptor);
  EXPECT_NE(std::strstr(reply.text, "got 2"), nullptr) << reply.text;
  // Neither of the two was taken: a message with a surplus descriptor is refused whole, not served
  // with the first one.
  EXPECT_EQ(hub.RegionCount(), 0u);
  close(a);
  close(b);
}

TEST_F(BusServerTest, MalformedMessagesAreAnsweredAndTheConnectionStaysUsable) {
  // A valid request is the base for every row, so a patched row differs from it in one byte and
  // the error can come from that byte alone.
  uint8_t good[bus::kRequestSize];
  bus::EncodeRequest({bus::kRequest, 3}, good);
  struct Case {
    const char* what;
    size_t size;
    int patchAt;  // -1: none
    uint8_t value;
    const char* text;
  } cases[] = {
      {"short", 8, -1, 0, "16 bytes"},
      {"long", 40, -1, 0, "16 bytes"},
      {"bad magic", 16, 0, 0x00, "magic"},
      {"version 2", 16, 4, 0x02, "version"},
      {"reserved bytes", 16, 13, 0x01, "reserved"},
      {"unknown kind", 16, 6, 0x09, "unknown request kind 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is longer than the longest row (40 bytes) and zeroed, so the long message is the
    // valid request followed by zeros, and the short one is its first 8 bytes.
    uint8_t bytes[64] = {};
    std::memcpy(bytes, good, sizeof good);
    // Patching byte 6 with 9 makes the kind read as 9, the number the last row expects to find in
    // the reply.
    if (c.patchAt >= 0) bytes[c.patchAt] = c.value;
    ASSERT_EQ(send(client, bytes, c.size, 0), static_cast<ssize_t>(c.size));
    bus::Reply reply;
    ASSERT_TRUE(Await(client, &reply));
    EXPECT_EQ(reply.status, bus::kBusBadMessage);
    EXPECT_NE(std::strstr(reply.text, c.text), nullptr) << reply.text;
  }
  bus::Reply reply;
  // kBusNoRegion instead of kBusBadMessage shows that the request was parsed and looked up; no
  // region of type 3 exists in this test.
  ASSERT_TRUE(Exchange(client, bus::kRequest, 3, -1, &reply));
  EXPECT_EQ(reply.status, bus::kBusNoRegion);
  EXPECT_EQ(hub.server->Clients(), 1u);
}

TEST_F(BusServerTest, RequestGivesAReadOnlyDescriptorOfTheNewestRegion) {
  // The different sizes tell the two apart in the reply: 16384 can only be the region registered
  // last.
  int older = MakeMemfd(8192, kAllSeals, 3), newer = MakeMemfd(16384, kAllSeals, 3);
  ASSERT_EQ(Register(older, 3).status, bus::kBusOk);
  ASSERT_EQ(Register(newer, 3).status, bus::kBusOk);
  ASSERT_EQ(pwrite(newer, "abc", 3, 64), 3);

  bus::Reply reply;
  int passed = -1;
  ASSERT_TRUE(Exchange(client, bus::kRequest, 3, -1, &reply, &passed));
  EXPECT_EQ(reply.status, bus::kBusOk) << reply.text;
  EXPECT_EQ(reply.size, 16384u);
  ASSERT_GE(passed, 0);
  struct stat a, b;
  ASSERT_EQ(fstat(passed, &a), 0);
  ASSERT_EQ(fstat(newer, &b), 0);
  // The descriptor numbers differ, so the inode is what shows that both refer to the same memfd.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The access mode belongs to the open file description, and passing a descriptor shares that
  // description. The producer's own is open for writing, so a read-only one has to come from a
  // separate open.
  EXPECT_EQ(fcntl(passed, F_GETFL) & O_ACCMODE, O_RDONLY);
  // A shared writable mapping needs a descriptor open for writing, so the kernel refuses this one;
  // the read-only mapping below succeeds.
  EXPECT_EQ(mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, passed, 0), MAP_FAILED);
  void* view = mmap(nullptr, 16384, PROT_READ, MAP_SHARED, passed, 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(view) + 64, "abc", 3), 0);
  munmap(view, 16384);
  close(passed);

  // `passed` still holds the number closed above. Await overwrites it, so the -1 checked below
  // means that this reply carried no descriptor.
  ASSERT_TRUE(Exchange(client, bus::kRequest, 9, -1, &reply, &passed));
  EXPECT_EQ(reply.status, bus::kBusNoRegion);
  EXPECT_EQ(passed, -1);
  EXPECT_NE(std::strstr(reply.text, "type 9"), nullptr) << reply.text;
  close(older);
  close(newer);
}

TEST_F(BusServerTest, TheSameMemfdRegisteredTwiceIsKeptOnce) {
  int fd = MakeMemfd(8192, kAllSeals, 4);
  EXPECT_EQ(Register(fd, 4).status, bus::kBusOk);
  int other = Connect();
  bus::Reply reply;
  // The daemon receives a new descriptor number here, so the duplicate can be recognised only by
  // the file's identity, its device and inode. The status is kBusOk both times, and the text tells
  // a duplicate from a new region.
  ASSERT_TRUE(Exchange(other, bus::kRegister, 4, fd, &reply));
  EXPECT_EQ(reply.status, bus::kBusOk);
  EXPECT_STREQ(reply.text, "already registered");
  EXPECT_EQ(hub.Regions(4).size(), 1u);
  close(other);
  close(fd);
}

TEST_F(BusServerTest, ARefusalOfTheRegistryReachesTheProducerWithItsReason) {
  hub.refuse = true;
  // The memfd passes the server's own checks, so the refusal can only come from the registerRegion
  // hook, whose status and text must arrive unchanged.
  int fd = MakeMemfd(8192, kAllSeals, 3);
  bus::Reply reply = Register(fd, 3);
  EXPECT_EQ(reply.status, bus::kBusLimit);
  EXPECT_STREQ(reply.text, "the test refuses every region");
  close(fd);
}

TEST_F(BusServerTest, RegionsPerConnectionAreBounded) {
  for (int i = 0; i < bus::kMaxRegionsPerConnection; ++i) {
    // Each round makes a new file, since a repeated one would count as already registered and not
    // fill the allowance.
    int fd = MakeMemfd(4096, kAllSeals, 6);
    ASSERT_EQ(Register(fd, 6).status, bus::kBusOk) << i;
    // The producer's descriptor is not what keeps a region alive: the daemon holds its own
    // mapping, and the region stays until the connection ends.
    close(fd);
  }
  int fd = MakeMemfd(4096, kAllSeals, 6);
  bus::Reply reply = Register(fd, 6);
  EXPECT_EQ(reply.status, bus::kBusLimit);
  EXPECT_NE(std::strstr(reply.text, "too many regions"), nullptr) << reply.text;
  // Another connection has its own allowance.
  int other = Connect();
  // The memfd just refused is taken from another connection, which also shows that the refusal did
  // not leave it marked as registered. The total is the limit plus one.
  ASSERT_TRUE(Exchange(other, bus::kRegister, 6, fd, &reply));
  EXPECT_EQ(reply.status, bus::kBusOk);
  EXPECT_EQ(hub.Regions(6).size(), static_cast<size_t>(bus::kMaxRegionsPerConnection) + 1);
  close(other);
  close(fd);
}

TEST_F(BusServerTest, WakesAreRelayedOncePerTurn) {
  int other = Connect();
  std::string error;
  for (int i = 0; i < 20; ++i) {
    // Even rounds go to one client and odd ones to the other, 10 wakes each, so the merging is
    // shown to work across connections and not just within one.
    ASSERT_TRUE(bus::Send(i % 2 == 0 ? client : other, {bus::kWake, 0}, -1, &error)) << error;
  }
  // One turn reads them all (from both clients); the next relays them, once.
  hub.Turn(0);
  hub.Turn(0);
  EXPECT_EQ(hub.Wakes(), 1);
  EXPECT_EQ(hub.server->WakesReceived(), 20u);
  hub.Turn(0);
  EXPECT_EQ(hub.Wakes(), 1);  // nothing new, nothing relayed
  // A new wake after the quiet turn shows that the pending mark was cleared by the relay. In all,
  // 21 wakes are received and 2 relayed.
  ASSERT_TRUE(bus::Send(client, {bus::kWake, 0}, -1, &error));
  hub.Turn(0);
  hub.Turn(0);
  EXPECT_EQ(hub.Wakes(), 2);
  EXPECT_EQ(hub.server->WakesRelayed(), 2u);
  close(other);
}

TEST_F(BusServerTest, AClientThatLeavesTakesItsRegionsAlongAndNoOthers) {
  int fd = MakeMemfd(8192, kAllSeals, 3);
  ASSERT_EQ(Register(fd, 3).status, bus::kBusOk);
  int other = Connect();
  int kept = MakeMemfd(8192, kAllSeals, 4);
  bus::Reply reply;
  ASSERT_TRUE(Exchange(other, bus::kRegister, 4, kept, &reply));
  ASSERT_EQ(reply.status, bus::kBusOk);
  close(client);
  // Keeps TearDown from closing this number again; by then it may belong to one of the descriptors
  // opened below.
  client = -1;
  hub.Turn(1000);
  EXPECT_EQ(hub.server->Clients(), 1u);
  EXPECT_EQ(hub.Regions(3).size(), 0u);
  EXPECT_EQ(hub.Regions(4).size(), 1u);
  // The hook runs once for the connection that ended, and the one still open keeps its region.
  EXPECT_EQ(hub.Removals(), 1);
  // Gone means gone: the same memfd registers anew, on a new connection.
  int again = Connect();
  // The test's descriptor kept the file alive, so its identity is unchanged. The text "registered"
  // instead of "already registered" shows that the server forgot the identity along with the
  // region.
  ASSERT_TRUE(Exchange(again, bus::kRegister, 3, fd, &reply));
  EXPECT_EQ(reply.status, bus::kBusOk);
  EXPECT_STREQ(reply.text, "registered");
  close(again);
  close(other);
  close(fd);
  close(kept);
}

TEST_F(BusServerTest, IdleClientsAreHungUpOnAndCannotShutProducersOut) {
  // Far more clients that say nothing than the house holds, the last one
  // mid-way through (a message of the wrong size answered, nothing
  // registered); each newcomer takes the oldest one's place.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Connect());
  uint8_t half[8] = {};
  ASSERT_EQ(send(idle.back(), half, sizeof half, 0), static_cast<ssize_t>(sizeof half));
  hub.Turn(1000);
  EXPECT_LE(hub.server->Clients(), static_cast<size_t>(BusServer::kMaxClients));

  // A producer gets in at once and registers, however long the idle ones
  // have left before their time is up.
  int producer = Connect();
  int fd = MakeMemfd(8192, kAllSeals, 3);
  bus::Reply reply;
  ASSERT_TRUE(Exchange(producer, bus::kRegister, 3, fd, &reply));
  EXPECT_EQ(reply.status, bus::kBusOk) << reply.text;
  // 202 came (the fixture's client, the 200, the producer): those not
  // served now were let go, none turned away.
  EXPECT_LE(hub.server->Clients(), static_cast<size_t>(BusServer::kMaxClients));
  EXPECT_EQ(hub.server->IdleEvicted() + hub.server->IdleDropped(), 202 - hub.server->Clients());
  EXPECT_GT(hub.server->IdleEvicted(), 0u);
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), 0) << "the oldest went first";

  // The rest are hung up on when their time is up; the producer, having
  // registered, is not idle and stays.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(BusServer::kIdleClientSeconds + 5);
  while (hub.server->Clients() != 1 && std::chrono::steady_clock::now() < deadline) {
    hub.Turn(100000);
  }
  EXPECT_EQ(hub.server->Clients(), 1u);
  EXPECT_GE(hub.server->IdleDropped(), 1u);
  for (int i = 0; i < 10; ++i) hub.Turn(500000);
  EXPECT_EQ(hub.server->Clients(), 1u);
  for (int c : idle) close(c);
  close(producer);
  close(fd);
}

TEST_F(BusServerTest, ANewcomerIsClosedOnlyWhenEveryClientHoldsRegions) {
  std::vector<int> fds = {client};
  client = -1;
  for (int i = 1; i < BusServer::kMaxClients; ++i) fds.push_back(Connect());
  std::vector<int> regions;
  for (int c : fds) {
    regions.push_back(MakeMemfd(8192, kAllSeals, 3));
    bus::Reply reply;
    ASSERT_TRUE(Exchange(c, bus::kRegister, 3, regions.back(), &reply));
    ASSERT_EQ(reply.status, bus::kBusOk) << reply.text;
  }
  EXPECT_EQ(hub.server->Clients(), static_cast<size_t>(BusServer::kMaxClients));
  int extra = Connect();
  hub.Turn(1000);
  char byte;
  EXPECT_EQ(recv(extra, &byte, 1, MSG_DONTWAIT), 0);  // hung up at once
  EXPECT_EQ(hub.server->Clients(), static_cast<size_t>(BusServer::kMaxClients));
  EXPECT_EQ(hub.server->IdleEvicted(), 0u);
  // One leaves, and a new one is served again.
  close(fds.back());
  fds.pop_back();
  hub.Turn(1000);
  int again = Connect();
  bus::Reply reply;
  EXPECT_TRUE(Exchange(again, bus::kRequest, 3, -1, &reply));
  for (int fd : fds) close(fd);
  for (int fd : regions) close(fd);
  close(extra);
  close(again);
}

TEST_F(BusServerTest, RunningOutOfDescriptorsPausesAcceptingUntilOneIsFree) {
  // Fill the descriptor table but for one, which the next client takes: the
  // daemon's accept then fails with EMFILE.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit covers the whole process, and so the daemon's accept as well. OpenFds counts 3 too
  // many, so with n descriptors open the limit is n + 11, which leaves a few to fill.
  tight.rlim_cur = static_cast<rlim_t>(OpenFds() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // dup takes the lowest free number and fails once the limit is reached, so the loop ends with
  // the table full.
  for (int fd = dup(0); fd >= 0; fd = dup(0)) filler.push_back(fd);
  // Frees exactly one slot, which the socket made by bus::Connect then uses up, leaving none for
  // accept.
  close(filler.back());
  filler.pop_back();
  std::string error;
  int late = bus::Connect(hub.path, &error);
  ASSERT_GE(late, 0) << error;
  // The pending connection cannot be taken, and the loop does not spin on
  // it: one failed accept, however long the loop runs.
  hub.Turn(200000);
  EXPECT_EQ(hub.server->Clients(), 1u);  // only the fixture's client
  EXPECT_EQ(hub.server->AcceptFailures(), 1u);

  // A descriptor comes free; within a second or so the late client is served.
  close(filler.back());
  filler.pop_back();
  bus::Reply reply;
  bool served = false;
  // Closing a filler tells the server nothing, and no client leaves, so accepting resumes only at
  // a turn after the one-second pause. Several turns may pass before that.
  for (int i = 0; i < 30 && !served; ++i) {
    hub.Turn(100000);
    served = hub.server->Clients() == 2;
  }
  EXPECT_TRUE(served);
  // The connection has been waiting in the listen queue since it was made, so it is served without
  // connecting again.
  EXPECT_TRUE(Exchange(late, bus::kRequest, 3, -1, &reply));
  EXPECT_EQ(reply.status, bus::kBusNoRegion);
  for (int fd : filler) close(fd);
  close(late);
  // The limit is process-wide and would otherwise hold for the tests that run after this one.
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A producer's region: a sealed memfd of type 3 whose stream set holds
// streams of the given ids.
int MakeStreamRegion(const std::vector<int32_t>& ids) {
  // Room for the region header, the stream set and 4096 bytes from which the streams are laid out.
  const size_t size = layout::kRegionHeaderSize + layout::kSetSize + 4096;
  int fd = MakeMemfd(size, 0, 3);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT_NE(p, MAP_FAILED);
  uint8_t* payload = static_cast<uint8_t*>(p) + layout::kRegionHeaderSize;
  PacketStreamSet* set = PacketStreamSet::At(payload);
  // The set is given the range from just behind itself to the end of the file. The type word that
  // MakeMemfd wrote lies in the region header ahead of it and is left alone.
  set->Init(payload + layout::kSetSize, static_cast<uint8_t*>(p) + size);
  // The id is set apart from creation, so the tests choose ids such as 11 and 21 that do not
  // follow from a stream's position in the set.
  for (int32_t id : ids) set->GetStream(set->NewStream(512, 4))->SetId(id);
  // The mapping is shared, so the contents stay in the memfd after unmapping. The caller owns the
  // returned descriptor.
  munmap(p, size);
  EXPECT_EQ(fcntl(fd, F_ADD_SEALS, kAllSeals), 0);
  return fd;
}

// Encodes without judging the contents: a name with a space or an unknown encoding still gives
// bytes, which lets the tests send descriptions that only the server refuses.
std::vector<uint8_t> Describe(int32_t id, std::string_view name, std::string_view encoding,
                              std::string_view layoutText = "", std::string_view units = "") {
  std::vector<uint8_t> bytes(bus::kMaxDescribeSize);
  // The bytes are written into the full-size buffer first, and resize then cuts it to the encoded
  // length. A length of 0 is treated as a failure to encode.
  bytes.resize(bus::EncodeDescribe({id, name, encoding, layoutText, units}, bytes.data()));
  EXPECT_GT(bytes.size(), 0u);
  return bytes;
}

// Descriptions sent before the registration wait for it and are filed with
// it, answered after it; a refused registration refuses them.
TEST_F(BusServerTest, DescriptionsBeforeTheRegistrationAreFiledWithIt) {
  const std::vector<uint8_t> early = Describe(11, "early/a", "text");
  ASSERT_EQ(bus::SendMessage(client, early.data(), early.size(), -1),
            static_cast<ssize_t>(early.size()));
  // Well formed, but no stream 13 is in the region registered below, so it waits like the first
  // one and is then refused.
  const std::vector<uint8_t> unknown = Describe(13, "early/b", "text");
  ASSERT_EQ(bus::SendMessage(client, unknown.data(), unknown.size(), -1),
            static_cast<ssize_t>(unknown.size()));
  int fd = MakeStreamRegion({11, 12});
  bus::Reply reg = Register(fd, 3);  // the first reply is the registration's
  EXPECT_EQ(reg.kind, bus::kRegister);
  ASSERT_EQ(reg.status, bus::kBusOk) << reg.text;
  // Filed by the time the registration was answered.
  std::vector<bustest::TestBus::Described> filed = hub.Descriptions();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].streamId, 11);
  EXPECT_EQ(filed[0].description.name, "early/a");
  // The waiting descriptions are answered in the order they came: `a` is for stream 11 and `b` for
  // stream 13.
  bus::Reply a, b;
  ASSERT_TRUE(Await(client, &a));
  ASSERT_TRUE(Await(client, &b));
  EXPECT_EQ(a.kind, bus::kDescribe);
  EXPECT_EQ(a.status, bus::kBusOk) << a.text;
  EXPECT_EQ(b.status, bus::kBusNoRegion) << b.text;

  // Another connection whose registration is refused.
  int other = Connect();
  ASSERT_EQ(bus::SendMessage(other, early.data(), early.size(), -1),
            static_cast<ssize_t>(early.size()));
  int unsealed = MakeMemfd(8192, 0, 3);
  bus::Reply refused;
  ASSERT_TRUE(Exchange(other, bus::kRegister, 3, unsealed, &refused));
  EXPECT_EQ(refused.kind, bus::kRegister);
  EXPECT_NE(refused.status, bus::kBusOk);
  bus::Reply c;
  ASSERT_TRUE(Await(other, &c));
  EXPECT_EQ(c.kind, bus::kDescribe);
  EXPECT_EQ(c.status, bus::kBusNoRegion) << c.text;
  // Still the one from the first connection; the refused registration filed nothing.
  EXPECT_EQ(hub.Descriptions().size(), 1u);
  close(unsealed);
  close(other);
  close(fd);
}

TEST_F(BusServerTest, DescriptionsAreFiledOnlyForAConnectionsOwnStreamsAndOnlyWhenValid) {
  int fd = MakeStreamRegion({11, 12});
  ASSERT_EQ(Register(fd, 3).status, bus::kBusOk);
  std::vector<uint8_t> tooLong = Describe(11, "a/b", "text");
  tooLong.resize(bus::kMaxDescribeSize + 100, 0);
  std::vector<uint8_t> cut = Describe(11, "a/b", "struct", "u32 n");
  cut.pop_back();  // the units' length says 0 bytes; the layout now ends early
  cut.pop_back();
  cut.pop_back();
  std::vector<uint8_t> trailing = Describe(11, "a/b", "text");
  trailing.push_back(0);
  std::vector<uint8_t> headerOnly = Describe(11, "a/b", "text");
  // Cut to 16 bytes, the size of a plain request. The reply is still of kind kDescribe, so the
  // kind decides how a message is read, not its length.
  headerOnly.resize(bus::kRequestSize);
  std::vector<uint8_t> reserved = Describe(11, "a/b", "text");
  reserved[8] = 1;
  // The positions in the expected texts count from 1: in "u32 n; f16 x" the f of f16 is the 8th
  // character, and in "a b" the space is the 2nd.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t status;
    const char* text;  // a part of the reply's text
  } cases[] = {
      {"good", Describe(11, "imu/accel", "struct", "u32 seq; f32 ax", "; m/s^2"), bus::kBusOk,
       "described"},
      {"second stream", Describe(12, "log", "text"), bus::kBusOk, "described"},
      {"too long", tooLong, bus::kBusBadMessage, "at most 12288 bytes"},
      {"cut short", cut, bus::kBusBadMessage, "ends inside"},
      {"bytes after the units", trailing, bus::kBusBadMessage, "after its units"},
      {"header only", headerOnly, bus::kBusBadMessage, "too short"},
      {"reserved bytes", reserved, bus::kBusBadMessage, "reserved"},
      {"bad layout", Describe(11, "a/b", "struct", "u32 n; f16 x"), bus::kBusBadDescription,
       "stream 11: layout: position 8: unknown type 'f16'"},
      {"layout on text", Describe(11, "a/b", "text", "u32 n"), bus::kBusBadDescription,
       "only a struct stream"},
      {"unknown encoding", Describe(11, "a/b", "yaml"), bus::kBusBadDescription, "encoding"},
      {"name with a space", Describe(11, "a b", "raw"), bus::kBusBadDescription,
       "name: position 2"},
      {"unknown stream", Describe(13, "a/b", "text"), bus::kBusNoRegion, "stream 13"},
  };
  for (const Case& c : cases) {
    bus::Reply r = SendRaw(client, c.bytes);
    EXPECT_EQ(r.kind, bus::kDescribe) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    EXPECT_NE(std::string(r.text).find(c.text), std::string::npos) << c.what << ": " << r.text;
  }
  // Only the two good ones were filed, on the registered region.
  std::vector<bustest::TestBus::Described> filed = hub.Descriptions();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0].region, hub.Regions(3)[0]);
  EXPECT_EQ(filed[0].streamId, 11);
  EXPECT_EQ(filed[0].description.name, "imu/accel");
  EXPECT_EQ(filed[0].description.encoding, Encoding::kStruct);
  EXPECT_EQ(filed[0].description.layout, "u32 seq; f32 ax");
  // The units are filed exactly as sent, with the leading semicolon.
  EXPECT_EQ(filed[0].description.units, "; m/s^2");
  EXPECT_EQ(filed[1].streamId, 12);
  EXPECT_EQ(hub.server->Described(), 2u);
  // Of the 12 rows 2 are filed and 10 refused: 5 malformed messages, 4 invalid descriptions and 1
  // unknown stream. All three kinds go into the same counter.
  EXPECT_EQ(hub.server->DescribeRefused(), 10u);
  // Requests of 16 bytes are read as before on the same connection.
  bus::Reply request;
  ASSERT_TRUE(Exchange(client, bus::kRequest, 3, -1, &request));
  EXPECT_EQ(request.status, bus::kBusOk) << request.text;
  close(fd);
}

// A connection that describes without end has at most so many of its
// descriptions taken in a second; the rest are answered kBusLimit, and
// another connection is not held to its count.
TEST_F(BusServerTest, DescriptionsPerConnectionAndSecondAreBounded) {
  int fd = MakeStreamRegion({11});
  ASSERT_EQ(Register(fd, 3).status, bus::kBusOk);
  const auto start = std::chrono::steady_clock::now();
  uint32_t taken = 0, limited = 0;
  std::string limitText;
  for (int i = 0; i < 300; ++i) {
    const bus::Reply r = SendRaw(client, Describe(11, "flood/" + std::to_string(i), "text"));
    ASSERT_EQ(r.kind, bus::kDescribe);
    if (r.status == bus::kBusOk) {
      ++taken;
    } else {
      ASSERT_EQ(r.status, bus::kBusLimit) << r.text;
      ++limited;
      limitText = r.text;
    }
  }
  // However slowly the loop ran, no second took more than the bound.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_LE(taken, bus::kMaxDescriptionsPerSecond * static_cast<uint32_t>(seconds + 1));
  EXPECT_GE(taken, bus::kMaxDescriptionsPerSecond);
  if (seconds == 0) {
    EXPECT_EQ(limited, 300 - bus::kMaxDescriptionsPerSecond);
  }
  if (limited > 0) {
    EXPECT_NE(limitText.find("in a second"), std::string::npos) << limitText;
  }
  EXPECT_EQ(hub.server->Described(), taken);
  // Another connection's descriptions are taken.
  int other = Connect();
  int own = MakeStreamRegion({21});
  bus::Reply reg;
  ASSERT_TRUE(Exchange(other, bus::kRegister, 3, own, &reg));
  ASSERT_EQ(reg.status, bus::kBusOk) << reg.text;
  EXPECT_EQ(SendRaw(other, Describe(21, "other", "text")).status, bus::kBusOk);
  close(own);
  close(other);
  close(fd);
}

TEST_F(BusServerTest, AnotherConnectionCannotDescribeARegionItDidNotRegister) {
  int fd = MakeStreamRegion({11});
  ASSERT_EQ(Register(fd, 3).status, bus::kBusOk);
  int other = Connect();
  // Before its own registration the description waits; then it is looked
  // for among that connection's regions only.
  const std::vector<uint8_t> d = Describe(11, "a/b", "text");
  ASSERT_EQ(bus::SendMessage(other, d.data(), d.size(), -1), static_cast<ssize_t>(d.size()));
  // With a region of its own the connection is past the waiting stage, and that region holds only
  // stream 21. Stream 11 exists in the daemon, but under the other connection.
  int own = MakeStreamRegion({21});
  bus::Reply reg;
  ASSERT_TRUE(Exchange(other, bus::kRegister, 3, own, &reg));
  ASSERT_EQ(reg.status, bus::kBusOk) << reg.text;
  bus::Reply r;
  ASSERT_TRUE(Await(other, &r));
  EXPECT_EQ(r.status, bus::kBusNoRegion) << r.text;
  r = SendRaw(other, d);  // and after it likewise
  EXPECT_EQ(r.status, bus::kBusNoRegion) << r.text;
  EXPECT_TRUE(hub.Descriptions().empty());
  close(own);
  close(other);
  close(fd);
}

TEST_F(BusServerTest, EachConnectionIsToldWithItsPeersPidAndProgram) {
  // This process is the peer of the fixture's client.
  char comm[64] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
  std::fclose(f);
  std::string program(comm);
  while (!program.empty() && program.back() == '\n') program.pop_back();
  auto owners = hub.Owners();
  // The fixture's client has registered nothing, so the entry must come from the accept itself.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners.begin()->second.first, static_cast<int64_t>(getpid()));
  EXPECT_EQ(owners.begin()->second.second, program);
  // The server passes an empty name when it cannot read one, and two empty names would match
  // above; this rules that out.
  EXPECT_FALSE(program.empty());
}

// Uses its own TestBus instead of the fixture, with no client connected, because it destroys the
// server halfway through.
TEST(BusServerListen, MakesAPrivateDirectoryAndSocketAndRemovesItAfterwards) {
  TestBus hub;
  hub.StartServer();
  struct stat st;
  ASSERT_EQ(stat(hub.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((hub.Dir() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  hub.server.reset();
  // stat has to fail now: destroying the server removed the socket file.
  EXPECT_NE(stat(hub.path.c_str(), &st), 0);
}

// On the stepped kernel: what the loop cannot watch is refused cleanly. A
// bus whose socket cannot be watched is not left behind; a client whose
// descriptor cannot be watched is hung up on, and the next one is served.
// Wake-ups are relayed by the turn hook, once per turn.
TEST(BusServerOnTheSteppedKernel, WhatTheLoopCannotWatchIsRefusedAndTheNextIsServed) {
  testing::FakeKernel kernel;
  char dir[] = "/tmp/quorl-bus-fake-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bus.sock";
  int registered = 0, wakes = 0;
  BusServer::Hooks hooks;
  hooks.registerRegion = [&](RCRegion*, int32_t, uint64_t, std::string*) {
    ++registered;
    return static_cast<int32_t>(bus::kBusOk);
  };
  hooks.wake = [&] { ++wakes; };
  {
    kernel.watchStatus = EPERM;
    BusServer refused(kernel, hooks);
    EXPECT_FALSE(refused.Listen(path));
    EXPECT_NE(refused.Error().find("epoll: "), std::string::npos) << refused.Error();
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "a socket nobody serves was left at " << path;
  }
  kernel.watchStatus = 0;
  BusServer server(kernel, hooks);
  ASSERT_TRUE(server.Listen(path)) << server.Error();

  std::string error;
  const int unwatched = bus::Connect(path, &error);
  ASSERT_GE(unwatched, 0) << error;
  kernel.watchStatus = ENOMEM;
  ASSERT_TRUE(kernel.TurnUntil([&] {
    pollfd p{unwatched, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
  })) << "the client the loop could not watch was not hung up on";
  kernel.watchStatus = 0;
  close(unwatched);

  const int client = bus::Connect(path, &error);
  ASSERT_GE(client, 0) << error;
  const int region = MakeMemfd(64 * 1024, kAllSeals, 3);
  ASSERT_TRUE(bus::Send(client, {bus::kRegister, 3}, region, &error)) << error;
  close(region);
  bus::Reply reply;
  int passed = -1;
  ASSERT_TRUE(kernel.TurnUntil([&] {
    return bus::Receive(client, 0, &reply, &passed, &error) == bus::ReceiveResult::kReply;
  }));
  EXPECT_EQ(reply.status, bus::kBusOk) << reply.text;
  EXPECT_EQ(registered, 1);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus::Send(client, {bus::kWake, 0}, -1, &error));
  ASSERT_TRUE(kernel.TurnUntil([&] { return server.WakesReceived() == 5; }));
  kernel.Turn();
  EXPECT_EQ(wakes, 1);
  kernel.Turn();
  EXPECT_EQ(wakes, 1);  // nothing new, nothing relayed
  close(client);
  ASSERT_TRUE(kernel.TurnUntil([&] { return server.Clients() == 0; }));
  std::filesystem::remove_all(dir);  // the server's socket with it
}

}  // namespace
}  // namespace quorl
