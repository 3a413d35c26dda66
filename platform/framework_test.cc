/*
 * Drives the subject and observer classes with messages, mostly on a fake kernel that holds posted
 * messages until RunUntilIdle, so a test can inspect or discard them first. ConnectServices posts
 * a connect message to both sides, whose entries pass it to their subject or observer. From then
 * on SetData queues items per observer, and a ready signal from the observer lets one notification
 * through to ConsumerNotify, which records the item texts. Services and channels are shared by the
 * whole process, so ResetFramework brackets the tests. Reference counts and RCRegion::LiveCount
 * show who still holds an item.
 */
#include "platform/framework.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/linux/linux_kernel.h"
#include "platform/testing/fake_kernel.h"

namespace quorl {
namespace {

using testing::FakeKernel;

constexpr Selector kConnect = 5;
constexpr Selector kReadyEntry = 6;
constexpr Selector kNotifyEntry = 8;

class Node : public OObject {
 public:
  int32_t OnInit(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStart(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStop(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnDestroy(const OSystemEvent&) override { return kStatusOk; }
};

// One subject; its entries only hand the messages to the framework.
class Producer : public Node {
 public:
  // The address has to be set before connecting, because the channel carries it once the subject
  // has accepted. oid() already works here, since the OObject base is built before this body runs.
  Producer() { subject.SetReadyEntry({oid(), kReadyEntry}); }
  OSubject subject;
  std::vector<Message> connects;
  int readies = 0;
};

// One observer; the notify entry keeps what each notification showed.
class Consumer : public Node {
 public:
  Consumer() { observer.SetNotify({oid(), kNotifyEntry}); }
  OObserver observer;
  std::vector<Message> connects;
  std::vector<std::vector<std::string>> notified;  // item texts per notification
  std::vector<RCRegion*> kept;                      // items to take a reference on
  bool keepItems = false;
  // When set, ConsumerNotify signals ready again by itself, so a series of publications needs only
  // the first signal from outside.
  bool readyAfterNotify = false;
};

void ProducerConnect(OObject* self, const Message& m) {
  // The cast holds because kProducerTable is registered only for Producer objects; the same goes
  // for kConsumerTable and Consumer.
  auto* p = static_cast<Producer*>(self);
  p->connects.push_back(m);
  // The second argument 0 accepts the connection; a test that passes 1 shows the refusal.
  p->subject.ControlHandler(m, 0);
}
void ProducerReady(OObject* self, const Message& m) {
  auto* p = static_cast<Producer*>(self);
  ++p->readies;
  p->subject.ReadyHandler(m);
}
void ConsumerConnect(OObject* self, const Message& m) {
  auto* c = static_cast<Consumer*>(self);
  c->connects.push_back(m);
  c->observer.ConnectHandler(m, 0);
}
void ConsumerNotify(OObject* self, const Message& m) {
  auto* c = static_cast<Consumer*>(self);
  Notification n;
  // A failing ASSERT leaves only this entry, not the test. The notification is then missing from
  // `notified`, so later size checks fail too.
  ASSERT_EQ(c->observer.NotifyHandler(m, &n), kStatusOk);
  std::vector<std::string> texts;
  for (int32_t i = 0; i < n.NumItems(); ++i) {
    RCRegion* r = n.Item(i);
    ASSERT_NE(r, nullptr);
    // Reads the item as a C string, which is why the tests pass SetData a length that includes the
    // terminating zero, such as 6 for "first".
    texts.emplace_back(reinterpret_cast<const char*>(r->DataAddress()));
    if (c->keepItems) {
      // The reference must be taken while the item is being shown, because the observer's next
      // ready signal gives back its own.
      r->TakeReference();
      c->kept.push_back(r);
    }
  }
  EXPECT_EQ(n.Item(-1), nullptr);
  EXPECT_EQ(n.Item(n.NumItems()), nullptr);
  c->notified.push_back(texts);
  // Comes last because the signal may release the regions just read; `texts` holds copies and is
  // not affected.
  if (c->readyAfterNotify) c->observer.SendReadyAll(kReady);
}

const EntryTableRow kProducerTable[] = {
    {kConnect, ProducerConnect}, {kReadyEntry, ProducerReady}, {kEndOfEntryTable, nullptr}};
const EntryTableRow kConsumerTable[] = {
    {kConnect, ConsumerConnect}, {kNotifyEntry, ConsumerNotify}, {kEndOfEntryTable, nullptr}};

// Both rows share one subject. D's service is normally unregistered, so passing both rows makes
// one connection; passing a count of 1 uses the first row alone.
const ServiceConnection kConnections[] = {
    {"P.Data.X.S", "C.Data.X.O"},
    {"P.Data.X.S", "D.Data.X.O"},
};

// A region holding a C string, with the creator's one reference.
RCRegion* TextRegion(const char* text) {
  RCRegion* r = RCRegion::Create(64);
  // strncpy fills the unused part of the 63 bytes with zeros, so text shorter than 63 characters
  // comes back terminated.
  std::strncpy(reinterpret_cast<char*>(r->DataAddress()), text, 63);
  return r;
}

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() {
    ResetFramework();
    k.RegisterObject(&p, kProducerTable);
    k.RegisterObject(&c, kConsumerTable);
    k.RegisterObject(&d, kConsumerTable);
    RegisterServiceEntry({p.oid(), kConnect}, "P.Data.X.S");
    RegisterServiceEntry({c.oid(), kConnect}, "C.Data.X.O");
  }
  // This body runs before the members are destroyed, so the framework lets go of the objects while
  // they and the kernel still exist.
  ~FrameworkTest() override { ResetFramework(); }

  // Connects, and lets consumer c signal ready.
  void ConnectAndReady() {
    ASSERT_EQ(ConnectServices(kConnections, std::size(kConnections)), 1);
    k.RunUntilIdle();
    ASSERT_EQ(c.observer.SendReadyAll(kReady), kStatusOk);
    // Delivers the ready message to ProducerReady; until then the subject does not know that c is
    // ready.
    k.RunUntilIdle();
  }

  // Declared before the objects, so it is built first and destroyed last.
  FakeKernel k;
  Producer p;
  Consumer c;
  Consumer d;  // registered as an object; its service only where a test adds it
};

TEST_F(FrameworkTest, ConnectServicesPostsTheChannelToBothSidesWithThePeerAsSender) {
  ASSERT_EQ(ConnectServices(kConnections, std::size(kConnections)), 1);  // D is not registered
  ASSERT_EQ(k.Pending(), 2u);
  const Message& toSubject = k.Queue()[0];
  const Message& toObserver = k.Queue()[1];
  EXPECT_EQ(toSubject.target, (EntryAddress{p.oid(), kConnect}));
  EXPECT_EQ(toObserver.target, (EntryAddress{c.oid(), kConnect}));
  for (const Message* m : {&toSubject, &toObserver}) {
    EXPECT_EQ(m->kind, MessageKind::kConnect);
    // Code 1 announces a connection; the same entry receives code 0 when the peer disconnects.
    EXPECT_EQ(m->code, 1);
    ASSERT_NE(m->channel, nullptr);
  }
  EXPECT_EQ(toSubject.sender, c.oid());
  EXPECT_EQ(toObserver.sender, p.oid());
  // Both sides work on one Channel object, so each can see whether the other has accepted and
  // which entry to address.
  EXPECT_EQ(toSubject.channel, toObserver.channel);

  k.RunUntilIdle();
  const Channel* ch = toSubject.channel;
  EXPECT_TRUE(ch->subjectAccepted);
  EXPECT_TRUE(ch->observerAccepted);
  EXPECT_EQ(ch->readyEntry, (EntryAddress{p.oid(), kReadyEntry}));
  EXPECT_EQ(ch->notifyEntry, (EntryAddress{c.oid(), kNotifyEntry}));
  EXPECT_EQ(p.subject.NumObservers(), 1u);
  EXPECT_EQ(c.observer.NumSubjects(), 1u);

  // The result counts new connections only, so repeating the call yields 0 and posts nothing.
  EXPECT_EQ(ConnectServices(kConnections, std::size(kConnections)), 0);  // already connected
  EXPECT_EQ(k.Pending(), 0u);
}

TEST_F(FrameworkTest, SendReadyAllWithoutASubjectFails) {
  EXPECT_EQ(c.observer.SendReadyAll(kReady), kStatusFail);
  // Connected on the observer's side only: the subject has not accepted yet.
  ASSERT_EQ(ConnectServices(kConnections, 1), 1);
  // Copied, because the queue is emptied next. Handing the copy straight to the observer leaves
  // the subject's half of the handshake undone.
  Message toObserver = k.Queue()[1];
  k.DiscardPending();
  c.observer.ConnectHandler(toObserver, 0);
  EXPECT_EQ(c.observer.SendReadyAll(kReady), kStatusFail);
  EXPECT_EQ(k.Pending(), 0u);
}

TEST_F(FrameworkTest, AReadyObserverIsNotifiedOncePerReadySignal) {
  ConnectAndReady();
  EXPECT_EQ(p.readies, 1);
  ASSERT_EQ(p.subject.SetData("first", 6), kStatusOk);
  ASSERT_EQ(p.subject.NotifyAll(), kStatusOk);
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 1u);
  EXPECT_EQ(c.notified[0], (std::vector<std::string>{"first"}));

  // No ready signal since: nothing goes out.
  p.subject.SetData("second", 7);
  p.subject.NotifyAll();
  k.RunUntilIdle();
  EXPECT_EQ(c.notified.size(), 1u);

  // The ready signal delivers what waited at once.
  c.observer.SendReadyAll(kReady);
  // No further NotifyAll is needed: ReadyHandler finds the waiting item and sends it.
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 2u);
  EXPECT_EQ(c.notified[1], (std::vector<std::string>{"second"}));
}

TEST_F(FrameworkTest, APublicationMadeBeforeTheObserverWasReadyArrivesWithItsReadySignal) {
  ASSERT_EQ(ConnectServices(kConnections, 1), 1);
  k.RunUntilIdle();
  p.subject.SetData("early", 6);
  p.subject.NotifyAll();
  k.RunUntilIdle();
  EXPECT_TRUE(c.notified.empty());
  c.observer.SendReadyAll(kReady);
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 1u);
  EXPECT_EQ(c.notified[0], (std::vector<std::string>{"early"}));
}

TEST_F(FrameworkTest, ANotReadySignalHoldsDeliveriesBack) {
  ConnectAndReady();
  // Withdraws the ready signal that ConnectAndReady gave and that no notification has used up yet.
  c.observer.SendReadyAll(kNotReady);
  k.RunUntilIdle();
  p.subject.SetData("held", 5);
  p.subject.NotifyAll();
  k.RunUntilIdle();
  EXPECT_TRUE(c.notified.empty());
}

TEST_F(FrameworkTest, TheBufferMaximumKeepsTheNewestItemsInOrder) {
  struct Case {
    int32_t maximum;
    std::vector<std::string> expected;
  };
  // Five items go in. A maximum of 1 leaves only the last, 3 leaves the last three, and 8 is never
  // reached, so all five stay.
  const Case cases[] = {{1, {"e"}}, {3, {"c", "d", "e"}}, {8, {"a", "b", "c", "d", "e"}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.maximum);
    // Each pass needs a fresh channel. The reset also removes the service entries, so they are
    // registered again, while the objects stay known to the kernel.
    ResetFramework();
    RegisterServiceEntry({p.oid(), kConnect}, "P.Data.X.S");
    RegisterServiceEntry({c.oid(), kConnect}, "C.Data.X.O");
    c.notified.clear();
    c.observer.SetBufferControl(0, 1, tc.maximum);
    ASSERT_EQ(ConnectServices(kConnections, 1), 1);
    k.RunUntilIdle();

    std::vector<RCRegion*> regions;
    for (const char* t : {"a", "b", "c", "d", "e"}) {
      // The creator's reference is kept so that the count can still be read after the queue has
      // pushed the region out.
      regions.push_back(TextRegion(t));
      p.subject.SetData(regions.back());
    }
    // Each region: the creator's reference, plus one while it is queued.
    for (size_t i = 0; i < regions.size(); ++i) {
      // With a maximum of 3, i + 3 >= 5 holds for i = 2, 3 and 4: c, d and e count 2, while a and
      // b are already back to 1.
      const bool queued = i + tc.expected.size() >= regions.size();
      EXPECT_EQ(regions[i]->ReferenceCount(), queued ? 2 : 1) << i;
    }
    // NotifyAll is not called in this test; the ready signal alone delivers what SetData queued.
    c.observer.SendReadyAll(kReady);
    k.RunUntilIdle();
    ASSERT_EQ(c.notified.size(), 1u);
    EXPECT_EQ(c.notified[0], tc.expected);
    c.observer.SendReadyAll(kReady);  // gives the delivered items back
    k.RunUntilIdle();
    for (RCRegion* r : regions) {
      EXPECT_EQ(r->ReferenceCount(), 1);
      r->DropReference();
    }
  }
}

TEST_F(FrameworkTest, TheBufferMinimumWaitsForEnoughItems) {
  // The minimum is 2 and the maximum 4. A NotifyAll that finds too few items does not use up the
  // ready signal, so the second item releases both in one notification without a new signal.
  c.observer.SetBufferControl(0, 2, 4);
  ConnectAndReady();
  p.subject.SetData("one", 4);
  p.subject.NotifyAll();
  k.RunUntilIdle();
  EXPECT_TRUE(c.notified.empty());
  p.subject.SetData("two", 4);
  p.subject.NotifyAll();
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 1u);
  EXPECT_EQ(c.notified[0], (std::vector<std::string>{"one", "two"}));
}

