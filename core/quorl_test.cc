#include "core/quorl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/temp_card.h"
#include "core/daemon.h"
#include "host/decoder.h"
#include "net/meta_format.h"
#include "platform/linux/linux_kernel.h"
#include "platform/testing/fake_kernel.h"
#include "platform/testing/recording_ipstack.h"
#include "platform/testing/test_object.h"
#include "shm/region_collector.h"
#include "shm/region_types.h"
#include "streams/format.h"
#include "streams/stream_set.h"
#include "streams/text_output.h"
#include "tests/support/region_attack.h"

namespace quorl {
namespace {

using testing::FakeKernel;
using testing::RecordingIPStack;

// Process-wide state that every test starts from.
void ResetProcessState() {
  ResetFramework();
  ownStream = nullptr;
  connected = false;
  // The constructor hands OutputOn to the settings reader, so this reset has to come before a
  // Quorl is built, not after.
  OutputOn = 1;
  streamOutputSettings.Reset();
}

// A stream set in private memory, as a producer's region payload would hold.
class Streams {
 public:
  // The 64-bit elements align the set to 8 bytes. The division rounds down, so the size must be a
  // multiple of 8, or the end given to Init would lie past the buffer.
  explicit Streams(int count, int32_t dataSize = 65536) : bytes_(Size(count, dataSize) / 8) {
    uint8_t* base = Base();
    set()->Init(base + layout::kSetSize, base + Size(count, dataSize));
    for (int i = 0; i < count; ++i) {
      PacketStream* stream = set()->GetStream(set()->NewStream(dataSize, 256));
      // Ids start at 1 while indexes start at 0: what Write(1, ...) sends carries stream id 2.
      stream->SetId(i + 1);
      writers_.emplace_back();
      EXPECT_TRUE(writers_.back().Attach(stream, Base(), Bytes()));
    }
  }
  static size_t Size(int count, int32_t dataSize) {
    return layout::kSetSize + static_cast<size_t>(count) * dataSize;
  }
  uint8_t* Base() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  size_t Bytes() const { return bytes_.size() * 8; }
  PacketStreamSet* set() { return PacketStreamSet::At(Base()); }
  // Each payload byte holds the stream's index. The write has to be accepted, so a test that
  // overfills a stream fails here and not later in a byte count.
  void Write(int stream, uint32_t size, uint32_t time = 0) {
    std::vector<uint8_t> p(size, static_cast<uint8_t>(stream));
    ASSERT_EQ(writers_[stream].Write(p.data(), static_cast<int32_t>(size), time), 1);
  }

