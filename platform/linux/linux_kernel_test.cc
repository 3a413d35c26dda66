/*
 * Exercises LinuxKernel's event loop: messages, timers and descriptor callbacks go in, and the
 * tests check what comes out, in which order and how often. Posted messages and timer messages
 * reach a recording object through its entry table, while descriptor callbacks run straight from
 * the loop. The fixture makes its kernel the current one, because free functions such as
 * RequestTimerMessage and EndOfEntry are given no kernel. Each test drives the loop itself, with
 * RunUntilIdle or with Run until something calls Stop, and then looks at the recorder or its own
 * counters.
 */
#include "platform/linux/linux_kernel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorl {
namespace {

// Records every message, and lets a test run code inside an entry.
class Recorder : public OObject {
 public:
  int32_t OnInit(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStart(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStop(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnDestroy(const OSystemEvent&) override { return kStatusOk; }

  std::vector<Message> got;
  std::function<void(const Message&)> onEntry;
};

// The cast is unchecked, so kTable may be registered only with a Recorder. The message is stored
// before onEntry runs, so a hook that reads got.size() already counts the message it is handling.
void RecordEntry(OObject* self, const Message& msg) {
  auto* r = static_cast<Recorder*>(self);
  r->got.push_back(msg);
  if (r->onEntry) r->onEntry(msg);
}

// All three selectors lead to the same function, so tests tell deliveries apart by code, kind or
// eventId.
const EntryTableRow kTable[] = {{1, RecordEntry}, {2, RecordEntry}, {12, RecordEntry},
                                {kEndOfEntryTable, nullptr}};

// Both ends are non-blocking, so reading an empty pipe returns at once instead of hanging the
// loop. If pipe2 fails, both numbers stay -1 and Close skips them.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() { Close(); }
  void Close() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    // Without this reset, the destructor would close the numbers a second time after an early
    // Close, and by then they may belong to another pipe.
    r = w = -1;
  }
  void Put() { ASSERT_EQ(write(w, "x", 1), 1); }
};

// Every case runs with both ways of waiting for timer deadlines.
class LinuxKernelTest : public ::testing::TestWithParam<LinuxKernel::TimerWait> {
 protected:
  LinuxKernelTest() : k(GetParam()) {
    SetCurrentKernel(&k);
    k.RegisterObject(&rec, kTable);
  }
  // Members outlive the destructor's body, so the current kernel is cleared while k still exists.
  ~LinuxKernelTest() override { SetCurrentKernel(nullptr); }

  Message To(Selector s, int32_t code = 0) {
    Message m;
    m.target = EntryAddress{rec.oid(), s};
    m.code = code;
    return m;
  }
  // Runs the loop until `done` holds or five seconds passed.
  template <class Pred>
  bool RunUntil(Pred done) {
    // The steady clock keeps the limit independent of changes to the wall clock. The predicate is
    // tested before each pass, so a condition that already holds runs nothing, and once more at
    // the end, so that the last pass still counts.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < give_up) k.RunUntilIdle(1000);
    return done();
  }

  LinuxKernel k;  // waiting for deadlines the parameter's way
  Recorder rec;
};

TEST_P(LinuxKernelTest, IsUsable) { ASSERT_TRUE(k.Ok()) << std::strerror(errno); }

TEST_P(LinuxKernelTest, AHundredMicrosecondTimerArrivesAtItsEntry) {
  TimerDescription desc;
  ASSERT_EQ(desc.DelayMicros(), 100u);
  uint32_t id = 0;
  ASSERT_EQ(RequestTimerMessage(desc, rec.oid(), 12, &id), 0);
  ASSERT_TRUE(RunUntil([&] { return !rec.got.empty(); }));
  EXPECT_EQ(rec.got[0].kind, MessageKind::kTimer);
  EXPECT_EQ(rec.got[0].target.selector, 12u);
  EXPECT_EQ(rec.got[0].eventId, id);
}

TEST_P(LinuxKernelTest, TimersFireInDeadlineOrderNotRequestOrder) {
  uint32_t ids[3];
  // Requested as 20 ms, 0.3 ms and 5 ms, so the expected order is ids[1], ids[2], ids[0].
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 20000, &ids[0]), 0);
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 300, &ids[1]), 0);
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 5000, &ids[2]), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() == 3; }));
  EXPECT_EQ(rec.got[0].eventId, ids[1]);
  EXPECT_EQ(rec.got[1].eventId, ids[2]);
  EXPECT_EQ(rec.got[2].eventId, ids[0]);
}

