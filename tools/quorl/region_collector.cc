/*
 * Files shared-memory regions in lists by type and sends them out over the info subject, all
 * driven by messages that the entry table routes to small static handlers. A registration and a
 * request meet in two members, `regions_` and `wanted_`: whichever of the two comes second calls
 * Deliver. OnInit has to run first, since it creates the observers and the subject that every
 * other step uses. References taken while filing are given back only in the destructor, so
 * stopping loses no region.
 */
#include "tools/quorl/region_collector.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "shm/region_types.h"
#include "streams/format.h"

namespace quorl {

namespace {
// The type is the first four bytes of the region. The caller must have checked the size first, as
// nothing here does.
int32_t RegionType(const RCRegion* r) {
  int32_t t;
  std::memcpy(&t, r->DataAddress(), sizeof t);
  return t;
}
// Guards the index into `wanted_`. A region of type 256 is still filed and Newest finds it, but a
// request for it is ignored.
bool Wantable(int32_t t) { return t >= 0 && t < 256; }
}  // namespace

// Gives back one reference per list entry, which matches Register: a region registered twice is
// listed twice and dropped twice.
RegionCollector::~RegionCollector() {
  for (auto& [type, list] : regions_) {
    for (RCRegion* r : list) r->DropReference();
  }
}

// The numbers here must agree with kEntryTable. Each observer has a pair of them: for
// registration, 4 takes connections and 5 takes notifications.
int32_t RegionCollector::OnInit(const OSystemEvent&) {
  registerObserver_ = std::make_unique<OObserver>();
  requestObserver_ = std::make_unique<OObserver>();
  netObserver_ = std::make_unique<OObserver>();
  infoSubject_ = std::make_unique<OSubject>();
  registerObserver_->SetNotify(EntryAddress{oid(), 5});
  registerObserver_->SetBufferControl(0, 1, 16);
  requestObserver_->SetNotify(EntryAddress{oid(), 7});
  requestObserver_->SetBufferControl(0, 1, 16);
  netObserver_->SetNotify(EntryAddress{oid(), 11});
  infoSubject_->SetReadyEntry(EntryAddress{oid(), 9});
  RegisterServiceEntry(EntryAddress{oid(), 4}, kCollectorRegisterService);
  RegisterServiceEntry(EntryAddress{oid(), 6}, kCollectorRequestService);
  RegisterServiceEntry(EntryAddress{oid(), 8}, kCollectorInfoService);
  RegisterServiceEntry(EntryAddress{oid(), 10}, kCollectorNetService);
  return kStatusOk;
}

// The net observer is left out on purpose: a ready signal from it runs the pump, so only Wake
// sends one.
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
  return Register(region, RegionType(region));
}

bool RegionCollector::Register(RCRegion* region, int32_t type) {
  if (region == nullptr || region->Size() < layout::kRegionHeaderSize) return false;
  region->TakeReference();
  regions_[type].push_back(region);
  if (Wantable(type) && wanted_[type]) Deliver(region);
  return true;
}

// Uses find, not the index operator, so a lookup adds no empty list. The pointer is borrowed and
// stays good while the collector lives.
RCRegion* RegionCollector::Newest(int32_t type) const {
  auto it = regions_.find(type);
  return it == regions_.end() || it->second.empty() ? nullptr : it->second.back();
}

size_t RegionCollector::RegionCount() const {
  size_t n = 0;
  for (const auto& [type, list] : regions_) n += list.size();
  return n;
}

void RegionCollector::Wake() {
  ++wakes_;
  netObserver_->SendReadyAll(kReady);
}

// Sent to the subject's observers at large, not to the one that asked, and sent again for every
// repeated request.
void RegionCollector::Deliver(RCRegion* region) {
  infoSubject_->SetData(region);
  infoSubject_->NotifyAll();
}

// Items that Register refuses are passed over. The ready signal goes out even then, so that the
// next notification can come.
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
    if (!Wantable(request.type)) continue;
    // Set before the lookup, so a request that finds nothing is remembered: ask for type 4 with
    // none filed, and the next Register of type 4 delivers it.
    wanted_[request.type] = true;
    if (RCRegion* r = Newest(request.type)) Deliver(r);
  }
  requestObserver_->SendReadyAll(kReady);
}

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
  static void NetConnect(OObject* o, const Message& m) {
    Self(o)->netObserver_->ConnectHandler(m, 0);
    EndOfEntry();
  }
  // The content is dropped; only the ready signals going the other way matter here.
  static void NetNotify(OObject* o, const Message& m) {
    Notification n;
    Self(o)->netObserver_->NotifyHandler(m, &n);
    EndOfEntry();
  }
};

const EntryTableRow RegionCollector::kEntryTable[] = {
    {0, &LifecycleEntries::Init},    {1, &LifecycleEntries::Start},  {2, &LifecycleEntries::Stop},
    {3, &LifecycleEntries::Destroy}, {4, &Entries::RegisterConnect}, {5, &Entries::RegisterNotify},
    {6, &Entries::RequestConnect},   {7, &Entries::RequestNotify},   {8, &Entries::InfoControl},
    {9, &Entries::InfoReady},        {10, &Entries::NetConnect},     {11, &Entries::NetNotify},
    {kEndOfEntryTable, nullptr},
};

}  // namespace quorl
