// The object's side of the region exchange.
//
// It publishes the own region (type 7) once, asks once for each of the
// region types 3, 4 and 6 that it does not hold, and hands every region of
// those types that arrives to the multiplexer as a source. A later region of
// a held type replaces the handle's region; the earlier one stays attached
// (its reference is not given back) because the multiplexer still reads its
// streams.
//
// Thread safety: single-threaded (the owner's entries).
#pragma once

#include <vector>

#include "platform/framework.h"
#include "platform/types.h"
#include "shm/region_handle.h"

namespace quorl {

class PacketMux;

class RegionExchange {
 public:
  RegionExchange() = default;
  // Gives back the references of the regions that later ones replaced.
  ~RegionExchange();
  RegionExchange(const RegionExchange&) = delete;
  RegionExchange& operator=(const RegionExchange&) = delete;

  // Publishes `ownRegion` through `registerSubject` if it is pending.
  void AnnounceOwnRegion(OSubject& registerSubject);
  // Sends a request for each of 3, 4, 6 not held and not yet asked for,
  // naming `notifyEntry` as the place of delivery.
  void RequestRegions(OSubject& requestSubject, EntryAddress notifyEntry);
  // Takes the regions of a notification; sets *regionsChanged; signals ready
  // again on `observer`, which gives back the delivery's references.
  void OnRegionNotify(const Notification& notification, PacketMux& mux, OObserver& observer,
                      bool* regionsChanged);

  // The handle for a type code, or nullptr for a code that is not received.
  SMMSharedMemRegion* HandleFor(int32_t type);

  SMMSharedMemRegion ownRegion;
  bool ownRegionPending = false;
  bool requested[10] = {};
  SMMSharedMemRegion region3;
  SMMSharedMemRegion region4;
  SMMSharedMemRegion region6;

 private:
  // Regions replaced in their handle by a later one of the same type. Filling
  // a handle does not give back its earlier reference; the multiplexer still
  // reads those regions' streams, so the references are kept here until the
  // object goes.
  std::vector<RCRegion*> replaced_;
};

}  // namespace quorl