TEST_F(FrameworkTest, ASharedRegionIsFreedExactlyWhenItsLastReferenceGoes) {
  RegisterServiceEntry({d.oid(), kConnect}, "D.Data.X.O");
  ASSERT_EQ(ConnectServices(kConnections, std::size(kConnections)), 2);
  k.RunUntilIdle();
  c.keepItems = true;  // c keeps the region beyond its next ready signal
  c.observer.SendReadyAll(kReady);
  d.observer.SendReadyAll(kReady);
  k.RunUntilIdle();

  // The live count covers the whole process, so the test compares differences from this starting
  // value.
  const int64_t live = RCRegion::LiveCount();
  RCRegion* r = TextRegion("shared");
  ASSERT_EQ(RCRegion::LiveCount(), live + 1);
  p.subject.SetData(r);
  EXPECT_EQ(r->ReferenceCount(), 3);  // the creator's and one per observer queue
  r->DropReference();
  p.subject.NotifyAll();
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 1u);
  ASSERT_EQ(d.notified.size(), 1u);
  // The creator's reference is gone; the two observers hold one each for the items shown, and c
  // took a third in ConsumerNotify.
  EXPECT_EQ(r->ReferenceCount(), 3);  // two delivered, one kept by c

  d.observer.SendReadyAll(kReady);
  c.observer.SendReadyAll(kReady);
  // Checked without running the kernel: SendReadyAll itself gives the items back, not the delivery
  // of its message. 3 - 2 leaves the one c kept.
  EXPECT_EQ(r->ReferenceCount(), 1);
  EXPECT_EQ(RCRegion::LiveCount(), live + 1);
  // Drops the last reference and frees the region, so neither `r` nor c.kept[0] may be used
  // afterwards.
  c.kept[0]->DropReference();
  EXPECT_EQ(RCRegion::LiveCount(), live);
}

