/*
 * Joins shared memory regions of three stream types to a packet mux and keeps each one alive for
 * as long as the mux may read it. Attach registers the exchange as a sink with the registry, after
 * which OnRegionAdded takes a reference and adds the region's stream set, and OnRegionRemoved
 * either lets it go at once or parks it in retiring_ to drain. Every reference taken sits in held_
 * or retiring_ and ends in Let. Admit uses the wireOwner_ table, which adding and removing keep
 * current, to refuse regions whose stream ids would clash.
 */
#include "core/region_exchange.h"

#include <algorithm>

#include "mux/packet_mux.h"
#include "shm/region_types.h"
#include "streams/format.h"
#include "streams/text_output.h"

namespace quorl {

namespace {
// Ties the sink's mask to the three types that HandleFor, RequestRegions and OnRegionRemoved spell
// out; a new type has to go into all of them.
static_assert(RegionExchange::kDrainedTypes ==
              ((1u << kRegionTypeStreams3) | (1u << kRegionTypeStreams4) |
               (1u << kRegionTypeStreams6)));

// The set starts right behind the region header, and this address is the key by which mux,
// listener and Lookup know it.
const void* SetOf(const RCRegion* region) {
  return region->DataAddress() + layout::kRegionHeaderSize;
}
}  // namespace

// The loops find work only where Detach returned early for want of a registry.
RegionExchange::~RegionExchange() {
  Detach();
  for (Retired& r : retiring_) Let(r.region);
  retiring_.clear();
  for (RCRegion* r : held_) Let(r);
  held_.clear();
}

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

// The mux is stored before AddSink because OnRegionAdded ignores regions while mux_ is null. The
// flag behind drainWhile is read again at each removal, so it must outlive the attachment.
void RegionExchange::Attach(RegionRegistry* registry, PacketMux* mux, const bool* drainWhile) {
  Detach();
  registry_ = registry;
  mux_ = mux;
  drainWhile_ = drainWhile;
  owner_ = registry_->NewOwner();
  registry_->AddSink(this, kDrainedTypes);
}

void RegionExchange::Detach() {
  if (registry_ == nullptr) return;
  // Told of its own regions' removal first, then deaf.
  registry_->RemoveOwner(owner_);
  registry_->RemoveSink(this);
  registry_ = nullptr;
  // With the drain flag set, RemoveOwner may just have parked regions here, so they are flushed
  // without waiting; the time is not looked at when all is true.
  ReleaseRetired(0, true);
  for (RCRegion* r : held_) Let(r);
  held_.clear();
  for (const RCRegion*& owner : wireOwner_) owner = nullptr;
  region3.Release();
  region4.Release();
  region6.Release();
}

void RegionExchange::AnnounceOwnRegion(OSubject& registerSubject) {
  if (!ownRegion.IsValid() || !ownRegionPending) return;
  ownRegionPending = false;
  // The type goes in before the region leaves, so every receiver reads 7.
  ownRegion.SetType(kRegionTypeOwn);
  // Filing comes before sending, since OnRegionNotify relies on the registry having handed the
  // region over already.
  if (registry_ != nullptr) {
    (void)registry_->Add(ownRegion.GetRCRegion(), kRegionTypeOwn, owner_);
  }
  registerSubject.SetData(ownRegion.GetRCRegion());
  registerSubject.NotifyAll();
}

void RegionExchange::RequestRegions(OSubject& requestSubject, EntryAddress notifyEntry) {
  for (int32_t t : {kRegionTypeStreams3, kRegionTypeStreams4, kRegionTypeStreams6}) {
    if (HandleFor(t)->IsValid() || requested[t]) continue;
    requested[t] = true;
    uint8_t record[kRequestInfoSize];
    EncodeRequestInfo(RequestInfo{t, notifyEntry}, record);
    requestSubject.SetData(record, sizeof record);
    requestSubject.NotifyAll();
  }
}

void RegionExchange::OnRegionNotify(const Notification& notification, OObserver& observer,
                                    bool* regionsChanged) {
  // Every region a notification can carry was filed in the registry before
  // it was sent, and the registry handed it to this exchange then: the items
  // are not taken again (a retired one, given up while it travelled, least
  // of all). Their references go back with the ready signal.
  (void)notification;
  *regionsChanged = true;
  observer.SendReadyAll(kReady);
}

// Returns true for regions OnRegionAdded would ignore, and fills why only on refusal. Ids 5 and
// 261 both end in byte 5, so a region holding both is refused at the second.
bool RegionExchange::Admit(const RCRegion* region, int32_t type, std::string* why) {
  if (HandleFor(type) == nullptr || mux_ == nullptr ||
      region->Size() < layout::kRegionHeaderSize + layout::kSetHeaderSize) {
    return true;
  }
  scratch_.clear();
  AppendStreamSources(SetOf(region), region->Size() - layout::kRegionHeaderSize, &scratch_);
  for (size_t i = 0; i < scratch_.size(); ++i) {
    const uint8_t wire = scratch_[i].bounds.streamId;
    const std::string id = "stream id " + std::to_string(scratch_[i].stream->Id());
    if (wire == kMetaWireId) {
      *why = id + " ends in byte " + std::to_string(wire) +
             ", the daemon's meta stream's; choose another id";
      return false;
    }
    bool twice = false;
    for (size_t k = 0; k < i; ++k) twice = twice || scratch_[k].bounds.streamId == wire;
    if (twice || wireOwner_[wire] != nullptr) {
      *why = id + ": a host tells streams apart by the id's low byte, and " +
             std::to_string(wire) + " is taken by " +
             (twice ? std::string("another stream of this region")
                    : "a stream of a live region of type " + std::to_string(wireType_[wire])) +
             "; choose another id";
      return false;
    }
  }
  return true;
}

void RegionExchange::OnRegionAdded(RCRegion* region, int32_t type) {
  SMMSharedMemRegion* target = HandleFor(type);
  if (target == nullptr || mux_ == nullptr ||
      region->Size() < layout::kRegionHeaderSize + layout::kSetHeaderSize) {
    return;
  }
  region->TakeReference();
  held_.push_back(region);
  // The handle names the newest region of its type; the reference of an
  // earlier one is the held_ entry's.
  target->Release();
  target->Attach(region);
  const void* set = SetOf(region);
  const size_t bytes = region->Size() - layout::kRegionHeaderSize;
  mux_->AddStreamSet(set, bytes);
  if (listener_ != nullptr) listener_->OnSetJoined(set);
  scratch_.clear();
  AppendStreamSources(set, bytes, &scratch_);
  for (const StreamSource& source : scratch_) {
    // The first holder keeps the byte, so removing a later region with the same one does not free
    // it.
    if (wireOwner_[source.bounds.streamId] == nullptr) {
      wireOwner_[source.bounds.streamId] = region;
      wireType_[source.bounds.streamId] = type;
    }
  }
}

void RegionExchange::OnRegionRemoved(RCRegion* region) {
  auto it = std::find(held_.begin(), held_.end(), region);
  if (it == held_.end()) return;
  held_.erase(it);
  // The bytes are freed even if the region goes on draining, so a successor with the same ids
  // passes Admit meanwhile.
  for (const RCRegion*& owner : wireOwner_) {
    if (owner == region) owner = nullptr;
  }
  for (SMMSharedMemRegion* h : {&region3, &region4, &region6}) {
    if (h->GetRCRegion() == region) h->Release();
  }
  if (drainWhile_ == nullptr || !*drainWhile_) {
    ReleaseRetired(0, true);
    Let(region);
    return;
  }
  // New entries go to the back, so the front one has waited longest and is let go undrained to
  // make room.
  if (retiring_.size() >= kMaxRetiring) {
    Let(retiring_.front().region);
    retiring_.erase(retiring_.begin());
  }
  Retired retired;
  retired.region = region;
  retired.since = NowMicros();
  RegionRegistry::Known known;
  // Known only points at owner and descriptions, so they are copied for Lookup to serve while the
  // region drains.
  if (registry_ != nullptr && registry_->Lookup(region, &known)) {
    retired.type = known.type;
    if (known.owner != nullptr) {
      retired.hasOwner = true;
      retired.owner = *known.owner;
    }
    if (known.descriptions != nullptr) retired.descriptions = *known.descriptions;
  }
  retiring_.push_back(std::move(retired));
}

int RegionExchange::ReleaseRetired(uint32_t nowMicros, bool all) {
  int released = 0;
  for (size_t i = 0; i < retiring_.size();) {
    // Copied because erase destroys the element before Let needs its region. The index then stays
    // put, as the next entry has moved into its place.
    const Retired r = retiring_[i];
    if (all || nowMicros - r.since >= kRetireMicros || mux_->Drained(SetOf(r.region))) {
      retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
      Let(r.region);
      ++released;
    } else {
      ++i;
    }
  }
  return released;
}

// The reference is dropped last: listener and mux are still given an address inside the region.
// Callers take the region off their own list.
void RegionExchange::Let(RCRegion* region) {
  if (mux_ != nullptr) {
    if (listener_ != nullptr) listener_->OnSetLeaving(SetOf(region));
    mux_->RemoveStreamSet(SetOf(region));
  }
  region->DropReference();
}

bool RegionExchange::Lookup(const void* set, RegionRegistry::Known* known) const {
  for (const RCRegion* r : held_) {
    if (SetOf(r) == set) return registry_ != nullptr && registry_->Lookup(r, known);
  }
  for (const Retired& r : retiring_) {
    if (SetOf(r.region) != set) continue;
    known->type = r.type;
    // These pointers lead into the retiring_ entry and hold only until that list changes.
    known->owner = r.hasOwner ? &r.owner : nullptr;
    known->descriptions = &r.descriptions;
    return true;
  }
  return false;
}

}  // namespace quorl
