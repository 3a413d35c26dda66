// The region collector: the object that other modules of this process
// publish regions to and ask for regions from, over the framework's
// services, on top of the region registry.
//
// A region published to its RegisterRegion observer is filed in the
// registry under the type in its header, for as long as the collector
// lives. A request for type t is answered with the registry's newest region
// of type t at once if there is one, otherwise as soon as one is
// registered; every later registration of a type that was asked for (types
// 0 to 31) is delivered too, from wherever it came (bus, in-process
// producers, this collector). Its answers add nothing to the registry: a
// region reaches its drainers through the registry, never through them.
//
// Ownership: the registry owns the regions; the collector holds none.
// Thread safety: the kernel's thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/framework.h"
#include "platform/object.h"
#include "shm/region_registry.h"

namespace quorl {

constexpr const char* kCollectorRegisterService =
    "RegionCollector.RegisterRegion.SMMSharedMemRegion.O";
constexpr const char* kCollectorRequestService = "RegionCollector.RequestRegion.RequestInfo.O";
constexpr const char* kCollectorInfoService =
    "RegionCollector.SharedMemRegionInfo.SMMSharedMemRegion.S";

class RegionCollector : public OObject, private RegionSink {
 public:
  // `registry` must outlive the collector.
  explicit RegionCollector(RegionRegistry* registry);
  ~RegionCollector() override;

  int32_t OnInit(const OSystemEvent& event) override;
  int32_t OnStart(const OSystemEvent& event) override;
  int32_t OnStop(const OSystemEvent& event) override;
  int32_t OnDestroy(const OSystemEvent& event) override;

  static const EntryTableRow kEntryTable[];

  // Files `region` in the registry under the type in its header, for the
  // collector's life. False (nothing taken) when the registry refuses it.
  bool Register(RCRegion* region);
  // The newest region of `type`, or nullptr. No reference is given.
  RCRegion* Newest(int32_t type) const { return registry_->Newest(type); }

 private:
  struct Entries;
  void OnRegisterNotify(const Message& msg);
  void OnRequestNotify(const Message& msg);
  void Deliver(RCRegion* region);
  // A sink of every wantable type from construction on; only the types asked
  // for are delivered.
  void OnRegionAdded(RCRegion* region, int32_t type) override;
  void OnRegionRemoved(RCRegion*) override {}

  RegionRegistry* registry_;
  RegionOwner owner_;
  std::unique_ptr<OObserver> registerObserver_;
  std::unique_ptr<OObserver> requestObserver_;
  std::unique_ptr<OSubject> infoSubject_;
  uint32_t wanted_ = 0;  // bit t: type t was asked for
};

}  // namespace quorl