TEST_F(FrameworkTest, CopiedDataLivesOnlyAsLongAsItsQueues) {
  const int64_t live = RCRegion::LiveCount();
  EXPECT_EQ(p.subject.SetData("nobody", 7), kStatusOk);  // no observer: freed at once
  EXPECT_EQ(RCRegion::LiveCount(), live);
  // Storing data with no observer succeeds, but notifying with no observer is reported as a
  // failure.
  EXPECT_EQ(p.subject.NotifyAll(), kStatusFail);

  ConnectAndReady();
  c.observer.SendReadyAll(kNotReady);
  k.RunUntilIdle();
  p.subject.SetData("queued", 7);
  EXPECT_EQ(RCRegion::LiveCount(), live + 1);
  ResetFramework();  // drops what was queued
  EXPECT_EQ(RCRegion::LiveCount(), live);
}

TEST_F(FrameworkTest, DestroyingASubjectDropsWhatItQueued) {
  const int64_t live = RCRegion::LiveCount();
  {
    // The inner scope ends q's life before the checks. q is c's only subject here, so once its
    // channel is dead c has nobody left to signal.
    Producer q;
    k.RegisterObject(&q, kProducerTable);
    RegisterServiceEntry({q.oid(), kConnect}, "Q.Data.X.S");
    const ServiceConnection table[] = {{"Q.Data.X.S", "C.Data.X.O"}};
    ASSERT_EQ(ConnectServices(table, 1), 1);
    k.RunUntilIdle();
    q.subject.SetData("orphan", 7);
    EXPECT_EQ(RCRegion::LiveCount(), live + 1);
    // Must precede the end of the scope, or the kernel could still route a message to a destroyed
    // object.
    k.UnregisterObject(q.oid());
  }
  EXPECT_EQ(RCRegion::LiveCount(), live);
  // The observer forgets the dead channel: no ready signal goes anywhere.
  EXPECT_EQ(c.observer.SendReadyAll(kReady), kStatusFail);
}

