// The region collector: the daemon's object that collects published regions
// by type and answers region requests.
//
// Regions arrive through its RegisterRegion observer (from Quorl and the demo
// producers in this process) or from the bus (Register, for producers in
// other processes). A request for type t is answered with the newest region
// of type t at once if there is one, otherwise as soon as one is registered;
// every later registration of a type that was asked for is delivered too.
//
// It also holds an observer on Quorl's net-transmit service: Wake() sends a
// ready signal there, which runs Quorl's pump at once.
//
// Ownership: every region registered stays referenced for the collector's
// life (a reader may ask for it at any time).
// Thread safety: the kernel's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/framework.h"
#include "platform/object.h"

namespace quorl {

constexpr const char* kCollectorRegisterService =
    "RegionCollector.RegisterRegion.SMMSharedMemRegion.O";
constexpr const char* kCollectorRequestService = "RegionCollector.RequestRegion.RequestInfo.O";
constexpr const char* kCollectorInfoService =
    "RegionCollector.SharedMemRegionInfo.SMMSharedMemRegion.S";
constexpr const char* kCollectorNetService = "RegionCollector.NetTransmitQRO.CHAR.O";

class RegionCollector : public OObject {
 public:
  RegionCollector() = default;
  ~RegionCollector() override;

  int32_t OnInit(const OSystemEvent& event) override;
  int32_t OnStart(const OSystemEvent& event) override;
  int32_t OnStop(const OSystemEvent& event) override;
  int32_t OnDestroy(const OSystemEvent& event) override;

  static const EntryTableRow kEntryTable[];

  // Takes a reference on `region` and files it under the type in its header.
  // False (nothing taken) when the region is too small to have a header.
  bool Register(RCRegion* region);
  // The same, filed under `type` whatever the header says by now (the bus
  // has checked the header; its producer may change it later).
  bool Register(RCRegion* region, int32_t type);
  // The newest region of `type`, or nullptr. No reference is given.
  RCRegion* Newest(int32_t type) const;
  // Runs Quorl's pump soon (a ready signal on its net-transmit service).
  void Wake();

  size_t RegionCount() const;
  uint64_t WakeCount() const { return wakes_; }

 private:
  struct Entries;
  void OnRegisterNotify(const Message& msg);
  void OnRequestNotify(const Message& msg);
  void Deliver(RCRegion* region);

  std::unique_ptr<OObserver> registerObserver_;
  std::unique_ptr<OObserver> requestObserver_;
  std::unique_ptr<OObserver> netObserver_;
  std::unique_ptr<OSubject> infoSubject_;
  std::map<int32_t, std::vector<RCRegion*>> regions_;  // oldest first
  bool wanted_[256] = {};                              // types asked for, 0..255
  uint64_t wakes_ = 0;
};

}  // namespace quorl
