// The region registry: the one owner of every region that reaches the
// daemon from a producer, in this process or another.
//
// Whoever brings a region adds it under an owner token (a bus connection, an
// in-process producer, the region exchange) and removes it by that token when
// the owner goes: a producer's exit, crash or hang-up ends its regions. The
// registry hands the regions of the types a sink drains to that sink
// (OnRegionAdded) and takes them back (OnRegionRemoved) before it drops its
// own reference; a sink keeps a region only through references of its own
// and lets go of every use of it when told.
//
// Limits bound what is registered at once (count, bytes of each region,
// bytes in all), never over a lifetime: a removed region's bytes and
// descriptor are given back at once, or when the last sink lets it go.
//
//   bus connection ─┐                      ┌─▶ Quorl (types 3, 4, 6 → mux)
//   demo producer  ─┼─ Add / RemoveOwner ──┤
//   region exchange ┘                      └─▶ collector (answers requests)
//
// A removed region is marked retired (RCRegion::Retire), so that a copy of
// it still travelling in a notification is not taken in again.
//
// Thread safety: the kernel's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/region.h"
#include "streams/stream_description.h"

namespace quorl {

// Who added a region; 0 is no owner.
using RegionOwner = uint64_t;

struct RegionLimits {
  static constexpr uint64_t kMiB = uint64_t{1} << 20;
  uint64_t totalBytes = 1024 * kMiB;   // all regions registered at once
  uint64_t regionBytes = 1024 * kMiB;  // any one region
  int maxRegions = 256;                // regions registered at once
};

enum class RegionAdd {
  kAdded,
  kKnown,       // already registered: nothing changed
  kInvalid,     // null, retired, or smaller than its region header
  kTooLarge,    // above RegionLimits::regionBytes
  kOverBudget,  // would take the total above RegionLimits::totalBytes
  kTooMany,     // RegionLimits::maxRegions reached
  kRefused,     // a sink of its type would not take it (RegionSink::Admit)
};

class RegionSink {
 public:
  virtual ~RegionSink() = default;
  // Whether `region` of `type` may be registered; false with *why (never
  // null) saying why. Asked before anything is taken.
  virtual bool Admit(const RCRegion* region, int32_t type, std::string* why) {
    (void)region;
    (void)type;
    (void)why;
    return true;
  }
  // `region` of `type` is registered; take a reference to keep it.
  virtual void OnRegionAdded(RCRegion* region, int32_t type) = 0;
  // `region` goes: stop every use of it and give back its references (now,
  // or once what is left in it has been drained).
  virtual void OnRegionRemoved(RCRegion* region) = 0;
};

class RegionRegistry {
 public:
  RegionRegistry() = default;
  // Gives back every reference; sinks are not told (they must be gone).
  ~RegionRegistry();
  RegionRegistry(const RegionRegistry&) = delete;
  RegionRegistry& operator=(const RegionRegistry&) = delete;

  void SetLimits(const RegionLimits& limits) { limits_ = limits; }
  const RegionLimits& Limits() const { return limits_; }

  // A token no one else holds.
  RegionOwner NewOwner() { return ++lastOwner_; }

  // Registers `region` under `type` for `owner`, taking one reference, and
  // hands it to the sinks of `type`. Anything but kAdded takes nothing;
  // *why (may be null) then says why in a line a producer can act on.
  [[nodiscard]] RegionAdd Add(RCRegion* region, int32_t type, RegionOwner owner,
                              std::string* why = nullptr);
  // Whether the regions of `owner` wake the pump after being idle (a bus
  // producer with wake-ups on, an in-process producer that calls Wake).
  // Owners are taken not to until they say so.
  void SetWakes(RegionOwner owner, bool wakes);
  // True when every region of a type in `typeMask` has an owner that wakes:
  // then an empty run of the pump needs no short poll.
  bool AllWake(uint32_t typeMask) const;

  // Who an owner is, for the host's catalog: a producer's pid and program
  // name (0 and "" when unknown). Kept until RemoveOwner.
  struct OwnerInfo {
    int64_t pid = 0;
    std::string program;
  };
  void SetOwnerInfo(RegionOwner owner, OwnerInfo info);
  // What a registered region's producer says about its stream `streamId`
  // (checked by the caller). Replaces an earlier one; false when the region
  // is not registered.
  bool Describe(const RCRegion* region, int32_t streamId, StreamDescription description);

  // What is known of a registered region: nullptr when it is not.
  struct Known {
    int32_t type = 0;
    const OwnerInfo* owner = nullptr;  // nullptr: nothing said
    // The description of stream `streamId`, or nullptr.
    const StreamDescription* DescriptionOf(int32_t streamId) const;
    const std::vector<std::pair<int32_t, StreamDescription>>* descriptions = nullptr;
  };
  bool Lookup(const RCRegion* region, Known* known) const;
  // Removes every region of `owner`: the sinks are told (while Lookup still
  // finds the region and its owner's info), the references dropped, the
  // regions retired. Returns how many went.
  int RemoveOwner(RegionOwner owner);

  // The newest live region of `type`, or nullptr. No reference is given.
  RCRegion* Newest(int32_t type) const;
  bool Holds(const RCRegion* region) const;

  // `sink` drains the types whose bit is set in `typeMask` (bit t for type
  // t, 0 to 31). It is handed every region of those types held now, oldest
  // first, and every later one.
  void AddSink(RegionSink* sink, uint32_t typeMask);
  // `sink` hears nothing more; it keeps the references it took.
  void RemoveSink(RegionSink* sink);

  size_t Count() const { return entries_.size(); }
  uint64_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    RCRegion* region;
    int32_t type;
    RegionOwner owner;
    std::vector<std::pair<int32_t, StreamDescription>> descriptions;  // by stream id
  };
  bool OwnerWakes(RegionOwner owner) const;
  struct Sink {
    RegionSink* sink;
    uint32_t typeMask;
  };
  static bool Drains(const Sink& s, int32_t type) {
    return type >= 0 && type < 32 && (s.typeMask & (uint32_t{1} << type)) != 0;
  }

  RegionLimits limits_;
  std::vector<Entry> entries_;  // oldest first
  std::vector<Sink> sinks_;
  std::vector<RegionOwner> wakers_;  // owners whose regions wake the pump
  // AllWake's last answer and the mask it was for; asked after every empty
  // run of the pump, it is worked out again only after a change.
  mutable bool allWakeKnown_ = false;
  mutable uint32_t allWakeMask_ = 0;
  mutable bool allWake_ = true;
  std::map<RegionOwner, OwnerInfo> owners_;
  uint64_t bytes_ = 0;
  RegionOwner lastOwner_ = 0;
};

}  // namespace quorl