TEST_F(FrameworkTest, CleaningUpASubjectDisconnectsItsObservers) {
  ConnectAndReady();
  const int64_t live = RCRegion::LiveCount();
  c.observer.SendReadyAll(kNotReady);
  k.RunUntilIdle();
  p.subject.SetData("pending", 8);
  // Forgets the original connect message, so the one counted below is the disconnect.
  c.connects.clear();

  CleanUpServiceEntriesOf(p.oid());
  // The item goes during the cleanup call itself, before the observer has handled its disconnect
  // message.
  EXPECT_EQ(RCRegion::LiveCount(), live);  // the queued item is dropped
  k.RunUntilIdle();
  ASSERT_EQ(c.connects.size(), 1u);
  EXPECT_EQ(c.connects[0].code, 0);
  EXPECT_EQ(c.connects[0].sender, p.oid());
  EXPECT_EQ(c.observer.NumSubjects(), 0u);
  EXPECT_EQ(c.observer.SendReadyAll(kReady), kStatusFail);
  // The subject's service is gone, so nothing connects again.
  EXPECT_EQ(ConnectServices(kConnections, std::size(kConnections)), 0);
}

TEST_F(FrameworkTest, ARefusedConnectionIsNotRecorded) {
  ASSERT_EQ(ConnectServices(kConnections, 1), 1);
  Message toSubject = k.Queue()[0];
  Message toObserver = k.Queue()[1];
  k.DiscardPending();
  // A non-zero second argument refuses. That is a normal outcome, so the handlers still return
  // kStatusOk and merely record no peer.
  EXPECT_EQ(p.subject.ControlHandler(toSubject, 1), kStatusOk);
  EXPECT_EQ(c.observer.ConnectHandler(toObserver, 1), kStatusOk);
  EXPECT_EQ(p.subject.NumObservers(), 0u);
  EXPECT_EQ(c.observer.NumSubjects(), 0u);
  // A default message belongs to no connection, and both handlers reject it.
  Message plain;
  EXPECT_EQ(p.subject.ControlHandler(plain, 0), kStatusFail);
  EXPECT_EQ(p.subject.ReadyHandler(plain), kStatusFail);
}

