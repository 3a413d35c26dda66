// The object's side of the region exchange.
//
// It files the own region (type 7) in the region registry and publishes it
// once, and asks once for each of the region types 3, 4 and 6 that it does
// not hold. It is the registry's sink for those types, and that is the one
// way a region reaches the multiplexer: every region the registry hands it,
// from the bus or an in-process producer, becomes a source, and leaves again
// when the registry takes it back. The answers to its requests carry only
// regions the registry handed it already, so they are not taken again. region3, region4 and region6 hold the newest region of their type;
// the exchange holds one reference on every region the multiplexer reads.
//
// A region that its owner gave up is not cut off mid-stream while a host
// is served (*drainWhile true): it stays a source until its streams have
// nothing left, for at most kRetireMicros, and then goes (ReleaseRetired).
// With no host it goes at once.
//
// Thread safety: single-threaded (the owner's entries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mux/stream_source.h"
#include "platform/framework.h"
#include "platform/types.h"
#include "shm/region_handle.h"
#include "shm/region_registry.h"

namespace quorl {

class PacketMux;

// The wire id of the daemon's meta stream: no producer stream may use it.
constexpr uint8_t kMetaWireId = 191;

class RegionExchange : public RegionSink {
 public:
  // The longest a removed region waits to be drained, and the most that wait
  // at once (further removals push the oldest out).
  static constexpr uint32_t kRetireMicros = 1000000;
  static constexpr size_t kMaxRetiring = 16;
  // The types drained (bit t for type t).
  static constexpr uint32_t kDrainedTypes = (1u << 3) | (1u << 4) | (1u << 6);

  RegionExchange() = default;
  // Gives back every reference it holds (Detach first when attached).
  ~RegionExchange() override;
  RegionExchange(const RegionExchange&) = delete;
  RegionExchange& operator=(const RegionExchange&) = delete;

  // Drains the registry's regions of types 3, 4 and 6 into `mux`, and files
  // the own region under a new owner of the registry. `drainWhile` (may be null) says whether a host is served.
  void Attach(RegionRegistry* registry, PacketMux* mux, const bool* drainWhile);
  // Stops draining: removes what this exchange added to the registry, and
  // takes every source out of the multiplexer.
  void Detach();

  // Publishes `ownRegion` through `registerSubject` if it is pending (and
  // files it in the registry, where readers on the bus find it).
  void AnnounceOwnRegion(OSubject& registerSubject);
  // Sends a request for each of 3, 4, 6 not held and not yet asked for,
  // naming `notifyEntry` as the place of delivery.
  void RequestRegions(OSubject& requestSubject, EntryAddress notifyEntry);
  // An answer to a request: sets *regionsChanged and signals ready again on
  // `observer`, which gives back the delivery's references. Its regions
  // came through the registry already and are not taken again.
  void OnRegionNotify(const Notification& notification, OObserver& observer,
                      bool* regionsChanged);

  // Lets go of removed regions whose streams are drained, or that waited
  // kRetireMicros (`nowMicros` on the packets' clock); all of them when
  // `all`. Returns how many went.
  int ReleaseRetired(uint32_t nowMicros, bool all = false);

  // RegionSink. A region is admitted only when the low byte of each of its
  // stream ids (what the host tells streams apart by) is used by no stream of
  // another registered region, by no other stream of the region, and is not
  // the daemon's meta stream's (kMetaWireId). A removed region still being
  // drained holds no id: its producer's successor may take them over.
  bool Admit(const RCRegion* region, int32_t type, std::string* why) override;
  void OnRegionAdded(RCRegion* region, int32_t type) override;
  void OnRegionRemoved(RCRegion* region) override;

  // The handle for a type code, or nullptr for a code that is not received.
  SMMSharedMemRegion* HandleFor(int32_t type);
  // Regions read by the multiplexer, and removed ones still being drained.
  size_t Sources() const { return held_.size(); }
  size_t Retiring() const { return retiring_.size(); }
  RegionRegistry* Registry() const { return registry_; }
  // What the registry knows of the region whose stream set is at `set` (a
  // source's key in the multiplexer): for a held region the
  // registry's entry, for a retiring one what it knew when the region was
  // removed (its producer is gone, the packets still drained are its own
  // and keep their names). False when the set is neither. The pointers in
  // *known live until the region changes hands or goes.
  bool Lookup(const void* set, RegionRegistry::Known* known) const;

  // Told when a set becomes sources of the multiplexer and right before it
  // stops being (its counts are still there).
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnSetJoined(const void* set) = 0;
    virtual void OnSetLeaving(const void* set) = 0;
  };
  void SetListener(Listener* listener) { listener_ = listener; }

  SMMSharedMemRegion ownRegion;
  bool ownRegionPending = false;
  bool requested[10] = {};
  SMMSharedMemRegion region3;
  SMMSharedMemRegion region4;
  SMMSharedMemRegion region6;

 private:
  struct Retired {
    RCRegion* region;
    uint32_t since;
    // What the registry knew of it when it was removed.
    int32_t type = 0;
    bool hasOwner = false;
    RegionRegistry::OwnerInfo owner;
    std::vector<std::pair<int32_t, StreamDescription>> descriptions;
  };
  void Let(RCRegion* region);  // out of the multiplexer, reference given back

  RegionRegistry* registry_ = nullptr;
  PacketMux* mux_ = nullptr;
  const bool* drainWhile_ = nullptr;
  RegionOwner owner_ = 0;
  Listener* listener_ = nullptr;
  std::vector<RCRegion*> held_;  // one reference each; sources of the multiplexer
  std::vector<Retired> retiring_;
  std::vector<StreamSource> scratch_;  // a region's streams while it is admitted
  // The registered region whose stream has each wire id, or nullptr.
  const RCRegion* wireOwner_[256] = {};
  int32_t wireType_[256] = {};
};

}  // namespace quorl
