// Quorl: the one object of the module.
//
// The kernel runs it by selector (kEntryTable). Construction prepares the
// multiplexer, the block framer and the wavelan settings; Init reads the
// stream-output settings and registers the four services; Start lays out the
// own region with its status stream (id 190), publishes it, asks for the
// regions of types 3, 4 and 6 and listens for a host. From then on the
// pump (ProcessBuffer) runs on timer messages, net-ready signals and the
// listen and send completions, moving packets from the multiplexer's sources
// into blocks for connection 0.
//
//   selector  entry                       selector  entry
//   0..3      Init Start Stop Destroy     10        observer connection
//   4, 5, 6   subject 0..2 connection     11        observer notification
//   7, 8      subject 0, 1 ready          12        timer message
//   9         subject 2 ready (net)       13..16    listen/send/receive/close done
//
// Ownership: the object owns its multiplexer, framer, connections, subjects,
// observer and region handles. Received regions belong to the region
// registry (UseRegistry; the object has one of its own otherwise): the
// exchange drains the registry's regions of types 3, 4 and 6 while they are
// registered, and lets each go when its owner removes it.
//
// Thread safety: one thread (the kernel's); entries run one at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/meta_stream.h"
#include "core/profile.h"
#include "mux/packet_mux.h"
#include "net/framer.h"
#include "net/tcp_connection.h"
#include "net/wire_format.h"
#include "platform/framework.h"
#include "platform/object.h"
#include "core/region_exchange.h"
#include "streams/packet_stream.h"
#include "streams/stream_writer.h"

namespace quorl {

constexpr const char* kRegisterRegionService = "Quorl.RegisterRegion.SMMSharedMemRegion.S";
constexpr const char* kRequestRegionService = "Quorl.RequestRegion.RequestInfo.S";
constexpr const char* kNetTransmitService = "Quorl.NetTransmitQRO.CHAR.S";
constexpr const char* kSharedMemRegionInfoService =
    "Quorl.SharedMemRegionInfo.SMMSharedMemRegion.O";

constexpr Selector kTimerSelector = 12;
constexpr Selector kNotifySelector = 11;
constexpr uint32_t kPacketBufferSize = wire::kMaxPacketSize;
constexpr uint32_t kOwnRegionPayload = 152352;
constexpr uint32_t kOwnSetDataStart = 86816;
constexpr int32_t kOwnStreamSize = 32768;
constexpr int32_t kOwnStreamSlots = 256;
constexpr int32_t kOwnStreamId = 190;

class Quorl : public OObject, private ConnectionEvents, private RegionExchange::Listener {
 public:
  Quorl();
  ~Quorl() override;

  int32_t OnInit(const OSystemEvent& event) override;
  int32_t OnStart(const OSystemEvent& event) override;
  int32_t OnStop(const OSystemEvent& event) override;
  int32_t OnDestroy(const OSystemEvent& event) override;

  // The entry table the kernel runs this object by (closed by -1).
  static const EntryTableRow kEntryTable[];

  // The registry whose regions are drained; call before Init. Without it the
  // object keeps a registry of its own. It must outlive the object.
  void UseRegistry(RegionRegistry* registry) { registry_ = registry; }
  RegionRegistry& Registry() { return *registry_; }

  // A producer wrote after being idle: one pump run now while a host is
  // connected.
  void Wake();

  // The pump: one bounded run; resumes only while a host is connected; one
  // timer message unless one is pending that is due no later.
  void ProcessBuffer();
  void ResumeOutput();
  void ArmTimer(uint32_t delayMicros = kPollMicros);
  // The wait after a run: kPollMicros after one that took packets;
  // after an empty one the stream-output setting idle_poll_us, or, where it
  // is 0, kSafetyPollMicros when every drained region's producer wakes the
  // pump (and kPollMicros while one does not).
  uint32_t PollAfter(bool emptyRun) const;
  static constexpr uint32_t kPollMicros = 100;
  static constexpr uint32_t kSafetyPollMicros = 5000;

  // State, visible to tests and the daemon.
  bool changedThisRun = true;
  bool regionsChanged = true;
  bool timerPending = false;
  uint32_t timerDue = 0;  // NowMicros() when the pending timer expires
  std::unique_ptr<OSubject> subjects[3];
  std::unique_ptr<OObserver> observers[1];
  std::unique_ptr<PacketMuxRoundRobin> mux;
  BlockFramer framer;
  TcpConnections connections;
  RegionExchange exchange;
  // What each host is told first and along the way: the catalog of streams,
  // the clock and the loss counts (stream 191).
  MetaStream meta;
  PacketInfo info;
  uint8_t* packetBuffer = nullptr;
  ProfileRecord pumpProfile;
  ProfileRecord packetProfile;
  // The writer of the own stream, which ownStream points to while it exists.
  StreamWriter ownWriter;

 private:
  struct Entries;
  void OnHostConnected() override;
  void OnSendCompleted() override;
  void OnSetJoined(const void*) override { meta.SetJoined(); }
  void OnSetLeaving(const void* set) override { meta.SetLeaving(set); }
  bool PumpHasBuffers();
  bool reportedNoBuffers_ = false;
  std::unique_ptr<RegionRegistry> ownRegistry_ = std::make_unique<RegionRegistry>();
  RegionRegistry* registry_ = ownRegistry_.get();
};

}  // namespace quorl
