/*
 * Sets the object up, tears it down and turns kernel messages into calls on its parts. OnInit has
 * to precede OnStart, which uses the subjects, the observer and the attached exchange that OnInit
 * sets up. The stubs in Entries then pass messages on, and net, timer and connection events lead
 * to the pump. Stubs and pump share regionsChanged and timerPending.
 */
#include "core/quorl.h"

#include <cstdio>

#include "config/settings.h"
#include "platform/ipstack.h"
#include "platform/kernel.h"
#include "shm/region_types.h"
#include "streams/stream_set.h"
#include "streams/text_output.h"

namespace quorl {

// Both profile records hold the address of ownStream, not its value, so their reports go to the
// stream OnStart attaches later.
Quorl::Quorl()
    : mux(std::make_unique<PacketMuxRoundRobin>()),
      framer(&connections, &ownStream),
      connections(oid(), this),
      pumpProfile("Quorl::ProcessBuffer", 100, &ownStream),
      packetProfile("Quorl process packet", 100000, &ownStream) {
  uint8_t senderId = 1;
  ReadWavelanSettings(&senderId, &OutputOn);
  // The id is a single byte: a configured 300 reaches the block headers as 44, which is 300 - 256.
  framer.SetSenderId(senderId);
}

Quorl::~Quorl() {
  // Out of the registry before anything it handed over goes.
  exchange.SetListener(nullptr);
  exchange.Detach();
  // The own stream lives in the own region: nothing may write into it once
  // the region is unmapped.
  if (ownStream == &ownWriter) ownWriter.FlushGathered();
  // ownStream outlives the object, so left set it would lead later lines through a destroyed
  // writer. The flush above comes first because it needs the region still mapped.
  if (ownStream == &ownWriter || exchange.ownRegion.IsValid()) ownStream = nullptr;
  exchange.region6.Release();
  exchange.region4.Release();
  exchange.region3.Release();
  exchange.ownRegion.Release();
}

int32_t Quorl::OnInit(const OSystemEvent&) {
  exchange.Attach(registry_, mux.get(), &connected);
  exchange.SetListener(this);
  meta.Attach(mux.get(), &exchange);
  streamOutputSettings.Reset();
  streamOutputSettings.Load("/MS/config/config.cfg");
  for (auto& s : subjects) s = std::make_unique<OSubject>();
  observers[0] = std::make_unique<OObserver>();
  const char* names[3] = {kRegisterRegionService, kRequestRegionService, kNetTransmitService};
  for (Selector k = 0; k < 3; ++k) RegisterServiceEntry(EntryAddress{oid(), 4 + k}, names[k]);
  RegisterServiceEntry(EntryAddress{oid(), 10}, kSharedMemRegionInfoService);
  for (Selector k = 0; k < 3; ++k) subjects[k]->SetReadyEntry(EntryAddress{oid(), 7 + k});
  observers[0]->SetNotify(EntryAddress{oid(), kNotifySelector});
  observers[0]->SetBufferControl(0, 1, 16);
  return kStatusOk;
}

// Only a TCP connection that cannot be initialised makes the start fail; a missing own region or a
// failed SendReadyAll is printed and the start goes on.
int32_t Quorl::OnStart(const OSystemEvent&) {
  SMMSharedMemRegion& own = exchange.ownRegion;
  own.Create(kOwnRegionPayload);
  if (own.IsValid()) {
    uint8_t* base = static_cast<uint8_t*>(own.GetBase());
    PacketStreamSet* set = PacketStreamSet::At(base);
    // The data area is 152352 - 86816 = 65536 bytes, of which the one stream made below takes
    // 32768.
    set->Init(base + kOwnSetDataStart, base + kOwnRegionPayload);
    PacketStream* stream = set->GetStream(set->NewStream(kOwnStreamSize, kOwnStreamSlots));
    if (stream != nullptr) {
      stream->SetKindFlag(0);
      stream->SetId(kOwnStreamId);
    }
    exchange.ownRegionPending = true;
    ownStream = ownWriter.Attach(stream, base, own.GetSize()) ? &ownWriter : nullptr;
    // The pump gathers its status lines there (core/pump.cc).
    if (ownStream != nullptr) ownWriter.EnableGathering();
  } else {
    // Without its region the object runs on; its status lines go to the
    // console and nothing is published.
    std::printf("Unable to create own region of size %u\n", kOwnRegionPayload);
    std::fflush(stdout);
  }
  exchange.AnnounceOwnRegion(*subjects[0]);
  if (observers[0]->SendReadyAll(kReady) != 0) {
    std::printf("\tQUARF{%d}\n", 0);
    std::fflush(stdout);
  }
  exchange.RequestRegions(*subjects[1], EntryAddress{oid(), kNotifySelector});
  connections.ipStack = FindService(kIPStackServiceName);
  for (int i = 0; i < TcpConnections::kNumConnections; ++i) {
    if (connections.InitTCPConnection(i) != 0) return kStatusFail;
  }
  connections.Listen(0);
  return kStatusOk;
}

int32_t Quorl::OnStop(const OSystemEvent&) {
  observers[0]->SendReadyAll(kNotReady);
  return kStatusOk;
}

int32_t Quorl::OnDestroy(const OSystemEvent&) { return kStatusOk; }

void Quorl::OnHostConnected() {
  // Whatever was framed while no host was connected belongs to no stream the
  // new host can parse.
  framer.Discard();
  meta.BeginConnection();
  // Does nothing unless connected is already set.
  ResumeOutput();
}

// A run that ends on a full block arms no timer, so this completion is what carries the pump on.
void Quorl::OnSendCompleted() { ProcessBuffer(); }

void Quorl::Wake() {
  if (connected) ProcessBuffer();
}

// The entry stubs. Ordinary entries end with EndOfEntry, the timer and stack
// continuations with EndOfContinuation.
struct Quorl::Entries {
  static Quorl* Self(OObject* o) { return static_cast<Quorl*>(o); }
  template <int k>
  static void Control(OObject* o, const Message& msg) {
    if (msg.sender == o->oid()) return;  // the object's own observer
    Self(o)->subjects[k]->ControlHandler(msg, 0);
    EndOfEntry();
  }
  template <int k>
  static void RegionReady(OObject* o, const Message& msg) {
    Self(o)->subjects[k]->ReadyHandler(msg);
    // Starts no run itself: the next run that has its buffers clears the flag and works with a
    // budget of 1 s instead of 5 s.
    Self(o)->regionsChanged = true;
    EndOfEntry();
  }
  static void NetReady(OObject* o, const Message& msg) {
    Quorl* q = Self(o);
    q->subjects[2]->ReadyHandler(msg);
    StreamPrintLiteral(ownStream, "QR:got net ready\n");
    // Runs even with no host connected; what is framed then is discarded when one connects.
    q->ProcessBuffer();
    EndOfEntry();
  }
  static void ObserverConnect(OObject* o, const Message& msg) {
    if (msg.sender == o->oid()) return;
    Self(o)->observers[0]->ConnectHandler(msg, 0);
    EndOfEntry();
  }
  static void Notify(OObject* o, const Message& msg) {
    Quorl* q = Self(o);
    Notification n;
    q->observers[0]->NotifyHandler(msg, &n);
    q->exchange.OnRegionNotify(n, *q->observers[0], &q->regionsChanged);
    EndOfEntry();
  }
  static void Timer(OObject* o, const Message&) {
    Quorl* q = Self(o);
    StreamPrintLiteral(ownStream, "QR:got timer msg\n");
    // Cleared here too because ResumeOutput returns early without a host. Left set with no timer
    // on its way, the flag would make ArmTimer turn down every wait due later than timerDue.
    q->timerPending = false;
    q->ResumeOutput();
    EndOfContinuation(0, 0);
  }
  static void ListenDone(OObject* o, const Message& msg) {
    Self(o)->connections.ListenCont(msg.ip);
    EndOfContinuation(0, 0);
  }
  static void SendDone(OObject* o, const Message& msg) {
    Self(o)->connections.SendCont(msg.ip);
    EndOfContinuation(0, 0);
  }
  static void ReceiveDone(OObject* o, const Message& msg) {
    Self(o)->connections.ReceiveCont(msg.ip);
    EndOfContinuation(0, 0);
  }
  static void CloseDone(OObject* o, const Message& msg) {
    Self(o)->connections.CloseCont(msg.ip);
    EndOfContinuation(0, 0);
  }
};

// Selectors must agree with those OnInit registers: subject k has its connection at 4 + k and its
// ready signal at 7 + k, so subject 2 uses 6 and 9. The rows keep each such pair together, hence
// 4, 7, 5, 8, 6, 9.
const EntryTableRow Quorl::kEntryTable[] = {
    {0, &LifecycleEntries::Init},    {1, &LifecycleEntries::Start},   {2, &LifecycleEntries::Stop},
    {3, &LifecycleEntries::Destroy}, {4, &Entries::Control<0>},       {7, &Entries::RegionReady<0>},
    {5, &Entries::Control<1>},       {8, &Entries::RegionReady<1>},   {6, &Entries::Control<2>},
    {9, &Entries::NetReady},         {10, &Entries::ObserverConnect}, {11, &Entries::Notify},
    {12, &Entries::Timer},           {13, &Entries::ListenDone},      {14, &Entries::SendDone},
    {15, &Entries::ReceiveDone},     {16, &Entries::CloseDone},       {kEndOfEntryTable, nullptr},
};

}  // namespace quorl