TEST_P(LinuxKernelTest, AnEarlierTimerRequestedLaterIsNotHeldBackByALongOne) {
  // The one timerfd must be re-armed to the new earliest deadline.
  uint32_t longId = 0, shortId = 0;
  // Sixty seconds is far beyond RunUntil's five, so a short timer stuck behind this one fails the
  // test instead of passing late.
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 60u * 1000 * 1000, &longId), 0);
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 200, &shortId), 0);
  ASSERT_TRUE(RunUntil([&] { return !rec.got.empty(); }));
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].eventId, shortId);
}

// The pump's idle rhythm: a timer re-requested from its own message, each
// cycle arming the timerfd once, every message delivered.
TEST_P(LinuxKernelTest, ATimerRequestedFromItsOwnMessageArmsTheTimerfdOncePerCycle) {
  constexpr int kCycles = 50;
  rec.onEntry = [&](const Message&) {
    // The message being handled is already counted, so the 50th sees size 50 and requests nothing.
    // One request outside and 49 in here make 50 deliveries.
    if (rec.got.size() < kCycles) {
      ASSERT_EQ(k.RequestTimer({rec.oid(), 12}, 100, nullptr), 0);
    }
  };
  ASSERT_EQ(k.RequestTimer({rec.oid(), 12}, 100, nullptr), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() == kCycles; }));
  // Asks the kernel, not the test parameter, whether a timerfd is in use. It is read before the
  // extra request below, which could raise the count.
  EXPECT_EQ(k.TimerFdSets(), k.UsesTimerFd() ? uint64_t{kCycles} : 0u);
  // Armed anew after cycles in which it disarmed itself.
  ASSERT_EQ(k.RequestTimer({rec.oid(), 12}, 100, nullptr), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.got.size() == kCycles + 1; }));
}

TEST_P(LinuxKernelTest, RunUntilIdleDoesNotWaitForATimerThatIsNotDue) {
  ASSERT_EQ(k.RequestTimer({rec.oid(), 1}, 60u * 1000 * 1000, nullptr), 0);
  k.Post(To(2));
  k.RunUntilIdle();
  ASSERT_EQ(rec.got.size(), 1u);
  // To() leaves the kind at its default, so kPlain shows that this is the posted message and not
  // the timer's.
  EXPECT_EQ(rec.got[0].kind, MessageKind::kPlain);
}

TEST_P(LinuxKernelTest, AWatchedDescriptorCallsBackWithItsEvents) {
  Pipe p;
  uint32_t seen = 0;
  ASSERT_EQ(k.WatchFd(p.r, EPOLLIN, [&](uint32_t ev) {
    seen = ev;
    char c;
    // Empties the pipe, so that after the unwatch only the second Put could set `seen` again.
    ASSERT_EQ(read(p.r, &c, 1), 1);
  }), 0);
  p.Put();
  ASSERT_TRUE(RunUntil([&] { return seen != 0; }));
  EXPECT_TRUE(seen & EPOLLIN);

  seen = 0;
  k.UnwatchFd(p.r);
  // Makes the pipe readable once more. Without this byte, `seen` would stay 0 even if UnwatchFd
  // did nothing.
  p.Put();
  k.RunUntilIdle(2000);
  EXPECT_EQ(seen, 0u);
}

