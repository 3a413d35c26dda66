/*
 * Keeps the table of registered regions, with one reference held per entry, and passes each region
 * to the sinks whose type mask covers it. Add runs its checks first, then records the entry, and
 * only then tells the sinks. RemoveOwner goes the other way: it retires the region, tells the
 * sinks, and then erases the entry and drops the reference. Sink callbacks may call back into the
 * registry, so the loops around them go by index. Changes to entries or wakers clear the cached
 * answer that AllWake gives.
 */
#include "shm/region_registry.h"

#include <algorithm>

#include "streams/format.h"

namespace quorl {

namespace {
std::string MiB(uint64_t bytes) {
  // Rounds up, so one byte reads as 1 MiB and 1048577 bytes as 2 MiB.
  return std::to_string((bytes + RegionLimits::kMiB - 1) / RegionLimits::kMiB) + " MiB";
}
}  // namespace

RegionRegistry::~RegionRegistry() {
  for (Entry& e : entries_) {
    e.region->Retire();
    e.region->DropReference();
  }
}

RegionAdd RegionRegistry::Add(RCRegion* region, int32_t type, RegionOwner owner,
                              std::string* why) {
  std::string ignored;
  // Gives the sinks a string to write to even when the caller passed no `why`.
  std::string& reason = why != nullptr ? *why : ignored;
  if (region == nullptr || region->Retired() || region->Size() < layout::kRegionHeaderSize) {
    reason = "not a region";
    return RegionAdd::kInvalid;
  }
  // Comes before the limits, so that a region added again is not counted twice; its first type and
  // owner stand.
  if (Holds(region)) return RegionAdd::kKnown;
  const uint64_t size = region->Size();
  if (size > limits_.regionBytes) {
    reason = "the region has " + MiB(size) + ", more than the " + MiB(limits_.regionBytes) +
             " the daemon maps for one region";
    return RegionAdd::kTooLarge;
  }
  // Subtracting from the limit avoids the overflow that bytes_ + size could have. With 1000 of
  // 1024 MiB in use, 24 MiB still fits and 25 does not. The min covers a limit lowered by
  // SetLimits below what is already held: the room left is then 0 rather than a huge wrapped
  // number.
  if (size > limits_.totalBytes - std::min(bytes_, limits_.totalBytes)) {
    reason = "the daemon maps " + MiB(bytes_) + " for producers already; this region's " +
             MiB(size) + " would pass its limit of " + MiB(limits_.totalBytes);
    return RegionAdd::kOverBudget;
  }
  if (static_cast<int>(entries_.size()) >= limits_.maxRegions) {
    reason = "too many regions registered at once (" + std::to_string(limits_.maxRegions) + ")";
    return RegionAdd::kTooMany;
  }
  // Every sink concerned is asked before the registry changes anything, so a refusal leaves
  // nothing to undo here.
  for (const Sink& s : sinks_) {
    if (Drains(s, type) && !s.sink->Admit(region, type, &reason)) return RegionAdd::kRefused;
  }
  region->TakeReference();
  entries_.push_back(Entry{region, type, owner, {}});
  allWakeKnown_ = false;
  bytes_ += size;
  // A sink may add or remove sinks while it is told; go by index.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (Drains(sinks_[i], type)) sinks_[i].sink->OnRegionAdded(region, type);
  }
  return RegionAdd::kAdded;
}

void RegionRegistry::SetWakes(RegionOwner owner, bool wakes) {
  allWakeKnown_ = false;
  // Erasing first keeps an owner in the list at most once, however often it is set.
  wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), owner), wakers_.end());
  if (wakes && owner != 0) wakers_.push_back(owner);
}

bool RegionRegistry::OwnerWakes(RegionOwner owner) const {
  return std::find(wakers_.begin(), wakers_.end(), owner) != wakers_.end();
}

