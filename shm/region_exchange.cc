#include "shm/region_exchange.h"

#include "mux/packet_mux.h"
#include "shm/region_types.h"
#include "streams/format.h"

namespace quorl {

RegionExchange::~RegionExchange() {
  for (RCRegion* r : replaced_) r->DropReference();
}

// A null result also serves the other methods as the test for a type that is not drained here.
SMMSharedMemRegion* RegionExchange::HandleFor(int32_t type) {
  switch (type) {
    case kRegionTypeStreams3:
      return &region3;
    case kRegionTypeStreams4:
      return &region4;
    case kRegionTypeStreams6:
      return &region6;
    default:
      return nullptr;
  }
}

void RegionExchange::AnnounceOwnRegion(OSubject& registerSubject) {
  if (!ownRegion.IsValid() || !ownRegionPending) return;
  ownRegionPending = false;
  // The type goes in before the region leaves, so every receiver reads 7.
  ownRegion.SetType(kRegionTypeOwn);
  registerSubject.SetData(ownRegion.GetRCRegion());
  registerSubject.NotifyAll();
}

void RegionExchange::RequestRegions(OSubject& requestSubject, EntryAddress notifyEntry) {
  for (int32_t t : {kRegionTypeStreams3, kRegionTypeStreams4, kRegionTypeStreams6}) {
    // Each type is requested at most once while its flag stands, and not at all when a region of
    // it is already attached.
    if (HandleFor(t)->IsValid() || requested[t]) continue;
    requested[t] = true;
    uint8_t record[kRequestInfoSize];
    EncodeRequestInfo(RequestInfo{t, notifyEntry}, record);
    requestSubject.SetData(record, sizeof record);
    requestSubject.NotifyAll();
  }
}

void RegionExchange::OnRegionNotify(const Notification& notification, PacketMux& mux,
                                    OObserver& observer, bool* regionsChanged) {
  *regionsChanged = true;
  for (int32_t i = 0; i < notification.NumItems(); ++i) {
    RCRegion* item = notification.Item(i);
    // An item without a region, or too small to hold its header and a set
    // header, carries nothing to read.
    if (item == nullptr || item->Size() < layout::kRegionHeaderSize + layout::kSetHeaderSize)
      continue;
    SMMSharedMemRegion h;
    h.Attach(item);
    SMMSharedMemRegion* target = HandleFor(h.GetType());
    if (target != nullptr) {
      if (target->IsValid()) replaced_.push_back(target->GetRCRegion());
      *target = h;
      mux.AddStreamSet(target->GetBase(), target->GetSize());
    }
  }
  observer.SendReadyAll(kReady);
}

}  // namespace quorl