TEST_P(LinuxKernelTest, ModifyFdChangesTheEventsWatched) {
  Pipe p;
  int calls = 0;
  // The write end of an empty pipe is writable from the start, so no Put is needed. Nothing here
  // fills the pipe, so the callback may run more than once.
  ASSERT_EQ(k.WatchFd(p.w, EPOLLOUT, [&](uint32_t) { ++calls; }), 0);
  k.RunUntilIdle();
  EXPECT_GT(calls, 0);
  ASSERT_EQ(k.ModifyFd(p.w, EPOLLIN), 0);  // never for a write end
  calls = 0;
  k.RunUntilIdle(2000);
  EXPECT_EQ(calls, 0);
  k.UnwatchFd(p.w);
}

TEST_P(LinuxKernelTest, WatchCallsReportErrors) {
  Pipe p;
  // Errors come back as errno values, the same ones epoll_ctl uses: EEXIST for a second watch on
  // one number, EBADF for an invalid descriptor, ENOENT for changing one that is open but not
  // watched.
  ASSERT_EQ(k.WatchFd(p.r, EPOLLIN, [](uint32_t) {}), 0);
  EXPECT_EQ(k.WatchFd(p.r, EPOLLIN, [](uint32_t) {}), EEXIST);
  EXPECT_EQ(k.WatchFd(-1, EPOLLIN, [](uint32_t) {}), EBADF);
  EXPECT_EQ(k.ModifyFd(p.w, EPOLLOUT), ENOENT);
  k.UnwatchFd(p.w);  // not watched: no effect
  k.UnwatchFd(p.r);
}

TEST_P(LinuxKernelTest, ACallbackMayUnwatchItselfAndOthersDuringDispatch) {
  // Both pipes are ready in the same epoll_wait; whichever runs first removes
  // both, so the other must not be called.
  Pipe a, b;
  int calls = 0;
  // Removes its own registration while it is running, which the kernel has to survive.
  auto both = [&](uint32_t) {
    ++calls;
    k.UnwatchFd(a.r);  // its own or the other's
    k.UnwatchFd(b.r);
  };
  ASSERT_EQ(k.WatchFd(a.r, EPOLLIN, both), 0);
  ASSERT_EQ(k.WatchFd(b.r, EPOLLIN, both), 0);
  a.Put();
  b.Put();
  k.RunUntilIdle(2000);
  // Neither callback reads its byte, so both pipes stay readable and only the unwatching can keep
  // the count at 1.
  EXPECT_EQ(calls, 1);
}

TEST_P(LinuxKernelTest, AStaleEventDoesNotReachADescriptorWatchedAnewUnderTheSameNumber) {
  // Both pipes are ready in one epoll_wait. The first callback closes the
  // other pipe and watches a fresh, empty one, which takes the freed number;
  // the other pipe's event, still in the batch, must not reach it.
  Pipe pipes[2];
  std::unique_ptr<Pipe> fresh;
  bool reused = false;
  int firstCalls = 0, freshCalls = 0;
  // Makes the callback for pipe `self`, as the order within the batch is not assumed. `self` is
  // captured by value because this parameter is gone by the time the callback runs.
  auto first = [&](int self) {
    return [&, self](uint32_t) {
      ++firstCalls;
      Pipe& other = pipes[1 - self];
      k.UnwatchFd(pipes[0].r);
      k.UnwatchFd(pipes[1].r);
      // Taken before Close, which sets other.r to -1.
      const int number = other.r;
      other.Close();
      // New descriptors get the lowest free numbers. If the other pipe held 7 and 8 and nothing
      // lower is free, the fresh one gets 7 for reading and 8 for writing.
      fresh = std::make_unique<Pipe>();
      reused = fresh->r == number;
      ASSERT_EQ(k.WatchFd(fresh->r, EPOLLIN, [&](uint32_t) { ++freshCalls; }), 0);
    };
  };
  ASSERT_EQ(k.WatchFd(pipes[0].r, EPOLLIN, first(0)), 0);
  ASSERT_EQ(k.WatchFd(pipes[1].r, EPOLLIN, first(1)), 0);
  pipes[0].Put();
  pipes[1].Put();
  k.RunUntilIdle();
  ASSERT_EQ(firstCalls, 1);
  ASSERT_TRUE(fresh);
  k.UnwatchFd(fresh->r);
  // Without the same number, the stale event could not be mistaken for one of the new watch, so
  // the run would prove nothing.
  if (!reused) GTEST_SKIP() << "the descriptor number was not reused";
  EXPECT_EQ(freshCalls, 0);
}