 private:
  std::vector<uint64_t> bytes_;
  std::vector<StreamWriter> writers_;
};

// Holds the card, kernel and stack for the whole test and the object under test in a pointer, so
// that the object can be built after the globals are reset and destroyed while the kernel still
// exists.
class QuorlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    q = std::make_unique<Quorl>();
    kernel.RegisterObject(q.get(), Quorl::kEntryTable);
  }
  void TearDown() override {
    // Unregistering comes first: it needs the object's oid, and the kernel must not keep a pointer
    // to an object that is gone.
    kernel.UnregisterObject(q->oid());
    q.reset();
    ResetProcessState();
  }
  void Post(Selector selector, MessageKind kind = MessageKind::kPlain, OID sender = 0) {
    Message m;
    m.target = EntryAddress{q->oid(), selector};
    m.kind = kind;
    m.sender = sender;
    m.ip.value = -1;  // names no connection
    kernel.Post(m);
  }
  // Init is called directly and Start's output is kept, since Start prints a line when no subject
  // is connected. The final run delivers whatever messages the two calls posted.
  void InitAndStart() {
    ASSERT_EQ(q->OnInit(OSystemEvent{}), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(q->OnStart(OSystemEvent{}), 0);
    startOutput = ::testing::internal::GetCapturedStdout();
    kernel.RunUntilIdle();
  }
  void ConnectHost() {
    // Completing the listen request posts selector 13, whose stub leads to OnHostConnected. The
    // pump has therefore already run once when this returns.
    ASSERT_TRUE(stack.CompleteLast(kIPListen));
    kernel.RunUntilIdle();
    ASSERT_TRUE(connected);
  }
  TempCard card;
  FakeKernel kernel;
  RecordingIPStack stack;
  std::unique_ptr<Quorl> q;
  std::string startOutput;
};

TEST_F(QuorlTest, EntryTableListsTheSelectorsInTheKernelsOrder) {
  std::vector<int32_t> order;
  for (const EntryTableRow* row = Quorl::kEntryTable; row->selector != kEndOfEntryTable; ++row) {
    order.push_back(row->selector);
    EXPECT_NE(row->entry, nullptr);
  }
  // Each subject's connection entry is followed by its ready entry (4 7, 5 8, 6 9), so the rows
  // are not in numeric order.
  EXPECT_EQ(order,
            (std::vector<int32_t>{0, 1, 2, 3, 4, 7, 5, 8, 6, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// Entries 0..11 end with EndOfEntry, 12..16 with EndOfContinuation; counting
// the ends shows that each selector reached an entry.
TEST_F(QuorlTest, EverySelectorReachesItsEntry) {
  // The order counts: selector 0 runs Init, which creates the subjects and the observer that
  // entries 4 to 11 use. Selector 3 does not end the object, as OnDestroy only returns a status,
  // so the later entries still have one to work on.
  for (Selector s = 0; s <= 16; ++s) {
    int entries = kernel.endOfEntryCount;
    int continuations = kernel.endOfContinuationCount;
    Post(s, s >= 13 ? MessageKind::kIPCompletion : MessageKind::kPlain);
    ::testing::internal::CaptureStdout();
    kernel.RunUntilIdle();
    ::testing::internal::GetCapturedStdout();
    if (s <= 11) {
      EXPECT_EQ(kernel.endOfEntryCount, entries + 1) << "selector " << s;
    } else {
      EXPECT_EQ(kernel.endOfContinuationCount, continuations + 1) << "selector " << s;
    }
  }
}

TEST(QuorlOnLinux, EverySelectorReachesItsEntryThroughTheLinuxKernel) {
  TempCard card;
  ResetProcessState();
  LinuxKernel kernel;
  SetCurrentKernel(&kernel);
  {
    // The inner scope destroys the object while this kernel is still the current one; only then is
    // the current kernel cleared.
    Quorl q;
    kernel.RegisterObject(&q, Quorl::kEntryTable);
    ::testing::internal::CaptureStdout();
    for (Selector s = 0; s <= 16; ++s) {
      Message m;
      m.target = EntryAddress{q.oid(), s};
      m.kind = s >= 13 ? MessageKind::kIPCompletion : MessageKind::kPlain;
      m.ip.value = -1;
      kernel.Post(m);
    }
    kernel.RunUntilIdle();
    ::testing::internal::GetCapturedStdout();
    // Selectors 0 to 11 make 12 ordinary ends, and 12 to 16 make 5 continuation ends, 17 messages
    // in all.
    EXPECT_EQ(kernel.EndOfEntryCount(), 12u);
    EXPECT_EQ(kernel.EndOfContinuationCount(), 5u);
    kernel.UnregisterObject(q.oid());
  }
  SetCurrentKernel(nullptr);
  ResetProcessState();
}

TEST_F(QuorlTest, ConnectionControlFromItselfReturnsWithoutEndOfEntry) {
  InitAndStart();
  for (Selector s : {4u, 5u, 6u, 10u}) {
    int before = kernel.endOfEntryCount;
    // The sender is the object's own oid, which makes the stub return early. For selector 10 that
    // check is in ObserverConnect, for the others in Control.
    Post(s, MessageKind::kConnect, q->oid());
    kernel.RunUntilIdle();
    EXPECT_EQ(kernel.endOfEntryCount, before) << "selector " << s;
  }
}

// A peer that offers the counterpart of each of Quorl's services.
class Peer : public testing::TestObject {
 public:
  static Peer* Self(OObject* o) { return static_cast<Peer*>(o); }
  static void ObsConnect(OObject* o, const Message& m) { Self(o)->observer.ConnectHandler(m, 0); }
  static void SubjConnect(OObject* o, const Message& m) { Self(o)->subject.ControlHandler(m, 0); }
  static void SubjReady(OObject* o, const Message& m) {
    Self(o)->subject.ReadyHandler(m);
    // Codes are kept in order of arrival, so a test sees both how many signals came and which came
    // first.
    Self(o)->readyCodes.push_back(m.code);
  }
  static constexpr EntryTableRow kTable[] = {
      {20, &ObsConnect}, {21, &SubjConnect}, {22, &SubjReady}, {-1, nullptr}};
  void Register() {
    subject.SetReadyEntry(EntryAddress{oid(), 22});
    observer.SetNotify(EntryAddress{oid(), 23});
    RegisterServiceEntry(EntryAddress{oid(), 20}, "Peer.RegisterRegion.O");
    RegisterServiceEntry(EntryAddress{oid(), 21}, "Peer.SharedMemRegionInfo.S");
  }
  OObserver observer;
  OSubject subject;
  std::vector<int32_t> readyCodes;
};

TEST_F(QuorlTest, LifeCycleRegistersTheServicesAndSignalsReadiness) {
  ASSERT_EQ(q->OnInit(OSystemEvent{}), 0);
  EXPECT_EQ(q->observers[0]->GetBufferControl().skip, 0);
  EXPECT_EQ(q->observers[0]->GetBufferControl().minimum, 1);
  EXPECT_EQ(q->observers[0]->GetBufferControl().maximum, 16);
  Peer peer;
  kernel.RegisterObject(&peer, Peer::kTable);
  peer.Register();
  // Each row names the subject first and the observer second. The peer's one observer joins three
  // of Quorl's subjects, and the peer's subject feeds Quorl's observer; that last link is the one
  // which carries the ready codes.
  const ServiceConnection table[] = {
      {"Quorl.RegisterRegion.SMMSharedMemRegion.S", "Peer.RegisterRegion.O"},
      {"Peer.SharedMemRegionInfo.S", "Quorl.SharedMemRegionInfo.SMMSharedMemRegion.O"},
      {"Quorl.RequestRegion.RequestInfo.S", "Peer.RegisterRegion.O"},
      {"Quorl.NetTransmitQRO.CHAR.S", "Peer.RegisterRegion.O"},
  };
  EXPECT_EQ(ConnectServices(table, 4), 4);
  // The connection messages must be handled before Start, otherwise SendReadyAll would find no
  // subject to signal.
  kernel.RunUntilIdle();
  ASSERT_EQ(q->OnStart(OSystemEvent{}), 0);
  kernel.RunUntilIdle();
  EXPECT_EQ(peer.readyCodes, std::vector<int32_t>{kReady});
  EXPECT_EQ(q->OnStop(OSystemEvent{}), 0);
  kernel.RunUntilIdle();
  // Stop adds one kNotReady to the kReady from Start; neither signal is repeated.
  EXPECT_EQ(peer.readyCodes, (std::vector<int32_t>{kReady, kNotReady}));
  EXPECT_EQ(q->OnDestroy(OSystemEvent{}), 0);
  kernel.UnregisterObject(peer.oid());
}

TEST_F(QuorlTest, StartWithoutASubjectSaysSoAndSucceeds) {
  InitAndStart();
  // No peer was connected, so SendReadyAll returned nonzero. Start only reports that and goes on,
  // as the buffers and the listen request below show.
  EXPECT_NE(startOutput.find("\tQUARF{0}\n"), std::string::npos) << startOutput;
  EXPECT_EQ(stack.Count(kIPAllocateBuffer), 20u);
  // Every connection is initialised, but only connection 0 listens.
  EXPECT_EQ(stack.Count(kIPListen), 1u);
}

TEST_F(QuorlTest, StartLaysOutTheOwnRegionAndItsStatusStream) {
  InitAndStart();
  SMMSharedMemRegion& own = q->exchange.ownRegion;
  ASSERT_TRUE(own.IsValid());
  // 155648 is 38 pages of 4096 bytes; 37 pages would be 151552, too few for the payload of 152352.
  EXPECT_EQ(own.GetRCRegion()->Size(), 155648u);
  EXPECT_EQ(own.GetType(), kRegionTypeOwn);
  // Nobody the region is handed to can write it.
  EXPECT_EQ(testing::WaysToWriteFromAReadOnlyDescriptor(own.GetRCRegion()->Descriptor(),
                                                        own.GetRCRegion()->Size()),
            "");
  const uint8_t* payload = static_cast<const uint8_t*>(own.GetBase());
  auto word = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, payload + at, 4);
    return v;
  };
  EXPECT_EQ(word(layout::kSetDataStartOffset), 86816);
  EXPECT_EQ(word(layout::kSetDataEndOffset), 152352);
  EXPECT_EQ(word(layout::kSetNumStreamsOffset), 1);
  const size_t record = layout::kSetHeaderSize;
  EXPECT_EQ(word(record + layout::kStreamIdOffset), 190);
  EXPECT_EQ(payload[record + layout::kStreamKindFlagOffset], 0);
  EXPECT_EQ(word(record + layout::kStreamDataStartOffset), 86800);
  // 119568 - 86800 = 32768, the size asked for with kOwnStreamSize.
  EXPECT_EQ(word(record + layout::kStreamDataEndOffset), 119568);
  EXPECT_EQ(word(record + layout::kStreamNumSlotsOffset), 256);
  ASSERT_NE(ownStream, nullptr);
  // Status lines now land in the own stream.
  PacketInfo info{};
  uint8_t text[64] = {};
  info.data = text;
  // The newest index is noted before the message is posted. With no host the timer entry writes
  // its line and the pump does not run, so the index must rise by exactly one.
  int32_t newest = word(record + layout::kStreamNewestOffset);
  Post(kTimerSelector, MessageKind::kTimer);
  kernel.RunUntilIdle();
  ASSERT_EQ(word(record + layout::kStreamNewestOffset), newest + 1);
  ASSERT_TRUE(ownStream->stream()->Read(newest + 1, info, sizeof text));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), info.size), "QR:got timer msg\n");
  EXPECT_EQ(info.streamId, 190);
}

