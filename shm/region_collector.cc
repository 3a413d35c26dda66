#include "shm/region_collector.h"

#include <atomic>

#include "platform/kernel.h"
#include "shm/region_types.h"
#include "streams/format.h"

namespace quorl {

namespace {
// The header's type word. A region of another process may be written while
// it is read; an atomic load keeps that from being a data race here.
int32_t RegionType(const RCRegion* r) {
  // Reads the first four bytes of the region, so the caller checks the size first, as Register
  // does. The relaxed order promises nothing about the rest of the region's contents.
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(r->DataAddress()))
      .load(std::memory_order_relaxed);
}
// The type is used as a shift count into the 32-bit wanted_, and shifting by a negative number or
// by 32 is undefined.
bool Wantable(int32_t t) { return t >= 0 && t < 32; }
}  // namespace

// A sink of every wantable type at once: what the registry holds now is
// handed over while nothing is wanted yet, and so is not delivered.
RegionCollector::RegionCollector(RegionRegistry* registry)
    : registry_(registry), owner_(registry->NewOwner()) {
  registry_->AddSink(this, ~0u);
}

RegionCollector::~RegionCollector() {
  registry_->RemoveSink(this);
  registry_->RemoveOwner(owner_);
}

int32_t RegionCollector::OnInit(const OSystemEvent&) {
  registerObserver_ = std::make_unique<OObserver>();
  requestObserver_ = std::make_unique<OObserver>();
  infoSubject_ = std::make_unique<OSubject>();
  // The entry numbers here must match the rows of kEntryTable: 5 leads to RegisterNotify, 7 to
  // RequestNotify and 9 to InfoReady.
  registerObserver_->SetNotify(EntryAddress{oid(), 5});
  registerObserver_->SetBufferControl(0, 1, 16);
  requestObserver_->SetNotify(EntryAddress{oid(), 7});
  requestObserver_->SetBufferControl(0, 1, 16);
  infoSubject_->SetReadyEntry(EntryAddress{oid(), 9});
  RegisterServiceEntry(EntryAddress{oid(), 4}, kCollectorRegisterService);
  RegisterServiceEntry(EntryAddress{oid(), 6}, kCollectorRequestService);
  RegisterServiceEntry(EntryAddress{oid(), 8}, kCollectorInfoService);
  return kStatusOk;
}

int32_t RegionCollector::OnStart(const OSystemEvent&) {
  registerObserver_->SendReadyAll(kReady);
  requestObserver_->SendReadyAll(kReady);
  return kStatusOk;
}

int32_t RegionCollector::OnStop(const OSystemEvent&) {
  registerObserver_->SendReadyAll(kNotReady);
  requestObserver_->SendReadyAll(kNotReady);
  return kStatusOk;
}

int32_t RegionCollector::OnDestroy(const OSystemEvent&) { return kStatusOk; }

bool RegionCollector::Register(RCRegion* region) {
  if (region == nullptr || region->Size() < layout::kRegionHeaderSize) return false;
  const RegionAdd result = registry_->Add(region, RegionType(region), owner_);
  // A region the registry knew already counts as a success, so publishing one twice is harmless to
  // the caller.
  return result == RegionAdd::kAdded || result == RegionAdd::kKnown;
}

void RegionCollector::OnRegionAdded(RCRegion* region, int32_t type) {
  if (Wantable(type) && (wanted_ & (1u << type)) != 0) Deliver(region);
}

void RegionCollector::Deliver(RCRegion* region) {
  // Regions can be registered before OnInit has made the subject; they are filed but not sent.
  if (infoSubject_ == nullptr) return;
  infoSubject_->SetData(region);
  infoSubject_->NotifyAll();
}

void RegionCollector::OnRegisterNotify(const Message& msg) {
  Notification n;
  registerObserver_->NotifyHandler(msg, &n);
  for (int32_t i = 0; i < n.NumItems(); ++i) Register(n.Item(i));
  registerObserver_->SendReadyAll(kReady);
}

void RegionCollector::OnRequestNotify(const Message& msg) {
  Notification n;
  requestObserver_->NotifyHandler(msg, &n);
  for (int32_t i = 0; i < n.NumItems(); ++i) {
    RCRegion* item = n.Item(i);
    if (item == nullptr || item->Size() < kRequestInfoSize) continue;
    RequestInfo request = DecodeRequestInfo(item->DataAddress());
    if (RCRegion* r = Newest(request.type)) Deliver(r);
    // Every later region of a type asked for goes out as it is registered.
    if (Wantable(request.type)) wanted_ |= 1u << request.type;
  }
  requestObserver_->SendReadyAll(kReady);
}

// Nested in the collector so that these static functions can reach its private members. Each one
// finishes with EndOfEntry.
struct RegionCollector::Entries {
  static RegionCollector* Self(OObject* o) { return static_cast<RegionCollector*>(o); }
  static void RegisterConnect(OObject* o, const Message& m) {
    Self(o)->registerObserver_->ConnectHandler(m, 0);
    EndOfEntry();
  }
  static void RegisterNotify(OObject* o, const Message& m) {
    Self(o)->OnRegisterNotify(m);
    EndOfEntry();
  }
  static void RequestConnect(OObject* o, const Message& m) {
    Self(o)->requestObserver_->ConnectHandler(m, 0);
    EndOfEntry();
  }
  static void RequestNotify(OObject* o, const Message& m) {
    Self(o)->OnRequestNotify(m);
    EndOfEntry();
  }
  static void InfoControl(OObject* o, const Message& m) {
    Self(o)->infoSubject_->ControlHandler(m, 0);
    EndOfEntry();
  }
  static void InfoReady(OObject* o, const Message& m) {
    Self(o)->infoSubject_->ReadyHandler(m);
    EndOfEntry();
  }
};

const EntryTableRow RegionCollector::kEntryTable[] = {
    {0, &LifecycleEntries::Init},    {1, &LifecycleEntries::Start},  {2, &LifecycleEntries::Stop},
    {3, &LifecycleEntries::Destroy}, {4, &Entries::RegisterConnect}, {5, &Entries::RegisterNotify},
    {6, &Entries::RequestConnect},   {7, &Entries::RequestNotify},   {8, &Entries::InfoControl},
    {9, &Entries::InfoReady},        {kEndOfEntryTable, nullptr},
};

}  // namespace quorl
