// The framework's one registry: services by name and every channel made.
//
// A channel's memory is never reused while the process runs: a channel that
// is disconnected, or whose subject or observer is destroyed, or that
// ResetFramework forgets, is retired (its references dropped, moved out of
// the live set) but kept, because subjects, observers and queued messages may
// still point at it. Every operation skips channels that are not live.
#include "platform/framework.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/kernel.h"

namespace quorl {

namespace {

struct Registry {
  std::map<std::string, EntryAddress> services;
  std::set<const Channel*> live;
  std::vector<std::unique_ptr<Channel>> channels;  // live and retired
};

// Never destroyed: a subject or observer destroyed at process exit may still
// look its channels up, and the queued references stay reachable.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

bool IsLive(const Channel* channel) {
  return channel != nullptr && TheRegistry().live.count(channel) != 0;
}

void DropAll(std::vector<RCRegion*>& regions) {
  for (RCRegion* r : regions) r->DropReference();
  regions.clear();
}

void Retire(Channel* channel) {
  if (TheRegistry().live.erase(channel) == 0) return;
  DropAll(channel->queued);
  DropAll(channel->delivered);
  channel->subjectAccepted = false;
  channel->observerAccepted = false;
  channel->observerReady = false;
}

void Prune(std::vector<Channel*>& channels) {
  std::erase_if(channels, [](Channel* c) { return !IsLive(c); });
}

bool Holds(const std::vector<Channel*>& channels, const Channel* channel) {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

void Remove(std::vector<Channel*>& channels, const Channel* channel) {
  std::erase(channels, channel);
}

}  // namespace

RCRegion* Notification::Item(int32_t i) const {
  if (i < 0 || i >= count_) return nullptr;
  RCRegion* r = items_[i];
  return r != nullptr && r->ReferenceCount() >= 1 ? r : nullptr;
}

// ---- subject

OSubject::~OSubject() {
  for (Channel* c : channels_) Retire(c);
}

int32_t OSubject::ControlHandler(const Message& msg, int32_t result) {
  // A disconnection may name a channel already retired (the peer left); its
  // memory is still valid, and only the channel's forgetting is left to do.
  if (msg.kind != MessageKind::kConnect || msg.channel == nullptr) return kStatusFail;
  Channel* c = msg.channel;
  if (msg.code != 1) {
    Remove(channels_, c);
    if (IsLive(c)) {
      c->subjectAccepted = false;
      DropAll(c->queued);
    }
    return kStatusOk;
  }
  if (!IsLive(c)) return kStatusFail;
  if (result != 0) return kStatusOk;  // refused: nothing recorded
  c->readyEntry = readyEntry_;
  c->subjectAccepted = true;
  if (!Holds(channels_, c)) channels_.push_back(c);
  return kStatusOk;
}

int32_t OSubject::ReadyHandler(const Message& msg) {
  Prune(channels_);
  if (msg.kind != MessageKind::kReady || !Holds(channels_, msg.channel)) return kStatusFail;
  Channel* c = msg.channel;
  c->observerReady = msg.code == kReady;
  if (c->observerReady && !c->queued.empty() &&
      static_cast<int32_t>(c->queued.size()) >= c->control.minimum) {
    Deliver(c);
  }
  return kStatusOk;
}

int32_t OSubject::SetData(RCRegion* region) {
  if (region == nullptr) return kStatusFail;
  Prune(channels_);
  for (Channel* c : channels_) {
    // The oldest undelivered item gives way: the observer wants the newest.
    while (!c->queued.empty() && static_cast<int32_t>(c->queued.size()) >= c->control.maximum) {
      c->queued.front()->DropReference();
      c->queued.erase(c->queued.begin());
    }
    region->TakeReference();
    c->queued.push_back(region);
  }
  return kStatusOk;
}

int32_t OSubject::SetData(const void* bytes, size_t size) {
  RCRegion* region = RCRegion::Create(size);
  if (region == nullptr) return kStatusFail;
  std::copy_n(static_cast<const uint8_t*>(bytes), size, region->DataAddress());
  int32_t status = SetData(region);
  region->DropReference();  // the queues hold their own
  return status;
}

int32_t OSubject::NotifyAll() {
  Prune(channels_);
  for (Channel* c : channels_) {
    if (c->observerReady && !c->queued.empty() &&
        static_cast<int32_t>(c->queued.size()) >= c->control.minimum) {
      Deliver(c);
    }
  }
  return channels_.empty() ? kStatusFail : kStatusOk;
}

void OSubject::Deliver(Channel* c) {
  // Appended, not replaced: the observer may not have taken the previous
  // delivery yet if it signalled ready twice.
  c->delivered.insert(c->delivered.end(), c->queued.begin(), c->queued.end());
  c->queued.clear();
  c->observerReady = false;
  Message msg;
  msg.target = c->notifyEntry;
  msg.kind = MessageKind::kNotify;
  msg.sender = c->subjectOid;
  msg.channel = c;
  PostMessage(msg);
}

// ---- observer

OObserver::~OObserver() {
  for (Channel* c : channels_) Retire(c);
}

void OObserver::SetBufferControl(int32_t skip, int32_t minimum, int32_t maximum) {
  // A subject must be able to hold `minimum` items, and deliveries of zero
  // items make no sense.
  control_.skip = std::max(skip, 0);
  control_.maximum = std::max(maximum, 1);
  control_.minimum = std::clamp(minimum, 1, control_.maximum);
  Prune(channels_);
  for (Channel* c : channels_) c->control = control_;
}

int32_t OObserver::ConnectHandler(const Message& msg, int32_t result) {
  if (msg.kind != MessageKind::kConnect || msg.channel == nullptr) return kStatusFail;
  Channel* c = msg.channel;
  if (msg.code != 1) {
    Remove(channels_, c);
    if (IsLive(c)) {
      c->observerAccepted = false;
      c->observerReady = false;
      DropAll(c->delivered);
    }
    return kStatusOk;
  }
  if (!IsLive(c)) return kStatusFail;
  if (result != 0) return kStatusOk;  // refused: nothing recorded
  c->notifyEntry = notifyEntry_;
  c->control = control_;
  c->observerAccepted = true;
  if (!Holds(channels_, c)) channels_.push_back(c);
  return kStatusOk;
}

int32_t OObserver::NotifyHandler(const Message& msg, Notification* notification) {
  notification->items_ = nullptr;
  notification->count_ = 0;
  Prune(channels_);
  if (msg.kind != MessageKind::kNotify || !Holds(channels_, msg.channel)) return kStatusFail;
  notification->items_ = msg.channel->delivered.data();
  notification->count_ = static_cast<int32_t>(msg.channel->delivered.size());
  msg.channel->handed = msg.channel->delivered.size();
  return kStatusOk;
}

int32_t OObserver::SendReadyAll(int32_t code) {
  Prune(channels_);
  int signalled = 0;
  for (Channel* c : channels_) {
    for (size_t k = 0; k < c->handed && k < c->delivered.size(); ++k) {
      c->delivered[k]->DropReference();
    }
    c->delivered.erase(c->delivered.begin(),
                       c->delivered.begin() + std::min(c->handed, c->delivered.size()));
    c->handed = 0;
    // A subject that has not accepted has no ready entry yet; it is not
    // connected.
    if (!c->subjectAccepted) continue;
    Message msg;
    msg.target = c->readyEntry;
    msg.kind = MessageKind::kReady;
    msg.sender = c->observerOid;
    msg.channel = c;
    msg.code = code;
    PostMessage(msg);
    ++signalled;
  }
  return signalled == 0 ? kStatusFail : kStatusOk;
}

// ---- services

int32_t RegisterServiceEntry(EntryAddress entry, const char* name) {
  if (name == nullptr) return kStatusFail;
  TheRegistry().services[name] = entry;
  return kStatusOk;
}

void CleanUpServiceEntriesOf(OID oid) {
  Registry& reg = TheRegistry();
  std::erase_if(reg.services, [oid](const auto& s) { return s.second.oid == oid; });
  for (const auto& owned : reg.channels) {
    Channel* c = owned.get();
    if (!IsLive(c) || (c->subjectOid != oid && c->observerOid != oid)) continue;
    const bool leavingSubject = c->subjectOid == oid;
    Message msg;
    msg.target = leavingSubject ? c->observerConnectEntry : c->subjectConnectEntry;
    msg.kind = MessageKind::kConnect;
    msg.sender = oid;
    msg.channel = c;
    msg.code = 0;
    Retire(c);
    // The peer learns of the leaving; by then the channel is retired and its
    // handler only forgets it.
    if (msg.target.oid != oid) PostMessage(msg);
  }
}

int ConnectServices(const ServiceConnection* table, size_t count) {
  Registry& reg = TheRegistry();
  int made = 0;
  for (size_t i = 0; i < count; ++i) {
    auto s = reg.services.find(table[i].subject != nullptr ? table[i].subject : "");
    auto o = reg.services.find(table[i].observer != nullptr ? table[i].observer : "");
    if (s == reg.services.end() || o == reg.services.end()) continue;
    const EntryAddress subject = s->second;
    const EntryAddress observer = o->second;
    bool connected = std::any_of(reg.live.begin(), reg.live.end(), [&](const Channel* c) {
      return c->subjectConnectEntry == subject && c->observerConnectEntry == observer;
    });
    if (connected) continue;

    auto channel = std::make_unique<Channel>();
    channel->subjectOid = subject.oid;
    channel->observerOid = observer.oid;
    channel->subjectConnectEntry = subject;
    channel->observerConnectEntry = observer;
    Channel* c = channel.get();
    reg.channels.push_back(std::move(channel));
    reg.live.insert(c);
    ++made;

    // The subject first: by the time the observer accepts and signals ready,
    // the subject has named its ready entry.
    Message msg;
    msg.kind = MessageKind::kConnect;
    msg.channel = c;
    msg.code = 1;
    msg.target = subject;
    msg.sender = observer.oid;
    PostMessage(msg);
    msg.target = observer;
    msg.sender = subject.oid;
    PostMessage(msg);
  }
  return made;
}

void ResetFramework() {
  Registry& reg = TheRegistry();
  for (const auto& c : reg.channels) Retire(c.get());
  reg.services.clear();
}

}  // namespace quorl