TEST_F(QuorlTest, EntriesBeforeStartWriteTheirLinesToTheConsole) {
  // Init alone leaves ownStream null, since only Start attaches the writer, and a null stream
  // means the console.
  ASSERT_EQ(q->OnInit(OSystemEvent{}), 0);
  ::testing::internal::CaptureStdout();
  Post(kTimerSelector, MessageKind::kTimer);
  kernel.RunUntilIdle();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QR:got timer msg\n");
}

// The pump's own behaviour, bytes followed through the blocks: without the
// meta stream's records (tested on their own) in the way.
class PumpTest : public QuorlTest {
 protected:
  // The meta stream is switched off before anything runs. The streams are given straight to the
  // multiplexer, past the registry, so no producer or region is involved. TearDown drops the
  // object before the streams member goes, so the multiplexer does not outlive the memory it
  // reads.
  void SetUp() override {
    QuorlTest::SetUp();
    q->meta.SetEnabled(false);
    InitAndStart();
    q->mux->AddStreamSet(streams.Base(), streams.Bytes());
  }
  Streams streams{2};
};

TEST_F(PumpTest, EmptyRunAsksForExactlyOneTimer) {
  int before = kernel.timerRequestCount;
  q->ProcessBuffer();
  q->ProcessBuffer();
  // The second run asks for a due time no earlier than the pending one, so ArmTimer returns
  // without a request.
  EXPECT_EQ(kernel.timerRequestCount, before + 1);
  ASSERT_EQ(kernel.OutstandingTimers().size(), 1u);
  EXPECT_EQ(kernel.OutstandingTimers()[0].target.selector, kTimerSelector);
  EXPECT_EQ(kernel.OutstandingTimers()[0].delayMicros, 100u);
  EXPECT_TRUE(q->timerPending);
}