TEST_P(LinuxKernelTest, StopFromAnotherThreadEndsRun) {
  std::thread stopper([&] {
    // Gives Run time to start waiting with an empty queue, so that Stop most likely has to wake
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    k.Stop();
  });
  EXPECT_EQ(k.Run(), 0);
  stopper.join();
}

// A signal handler is passed only the signal number, so it finds the kernel through this pointer,
// which must be set before the handler is installed.
LinuxKernel* signalled = nullptr;
void StopOnSignal(int) { signalled->Stop(); }

TEST_P(LinuxKernelTest, StopFromASignalHandlerEndsRun) {
  signalled = &k;
  struct sigaction sa {}, old{};
  sa.sa_handler = StopOnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // raise returns only after the handler has run, so Stop arrives in the middle of a turn, on the
  // loop's own thread.
  rec.onEntry = [](const Message&) { raise(SIGUSR1); };
  k.Post(To(1));
  EXPECT_EQ(k.Run(), 0);
  EXPECT_EQ(rec.got.size(), 1u);
  // The handler must not outlive the test, as `signalled` points into this fixture.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_P(LinuxKernelTest, StopInsideAnEntryEndsRunAfterTheTurn) {
  rec.onEntry = [&](const Message& m) {
    if (m.code == 0) {
      k.Stop();
      k.Post(To(1, 2));  // posted during the turn: waits for the next Run
    }
  };
  k.Post(To(1, 0));
  k.Post(To(1, 1));  // same turn: still delivered
  // The turn holds codes 0 and 1. Code 0 stops the loop and posts code 2, code 1 is still
  // delivered, and Run returns with two messages recorded.
  EXPECT_EQ(k.Run(), 0);
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[1].code, 1);
  // The earlier Stop must not linger: this call still has to deliver code 2.
  k.RunUntilIdle();
  EXPECT_EQ(rec.got.size(), 3u);
}

TEST_P(LinuxKernelTest, AnEntryThatKeepsPostingStarvesNeitherDescriptorsNorTimers) {
  constexpr int kLimit = 2000000;  // bounds the test if the turn were unbounded
  int reposts = 0;
  bool timerSeen = false;
  bool fdSeen = false;
  // Each plain message posts the next until both the timer and the descriptor have been seen, so
  // the queue does not run dry before then. If the descriptor comes last, the plain message still
  // queued calls Stop.
  rec.onEntry = [&](const Message& m) {
    if (m.kind == MessageKind::kTimer) {
      timerSeen = true;
    } else if (++reposts < kLimit && !(timerSeen && fdSeen)) {
      k.Post(To(1));
    }
    if (timerSeen && fdSeen) k.Stop();
  };
  Pipe p;
  ASSERT_EQ(k.WatchFd(p.r, EPOLLIN, [&](uint32_t) {
    fdSeen = true;
    k.UnwatchFd(p.r);
  }), 0);
  p.Put();
  ASSERT_EQ(k.RequestTimer({rec.oid(), 12}, 100, nullptr), 0);
  k.Post(To(1));
  EXPECT_EQ(k.Run(), 0);
  EXPECT_TRUE(fdSeen);
  EXPECT_TRUE(timerSeen);
  // A turn that ran until the queue was empty would push `reposts` up to kLimit before the timer
  // or the descriptor got its chance, and this check would fail.
  EXPECT_LT(reposts, kLimit);
}