// The framework only posts messages, so it runs unchanged on the Linux loop.
TEST(FrameworkOnLinuxKernel, ConnectReadyPublishAndNotify) {
  ResetFramework();
  LinuxKernel k;
  SetCurrentKernel(&k);
  Producer p;
  Consumer c;
  c.readyAfterNotify = true;
  k.RegisterObject(&p, kProducerTable);
  k.RegisterObject(&c, kConsumerTable);
  RegisterServiceEntry({p.oid(), kConnect}, "P.Data.X.S");
  RegisterServiceEntry({c.oid(), kConnect}, "C.Data.X.O");
  ASSERT_EQ(ConnectServices(kConnections, std::size(kConnections)), 1);
  k.RunUntilIdle();
  ASSERT_EQ(c.observer.SendReadyAll(kReady), kStatusOk);
  k.RunUntilIdle();
  for (const char* t : {"x", "y", "z"}) {
    p.subject.SetData(t, 2);
    p.subject.NotifyAll();
    // Runs the notification and the ready signal sent from inside it, so the subject is ready
    // again before the next text. Without this, several texts could share a notification.
    k.RunUntilIdle();
  }
  EXPECT_EQ(c.notified, (std::vector<std::vector<std::string>>{{"x"}, {"y"}, {"z"}}));
  ResetFramework();
  // k is local, so the current-kernel pointer must be cleared before it goes out of scope.
  SetCurrentKernel(nullptr);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// Two subjects deliver to one observer in the same turn. The observer handles
// the first notification and signals ready (which gives back what it was
// shown) before the second notification is handled: that one must still find
// its item.
TEST_F(FrameworkTest, AReadySignalKeepsTheItemsOfANotificationStillOnItsWay) {
  Producer q;
  k.RegisterObject(&q, kProducerTable);
  RegisterServiceEntry({q.oid(), kConnect}, "Q.Data.X.S");
  const ServiceConnection both[] = {{"P.Data.X.S", "C.Data.X.O"}, {"Q.Data.X.S", "C.Data.X.O"}};
  ASSERT_EQ(ConnectServices(both, 2), 2);
  k.RunUntilIdle();
  c.readyAfterNotify = true;
  // One call signals both subjects, so each may send one notification.
  ASSERT_EQ(c.observer.SendReadyAll(kReady), kStatusOk);
  k.RunUntilIdle();
  RCRegion* a = TextRegion("from p");
  RCRegion* b = TextRegion("from q");
  p.subject.SetData(a);
  q.subject.SetData(b);
  p.subject.NotifyAll();
  q.subject.NotifyAll();
  // With the creators' references gone, only the framework keeps the regions alive. If handling
  // p's notification gave back q's item as well, the second notification would have nothing to
  // show.
  a->DropReference();
  b->DropReference();
  k.RunUntilIdle();
  ASSERT_EQ(c.notified.size(), 2u);
  EXPECT_EQ(c.notified[0], std::vector<std::string>{"from p"});
  EXPECT_EQ(c.notified[1], std::vector<std::string>{"from q"});
  k.UnregisterObject(q.oid());
}

}  // namespace
}  // namespace quorl