TEST_F(PumpTest, OutputOffTakesNoPacketAndBooksNoEvent) {
  ConnectHost();
  OutputOn = 0;
  streams.Write(0, 20);
  size_t sends = stack.Count(kIPSend);
  // Clearing the flag lets the run below arm a timer, which makes its request countable.
  q->timerPending = false;
  int timers = kernel.timerRequestCount;
  uint32_t booked = q->pumpProfile.count;
  q->ProcessBuffer();
  EXPECT_EQ(stack.Count(kIPSend), sends);
  // The pump's profile scope lies inside the OutputOn test, so a run with output off books
  // nothing, yet it still reaches the flush and the timer.
  EXPECT_EQ(q->pumpProfile.count, booked);
  EXPECT_EQ(kernel.timerRequestCount, timers + 1);
  OutputOn = 1;
  q->ProcessBuffer();  // the packet is still there for a run with output on
  EXPECT_EQ(stack.Count(kIPSend), sends + 1);
}

TEST_F(PumpTest, FullBlockReturnsWithoutFlushOrTimer) {
  ConnectHost();
  // The packet becomes a record of 10 + 2000 = 2010 bytes. A block has 1024 bytes, 8 of them its
  // header, so 1016 bytes of the record fit and 994 are left over.
  streams.Write(0, 2000);
  q->timerPending = false;
  int timers = kernel.timerRequestCount;
  q->ProcessBuffer();
  // ProcessPacket returned 1, which leaves the run at once. No timer is needed because the send
  // completion starts the next run.
  EXPECT_EQ(kernel.timerRequestCount, timers);
  ASSERT_EQ(stack.Count(kIPSend), 1u);
  EXPECT_EQ(stack.Last(kIPSend)->sent.size(), 1024u);
  // The send completion runs the next pass: the rest goes out, then a flush.
  stack.CompleteLast(kIPSend);
  kernel.RunUntilIdle();
  EXPECT_EQ(stack.Count(kIPSend), 2u);
  // The second block is short, 8 + 994 = 1002 bytes, and goes out because the run that found
  // nothing more ended in a flush.
  EXPECT_EQ(stack.Last(kIPSend)->sent.size(), 8u + (2010u - 1016u));
}

// The own stream's lines from packet number `from` on.
std::vector<std::string> OwnLines(int32_t from) {
  std::vector<std::string> lines;
  PacketStream* s = ownStream->stream();
  for (int32_t seq = from; seq <= s->Newest(); ++seq) {
    char text[200];
    PacketInfo info;
    info.data = reinterpret_cast<uint8_t*>(text);
    if (s->Read(seq, info, sizeof text)) lines.emplace_back(text, info.size);
  }
  return lines;
}

// The pump's status lines reach the own stream with their texts and in
// their order: at once when a run drains what there was; after a run that
// ended on a full block, with the next line written outside the pump, or
// once they have waited a millisecond; and a line from outside the pump
// comes after them.
TEST_F(PumpTest, StatusLinesOfARunArriveWholeAndInOrder) {
  ConnectHost();
  kernel.SetClockMicros(5000);
  int32_t from = ownStream->stream()->Newest() + 1;
  streams.Write(0, 20, 256);
  q->ProcessBuffer();
  EXPECT_EQ(OwnLines(from), (std::vector<std::string>{
                                "QR:send buffers\n", "QR:sb, no more data, returning\n",
                                "QR:send buffers\n", "QR:copied 10 bytes data, 1 bufs outstanding\n",
                                "QR:copied 20 bytes data, 0 bufs outstanding\n",
                                "QR:sb, no more data, returning\n", "QR:send buffers\n",
                                "QR:sb, no more data, returning\n", "QR:flushing\n",
                                "QR:sending 38 bytes data\n"}));
  stack.CompleteLast(kIPSend);
  kernel.RunUntilIdle();

  // A run that ends on a full block: its lines wait for the next.
  from = ownStream->stream()->Newest() + 1;
  streams.Write(0, 3000);
  q->ProcessBuffer();
  const std::vector<std::string> fullRun = {
      "QR:send buffers\n",
      "QR:sb, no more data, returning\n",
      "QR:send buffers\n",
      "QR:copied 10 bytes data, 1 bufs outstanding\n",
      "QR:copied 1006 bytes data, 1 bufs outstanding\n",
      "QR:full buffer, sending data\n",
      "QR:sending 1024 bytes data\n",
      "QR:sb waiting for net ready\n"};
  EXPECT_EQ(OwnLines(from), std::vector<std::string>{});
  // A line outside the pump goes after them.
  Post(kTimerSelector, MessageKind::kTimer);
  kernel.RunUntilIdle();
  std::vector<std::string> expected = fullRun;
  expected.push_back("QR:got timer msg\n");
  EXPECT_EQ(OwnLines(from), expected);

  // Runs that keep ending on full blocks write their lines once the first
  // of them waited a millisecond: the timer's run sent the second block
  // (its lines wait), and the runs here find that send not completed.
  from = ownStream->stream()->Newest() + 1;
  q->ProcessBuffer();
  EXPECT_EQ(OwnLines(from), std::vector<std::string>{});
  kernel.AdvanceClock(999);
  q->ProcessBuffer();
  EXPECT_EQ(OwnLines(from), std::vector<std::string>{});
  kernel.AdvanceClock(1);
  q->ProcessBuffer();
  const std::vector<std::string> kept = {"QR:send buffers\n", "QR:full buffer, sending data\n",
                                         "QR:sending 1024 bytes data\n",
                                         "QR:sb waiting for net ready\n"};
  expected = {"QR:send buffers\n", "QR:copied 1016 bytes data, 1 bufs outstanding\n"};
  expected.insert(expected.end(), kept.begin() + 1, kept.end());
  for (int run = 0; run < 3; ++run) expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(OwnLines(from), expected);
}