TEST_P(LinuxKernelTest, TurnHooksRunAfterTheTurnsMessagesBeforeTheNext) {
  std::vector<std::string> log;
  rec.onEntry = [&](const Message& m) {
    log.push_back("entry" + std::to_string(m.code));
    // Code 9 is posted before code 2 is handled, yet it belongs to the next turn, so "entry2" and
    // a hook come ahead of it.
    if (m.code == 1) k.Post(To(1, 9));
  };
  k.AddTurnHook([&] { log.push_back("hook"); });
  k.Post(To(1, 1));
  k.Post(To(1, 2));
  k.RunUntilIdle();
  // Only the first five records are compared, which leaves room for further hook calls in turns
  // without messages.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
            (std::vector<std::string>{"entry1", "entry2", "hook", "entry9", "hook"}));
}

TEST_P(LinuxKernelTest, MessagesArriveInPostOrderWhileTheQueueWrapsAndGrows) {
  // Each entry posts two, so the queue's front keeps moving while it fills:
  // it wraps around and then has to grow with its oldest entries not at
  // the start of its storage. Every code must arrive once, in post order.
  int next = 0;
  // Codes are handed out at posting time, so post order is number order. The 40 first messages and
  // two from each of the first 480 entries make 1000.
  rec.onEntry = [&](const Message&) {
    for (int i = 0; i < 2 && next < 1000; ++i) k.Post(To(1, next++));
  };
  for (int i = 0; i < 40; ++i) k.Post(To(1, next++));
  k.RunUntilIdle();
  ASSERT_EQ(rec.got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rec.got[static_cast<size_t>(i)].code, i) << "message " << i;
  EXPECT_EQ(k.QueuedMessages(), 0u);
}

TEST_P(LinuxKernelTest, ClockReadsTheMonotonicClock) {
  // Rounds down to whole microseconds, so a reading truncated the same way lies between the two
  // outer ones without any tolerance.
  auto micros = [](const timespec& ts) { return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000; };
  timespec before, after;
  ClockTime t;
  clock_gettime(CLOCK_MONOTONIC, &before);
  ReadClock(&t);
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_LT(t.useconds, 1000000u);
  const long long got = t.seconds * 1000000LL + t.useconds;
  EXPECT_GE(got, micros(before));
  EXPECT_LE(got, micros(after));
}

TEST_P(LinuxKernelTest, PageSizeAndMemoryBlocks) {
  uint32_t page = 0;
  ASSERT_EQ(QueryPageSize(&page), 0);
  EXPECT_EQ(page, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));

  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(AllocateMemoryBlock(1024, &a), 0);
  ASSERT_EQ(AllocateMemoryBlock(1024, &b), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
  const auto* bytes = static_cast<const uint8_t*>(a);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Filling all of `a` must leave `b` zero, which catches a second block that starts inside the
  // first.
  std::memset(a, 0xab, 1024);
  EXPECT_EQ(static_cast<const uint8_t*>(b)[0], 0);
}

TEST_P(LinuxKernelTest, EndMarksAndEntriesAreCounted) {
  rec.onEntry = [](const Message& m) {
    if (m.code == 0) EndOfEntry();
    else EndOfContinuation(0, 0);
  };
  k.Post(To(1, 0));
  k.Post(To(2, 1));
  k.Post(To(2, 1));
  k.Post(To(7, 0));  // no such entry: not run
  k.RunUntilIdle();
  // Selector 7 has no row in kTable, so only three of the four messages count: one ends with
  // EndOfEntry, two with EndOfContinuation.
  EXPECT_EQ(k.EntriesRun(), 3u);
  EXPECT_EQ(k.EndOfEntryCount(), 1u);
  EXPECT_EQ(k.EndOfContinuationCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(TimerWaits, LinuxKernelTest,
                         ::testing::Values(LinuxKernel::TimerWait::kAuto,
                                           LinuxKernel::TimerWait::kTimerFd),
                         [](const auto& info) {
                           // Becomes the last part of each test's name, where gtest would
                           // otherwise put an index.
                           return info.param == LinuxKernel::TimerWait::kAuto ? "Auto" : "TimerFd";
                         });

}  // namespace
}  // namespace quorl