bool RegionRegistry::AllWake(uint32_t typeMask) const {
  // The cache holds the answer for one mask; asking with another works it out afresh.
  if (allWakeKnown_ && allWakeMask_ == typeMask) return allWake_;
  allWake_ = true;
  for (const Entry& e : entries_) {
    // The range test must precede the shift, which is undefined for negative counts or counts of
    // 32 and up. Type 4 tests bit 0x10.
    const bool drained = e.type >= 0 && e.type < 32 && (typeMask & (uint32_t{1} << e.type)) != 0;
    if (drained && !OwnerWakes(e.owner)) {
      allWake_ = false;
      break;
    }
  }
  allWakeKnown_ = true;
  allWakeMask_ = typeMask;
  return allWake_;
}

int RegionRegistry::RemoveOwner(RegionOwner owner) {
  if (owner == 0) return 0;
  SetWakes(owner, false);
  int removed = 0;
  for (size_t i = 0; i < entries_.size();) {
    if (entries_[i].owner != owner) {
      ++i;
      continue;
    }
    RCRegion* const region = entries_[i].region;
    const int32_t type = entries_[i].type;
    region->Retire();
    // The sinks are told while the entry (and its owner's info) can still be
    // looked up: one that keeps draining the region keeps what was said of
    // its streams, for the host to name the packets still to come.
    for (size_t k = 0; k < sinks_.size(); ++k) {
      if (Drains(sinks_[k], type)) sinks_[k].sink->OnRegionRemoved(region);
    }
    // Searched for again because a sink's callback may have shifted the entries. After the erase,
    // `i` names the entry that followed, so it is not advanced.
    const auto at = std::find_if(entries_.begin(), entries_.end(),
                                 [region](const Entry& e) { return e.region == region; });
    if (at != entries_.end()) {
      i = static_cast<size_t>(at - entries_.begin());
      entries_.erase(at);
    }
    allWakeKnown_ = false;
    // The size is read while the registry's reference is still held.
    bytes_ -= region->Size();
    region->DropReference();
    ++removed;
  }
  owners_.erase(owner);
  return removed;
}

void RegionRegistry::SetOwnerInfo(RegionOwner owner, OwnerInfo info) {
  if (owner != 0) owners_[owner] = std::move(info);
}

bool RegionRegistry::Describe(const RCRegion* region, int32_t streamId,
                              StreamDescription description) {
  for (Entry& e : entries_) {
    if (e.region != region) continue;
    for (auto& [id, d] : e.descriptions) {
      if (id == streamId) {
        d = std::move(description);
        return true;
      }
    }
    // Appending may move the descriptions, so pointers from an earlier DescriptionOf must not be
    // used after this.
    e.descriptions.emplace_back(streamId, std::move(description));
    return true;
  }
  return false;
}

const StreamDescription* RegionRegistry::Known::DescriptionOf(int32_t streamId) const {
  if (descriptions == nullptr) return nullptr;
  for (const auto& [id, d] : *descriptions) {
    if (id == streamId) return &d;
  }
  return nullptr;
}

// Fills `known` with pointers into the registry's own tables, good only until those change; on
// false it is left untouched.
bool RegionRegistry::Lookup(const RCRegion* region, Known* known) const {
  for (const Entry& e : entries_) {
    if (e.region != region) continue;
    known->type = e.type;
    auto it = owners_.find(e.owner);
    known->owner = it == owners_.end() ? nullptr : &it->second;
    known->descriptions = &e.descriptions;
    return true;
  }
  return false;
}

RCRegion* RegionRegistry::Newest(int32_t type) const {
  // Entries are appended as they come, so the first match from the back is the newest.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->type == type) return it->region;
  }
  return nullptr;
}

bool RegionRegistry::Holds(const RCRegion* region) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [region](const Entry& e) { return e.region == region; });
}

void RegionRegistry::AddSink(RegionSink* sink, uint32_t typeMask) {
  // Adding a sink again replaces its mask, and it is handed the held regions once more.
  RemoveSink(sink);
  sinks_.push_back(Sink{sink, typeMask});
  // A copy, since a callback that changes sinks_ could leave a reference dangling.
  const Sink s = sinks_.back();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (Drains(s, entries_[i].type)) sink->OnRegionAdded(entries_[i].region, entries_[i].type);
  }
}

void RegionRegistry::RemoveSink(RegionSink* sink) {
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(),
                              [sink](const Sink& s) { return s.sink == sink; }),
               sinks_.end());
}

}  // namespace quorl