TEST_F(PumpTest, NetReadyRunsThePumpWithoutAHost) {
  int timers = kernel.timerRequestCount;
  Post(9);
  kernel.RunUntilIdle();
  // Unlike the timer entry, the net-ready entry calls ProcessBuffer without asking for a host, so
  // a timer is armed here.
  EXPECT_EQ(kernel.timerRequestCount, timers + 1);
}

TEST_F(PumpTest, RegionReadySignalsOnlyMarkRegionsChanged) {
  for (Selector s : {7u, 8u}) {
    q->regionsChanged = false;
    int timers = kernel.timerRequestCount;
    Post(s);
    kernel.RunUntilIdle();
    EXPECT_TRUE(q->regionsChanged);
    EXPECT_EQ(kernel.timerRequestCount, timers);
  }
}

// A region of `type` with one stream of id `id`, for the registry.
RCRegion* StreamRegion(int32_t type, int32_t id) {
  // The caller gets a reference of its own and has to drop it. The type is stored in the first
  // four bytes, and the stream set begins behind the region header.
  RCRegion* r = RCRegion::Create(layout::kRegionHeaderSize + layout::kSetSize + 8192);
  std::memcpy(r->DataAddress(), &type, sizeof type);
  uint8_t* payload = r->DataAddress() + layout::kRegionHeaderSize;
  PacketStreamSet* set = PacketStreamSet::At(payload);
  // The set's end is taken from the region's actual size, which may be larger than the size asked
  // for.
  set->Init(payload + layout::kSetSize, r->DataAddress() + r->Size());
  set->GetStream(set->NewStream(1024, 16))->SetId(id);
  return r;
}

// A described StreamRegion of type 3 registered for a new producer `info`,
// with a writer on its stream.
struct DescribedRegion {
  RegionOwner producer = 0;
  RCRegion* region = nullptr;
  StreamWriter writer;
};
void AddDescribedRegion(RegionRegistry& registry, RegionRegistry::OwnerInfo info, int32_t id,
                        StreamDescription description, DescribedRegion* out) {
  out->producer = registry.NewOwner();
  registry.SetOwnerInfo(out->producer, std::move(info));
  out->region = StreamRegion(3, id);
  ASSERT_EQ(registry.Add(out->region, 3, out->producer), RegionAdd::kAdded);
  ASSERT_TRUE(registry.Describe(out->region, id, std::move(description)));
  uint8_t* payload = out->region->DataAddress() + layout::kRegionHeaderSize;
  ASSERT_TRUE(out->writer.Attach(PacketStreamSet::At(payload)->GetStream(0), payload,
                                 out->region->Size() - layout::kRegionHeaderSize));
}

// After a run that found nothing the pump waits idle_poll_us; at 0 it waits
// for a wake-up (with a safety poll) only while every drained region's
// producer wakes it. After a run that took packets it polls soon.
TEST_F(QuorlTest, TheWaitAfterARunFollowsIdlePollAndWhetherEveryProducerWakes) {
  InitAndStart();
  struct Case {
    const char* what;
    int32_t idlePollUs;
    std::vector<bool> wakes;  // one region per entry, each of its own producer
    bool emptyRun;
    uint32_t wait;
  } cases[] = {
      {"the default", 100, {true}, true, 100},
      {"a setting", 250, {false}, true, 250},
      {"low power, every producer wakes", 0, {true, true}, true, Quorl::kSafetyPollMicros},
      {"low power, no producer at all", 0, {}, true, Quorl::kSafetyPollMicros},
      {"low power, one producer does not wake", 0, {true, false}, true, 100},
      {"low power, after a run that took packets", 0, {true}, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streamOutputSettings.idle_poll_us = c.idlePollUs;
    std::vector<RegionOwner> owners;
    int32_t id = 1;
    for (bool wakes : c.wakes) {
      owners.push_back(q->Registry().NewOwner());
      // Each region gets its own owner, so a single false in the list is enough to make AllWake
      // fail and bring back the 100 µs wait.
      q->Registry().SetWakes(owners.back(), wakes);
      RCRegion* r = StreamRegion(3, id++);
      ASSERT_EQ(q->Registry().Add(r, 3, owners.back()), RegionAdd::kAdded);
      r->DropReference();
    }
    EXPECT_EQ(q->PollAfter(c.emptyRun), c.wait);
    // The regions must not stay for the next case: PollAfter gives the long wait only while none
    // is retiring and every one left wakes the pump.
    for (RegionOwner o : owners) q->Registry().RemoveOwner(o);
  }
}

// A long wait pending does not hold back a shorter one asked for later; a
// later wait asked for while an earlier one is pending adds no timer.
TEST_F(PumpTest, AShorterWaitIsArmedBesideALongerOnePending) {
  q->ArmTimer(Quorl::kSafetyPollMicros);
  q->ArmTimer(Quorl::kSafetyPollMicros);
  ASSERT_EQ(kernel.OutstandingTimers().size(), 1u);
  // This one is due 4900 µs before the pending timer, so the signed difference is negative and a
  // second request is made. The last call is then 4900 µs later than the new timerDue and adds
  // none.
  q->ArmTimer(100);
  ASSERT_EQ(kernel.OutstandingTimers().size(), 2u);
  EXPECT_EQ(kernel.OutstandingTimers()[1].delayMicros, 100u);
  q->ArmTimer(Quorl::kSafetyPollMicros);
  EXPECT_EQ(kernel.OutstandingTimers().size(), 2u);
}

TEST_F(PumpTest, TimerWithoutAHostOnlyClearsPending) {
  q->ProcessBuffer();
  ASSERT_TRUE(q->timerPending);
  int timers = kernel.timerRequestCount;
  kernel.FireTimers();
  kernel.RunUntilIdle();
  // ResumeOutput returns before it touches the flag when there is no host, so it was the timer
  // entry that cleared it. No new timer follows, and polling rests until a host connects or a
  // net-ready signal comes.
  EXPECT_FALSE(q->timerPending);
  EXPECT_EQ(kernel.timerRequestCount, timers);
}

TEST_F(PumpTest, RefusedTimerIsReportedAndStaysPending) {
  kernel.timerStatus = 5;
  ::testing::internal::CaptureStdout();
  q->ProcessBuffer();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "error :5:\n");
  EXPECT_TRUE(q->timerPending);
}

TEST_F(PumpTest, NewHostsFirstBlockBeginsWithARecord) {
  streams.Write(0, 2000);  // framed with no host: a block dropped, 994 bytes queued
  q->ProcessBuffer();
  EXPECT_GT(q->framer.ChunkCount(), 0);
  // This packet is written after the pump run and so is still in its stream when the host
  // connects, while the rest of the large one sits in the framer and is discarded.
  streams.Write(1, 5);
  ConnectHost();
  ASSERT_GE(stack.Count(kIPSend), 1u);
  // The first recorded request need not be a send; when it carries no bytes, the latest send is
  // taken instead.
  const std::vector<uint8_t>& first =
      stack.Records()[0].sent.empty() ? stack.Last(kIPSend)->sent : stack.Records()[0].sent;
  ASSERT_GE(first.size(), 18u);
  // Index 8 is the first byte after the block header. Had the 994 old bytes been kept, the middle
  // of a packet would stand here and the host could not find a record's start.
  EXPECT_EQ(first[8], wire::kRecordMarker);
  EXPECT_EQ(first[9], 2);  // stream id of stream 1
}

TEST_F(PumpTest, MissingPacketBufferStopsDrainingAndIsSaidOnce) {
  ConnectHost();
  kernel.failAllocations = true;
  // Connecting has already run the pump, which allocates this buffer. Clearing the pointer makes
  // the next run ask again, and that request fails.
  q->packetBuffer = nullptr;
  streams.Write(0, 10);
  ::testing::internal::CaptureStdout();
  q->ProcessBuffer();
  q->timerPending = false;
  q->ProcessBuffer();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The framer still has its buffer, so the message names the packet buffer; two runs print one
  // line.
  EXPECT_EQ(out, "Quorl: no packet buffer, output stays off\n");
  EXPECT_EQ(stack.Count(kIPSend), 0u);
}

// 100 events over 2 s that spent 0.05 s inside the section.
TEST_F(QuorlTest, ProfileReportThroughAnInjectedClock) {
  for (bool enabled : {true, false}) {
    streamOutputSettings.dump_profile = enabled;
    StreamWriter* console = nullptr;
    ProfileRecord record("Quorl::ProcessBuffer", 100, &console);
    // The clock starts at 0 to match the record's periodStart, so the elapsed time at the report
    // is the sum of the steps below.
    kernel.SetClockMicros(0);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) {
      // Each round lasts 19500 + 500 = 20000 µs, with only the 500 inside the scope. At event 100
      // the count reaches its limit: 100 events in 2 s is a rate of 50, 50000 / 100 is 500 µs
      // each, and 50000 of 2000000 µs is 2.5 percent.
      kernel.AdvanceClock(19500);
      ProfileScope scope(record);
      kernel.AdvanceClock(500);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    if (enabled) {
      EXPECT_EQ(out,
                "Quorl::ProcessBuffer:rate 50.000000, time per event 500, total time pct   2.50\n");
    } else {
      EXPECT_EQ(out, "");
    }
    // The period restarted either way.
    EXPECT_EQ(record.count, 0u);
    EXPECT_EQ(record.totalTime, 0u);
    EXPECT_EQ(record.periodStart, 2000000u);
  }
}

// The pump begins a packet's scope at the clock reading it took just before;
// with profiling on, the scope reads the clock itself, so that a report
// times the section alone.
TEST_F(QuorlTest, AProfileScopeStartsAtTheCallersReadingOnlyWhileProfilingIsOff) {
  for (bool enabled : {false, true}) {
    streamOutputSettings.dump_profile = enabled;
    StreamWriter* console = nullptr;
    ProfileRecord record("Quorl process packet", 100000, &console);
    kernel.SetClockMicros(1000);
    // The caller's reading is 10 µs older than the clock, so the two possible starts can be told
    // apart.
    ProfileScope scope(record, 990);
    EXPECT_EQ(scope.Start(), enabled ? 1000u : 990u);
    kernel.AdvanceClock(3);
    scope.EndAt(NowMicros());
    // The end is booked at 1003: less 1000 that is 3, less 990 it is 13. The destructor books
    // nothing more after EndAt.
    EXPECT_EQ(record.totalTime, enabled ? 3u : 13u);
  }
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(QuorlSettings, SenderIdFromTheCardIsInEveryBlockHeader) {
  TempCard card;
  // The id takes one byte in the header, so 300 - 256 = 44 is sent. The file has to be written
  // before the object is built, as the constructor reads it.
  card.Write("/MS/config/wavelan.cfg", "SenderID = 300; // low byte 44\n");
  ResetProcessState();
  testing::FakeKernel kernel;
  testing::RecordingIPStack stack;
  Quorl q;
  kernel.RegisterObject(&q, Quorl::kEntryTable);
  ASSERT_EQ(q.OnInit(OSystemEvent{}), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(q.OnStart(OSystemEvent{}), 0);
  ::testing::internal::GetCapturedStdout();
  Streams streams(1);
  q.mux->AddStreamSet(streams.Base(), streams.Bytes());
  // With its 10-byte header the record has 2510 bytes, more than the 2 x 1016 = 2032 of two
  // blocks. Three blocks hold 3048, which leaves 538 bytes for the meta records sent before it.
  streams.Write(0, 2500);  // three blocks
  ASSERT_TRUE(stack.CompleteLast(kIPListen));
  kernel.RunUntilIdle();
  while (stack.CompleteLast(kIPSend)) kernel.RunUntilIdle();
  ASSERT_EQ(stack.Count(kIPSend), 3u);
  for (const auto& r : stack.Records()) {
    if (r.request.code == kIPSend) {
      // Byte 2 of the block header holds the sender id, and it is checked in each block, not just
      // the first.
      EXPECT_EQ(r.sent[2], 44);
    }
  }
  kernel.UnregisterObject(q.oid());
  ResetProcessState();
}

// What a host gets first and along the way: hello, the catalog (with the
// stream's type and description) and the clock before any producer packet;
// then, a second later, the clock and the stream's counts; and the final
// counts when the stream goes.
TEST_F(QuorlTest, EveryConnectionBeginsWithTheCatalogAndTheClockAndCountsFollow) {
  InitAndStart();
  kernel.SetWallAtZero(int64_t{1798000000} * 1000000000);
  DescribedRegion d;
  ASSERT_NO_FATAL_FAILURE(AddDescribedRegion(q->Registry(), {4242, "imu_node"}, 77,
                                             {"imu/accel", Encoding::kStruct, "u32 seq", ""}, &d));
  const RegionOwner producer = d.producer;
  RCRegion* region = d.region;
  StreamWriter& writer = d.writer;
  ConnectHost();

  std::vector<std::pair<uint8_t, std::string>> got;  // stream, payload
  size_t fed = 0;
  host::Decoder decoder([&](const host::Packet& p) {
    got.emplace_back(p.stream, std::string(reinterpret_cast<const char*>(p.payload), p.size));
    return true;
  });
  auto take = [&] {  // completes every send and decodes what was sent
    while (stack.CompleteLast(kIPSend)) kernel.RunUntilIdle();
    const std::vector<uint8_t> bytes = stack.AllSentBytes();
    decoder.Feed(bytes.data() + fed, bytes.size() - fed);
    fed = bytes.size();
  };
  auto record = [](const std::string& payload) {
    EXPECT_TRUE(meta::IsRecord(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return nlohmann::json::parse(payload.substr(meta::kMagicSize));
  };
  const uint32_t seq = 1;
  ASSERT_EQ(writer.Write(&seq, sizeof seq, NowMicros()), 1);
  q->ProcessBuffer();
  take();
  ASSERT_GE(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].first, meta::kStreamId) << i;
  EXPECT_EQ(record(got[0].second)["kind"], "hello");
  const nlohmann::json catalog = record(got[1].second);
  ASSERT_EQ(catalog["kind"], "catalog");
  ASSERT_EQ(catalog["streams"].size(), 1u);
  const nlohmann::json& entry = catalog["streams"][0];
  EXPECT_EQ(entry["wire"], 77);
  EXPECT_EQ(entry["type"], 3);
  EXPECT_EQ(entry["pid"], 4242);
  EXPECT_EQ(entry["program"], "imu_node");
  EXPECT_EQ(entry["name"], "imu/accel");
  EXPECT_EQ(entry["layout"], "u32 seq");
  const nlohmann::json clock = record(got[2].second);
  EXPECT_EQ(clock["kind"], "clock");
  EXPECT_EQ(clock["utc_ns"].get<int64_t>() - clock["mono_us"].get<int64_t>() * 1000,
            int64_t{1798000000} * 1000000000);
  EXPECT_EQ(got[3].first, 77);

  // A second on: clock and counts.
  for (uint32_t k = 2; k <= 5; ++k) ASSERT_EQ(writer.Write(&k, sizeof k, NowMicros()), 1);
  kernel.AdvanceClock(MetaStream::kPeriodMicros);
  got.clear();
  q->ProcessBuffer();
  take();
  bool sawLoss = false;
  for (const auto& [stream, bytes] : got) {
    if (stream != meta::kStreamId) continue;
    const nlohmann::json r = record(bytes);
    if (r["kind"] != "loss") continue;
    sawLoss = true;
    ASSERT_EQ(r["streams"].size(), 1u);
    EXPECT_EQ(r["streams"][0]["wire"], 77);
    // Counted as the run began: one sent, four still to go, none lost.
    EXPECT_EQ(r["streams"][0]["written"].get<uint64_t>(), 5u);
    EXPECT_EQ(r["streams"][0]["sent"].get<uint64_t>(), 1u);
    EXPECT_EQ(r["streams"][0]["lost"].get<uint64_t>(), 0u);
  }
  EXPECT_TRUE(sawLoss);

  // The stream goes: its final counts, and a catalog without it.
  got.clear();
  q->Registry().RemoveOwner(producer);
  q->ProcessBuffer();
  take();
  std::vector<std::string> kinds;
  for (const auto& [stream, bytes] : got) {
    if (stream == meta::kStreamId) kinds.push_back(record(bytes)["kind"]);
  }
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "gone");
  EXPECT_EQ(kinds[1], "catalog");
  region->DropReference();
}

// A producer that writes and exits before the pump has read what it wrote:
// its packets are still sent, and the catalog in front of them still names
// the stream, with the producer's pid, though the producer's registration
// is gone by then.
TEST_F(QuorlTest, PacketsDrainedAfterTheirProducerLeftKeepTheirNames) {
  InitAndStart();
  ConnectHost();
  DescribedRegion d;
  ASSERT_NO_FATAL_FAILURE(AddDescribedRegion(q->Registry(), {4343, "short_lived"}, 78,
                                             {"imu/gyro", Encoding::kStruct, "u32 seq", ""}, &d));
  for (uint32_t k = 1; k <= 3; ++k) ASSERT_EQ(d.writer.Write(&k, sizeof k, NowMicros()), 1);
  q->Registry().RemoveOwner(d.producer);

  std::vector<std::pair<uint8_t, std::string>> got;  // stream, payload
  host::Decoder decoder([&](const host::Packet& p) {
    got.emplace_back(p.stream, std::string(reinterpret_cast<const char*>(p.payload), p.size));
    return true;
  });
  q->ProcessBuffer();
  while (stack.CompleteLast(kIPSend)) kernel.RunUntilIdle();
  const std::vector<uint8_t> bytes = stack.AllSentBytes();
  decoder.Feed(bytes.data(), bytes.size());
  nlohmann::json lastCatalog;
  int packets = 0;
  for (const auto& [stream, text] : got) {
    if (stream == meta::kStreamId) {
      nlohmann::json r = nlohmann::json::parse(text.substr(meta::kMagicSize));
      if (r["kind"] == "catalog") lastCatalog = r;
      continue;
    }
    ASSERT_EQ(stream, 78);
    ++packets;
    ASSERT_TRUE(lastCatalog.is_object()) << "a packet before any catalog";
    bool named = false;
    for (const nlohmann::json& e : lastCatalog["streams"]) {
      if (e["wire"] != 78) continue;
      named = true;
      EXPECT_EQ(e["name"], "imu/gyro");
      EXPECT_EQ(e["pid"], 4343);
      EXPECT_EQ(e["type"], 3);
    }
    EXPECT_TRUE(named) << "packet " << packets << " after a catalog without its stream";
  }
  EXPECT_EQ(packets, 3);
  d.region->DropReference();
}

// Wired as the daemon wires them, Quorl and the collector share one registry:
// the own region is filed once, a producer's region reaches the multiplexer
// through the registry once, and the collector's answers to Quorl's requests
// (which carry it again) take nothing more.
TEST_F(QuorlTest, WiredToTheCollectorARegionIsFiledAndDrainedOnce) {
  RegionCollector collector(&q->Registry());
  kernel.RegisterObject(&collector, RegionCollector::kEntryTable);
  ASSERT_EQ(collector.OnInit(OSystemEvent{}), 0);
  ASSERT_EQ(q->OnInit(OSystemEvent{}), 0);
  ConnectDaemonServices();
  kernel.RunUntilIdle();
  ASSERT_EQ(collector.OnStart(OSystemEvent{}), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(q->OnStart(OSystemEvent{}), 0);
  (void)::testing::internal::GetCapturedStdout();
  kernel.RunUntilIdle();

  RCRegion* own = q->exchange.ownRegion.GetRCRegion();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(q->Registry().Newest(kRegionTypeOwn), own);
  EXPECT_EQ(q->Registry().Count(), 1u);
  EXPECT_TRUE(q->exchange.requested[3] && q->exchange.requested[4] && q->exchange.requested[6]);

  const RegionOwner producer = q->Registry().NewOwner();
  RCRegion* r = StreamRegion(3, 5);
  ASSERT_EQ(q->Registry().Add(r, 3, producer), RegionAdd::kAdded);
  EXPECT_EQ(q->exchange.Sources(), 1u);
  q->regionsChanged = false;
  kernel.RunUntilIdle();  // the collector's answer, and Quorl's ready back
  EXPECT_TRUE(q->regionsChanged);
  EXPECT_EQ(q->exchange.Sources(), 1u);
  EXPECT_EQ(q->Registry().Count(), 2u);
  // Ours, the registry's and the exchange's two (its source and the handle of
  // the newest of type 3); the answer's went back with Quorl's ready.
  EXPECT_EQ(r->ReferenceCount(), 4);

  q->Registry().RemoveOwner(producer);
  EXPECT_EQ(q->exchange.Sources(), 0u);
  EXPECT_EQ(r->ReferenceCount(), 1);
  r->DropReference();
  kernel.UnregisterObject(collector.oid());
}

}  // namespace
}  // namespace quorl
