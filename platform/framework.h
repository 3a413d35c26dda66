// The subject/observer framework.
//
// Objects offer services by name (RegisterServiceEntry). A connection table
// pairs a subject's service with an observer's service; ConnectServices makes
// a Channel for every pair whose two services are registered and posts a
// kConnect message to both connection entries. From then on:
//
//   subject                         observer
//   SetData(region)  -- queued per channel, each queue entry holds a reference
//   NotifyAll()      -- kNotify to each observer that signalled ready;
//                       the queued references travel with the delivery
//                                   NotifyHandler() fills a Notification
//                                   SendReadyAll(kReady) drops the references
//                                   of what was delivered, then signals
//   ReadyHandler()   <- kReady      (one delivery per ready signal)
//
// A subject holds at most the observer's buffer-control maximum of
// undelivered items per channel, dropping the oldest. When a ready signal
// reaches a subject that has items queued for that observer, they are
// delivered at once, so a publication made before the observer was ready is
// not lost.
//
// Thread safety: everything runs on the kernel's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/message.h"
#include "platform/region.h"
#include "platform/types.h"

namespace quorl {

// What an observer asks of each subject: deliver once at least `minimum`
// items are queued, hold at most `maximum`. `skip` is carried to the subjects
// but not applied: every item set is queued.
struct BufferControl {
  int32_t skip = 0;
  int32_t minimum = 1;
  int32_t maximum = 1;
};

// A subject-observer connection. Owned by the framework; lives as long as the
// process.
struct Channel {
  OID subjectOid = 0;
  OID observerOid = 0;
  EntryAddress subjectConnectEntry;
  EntryAddress observerConnectEntry;
  EntryAddress readyEntry;   // the subject's, set when it accepts
  EntryAddress notifyEntry;  // the observer's, set when it accepts
  BufferControl control;
  bool subjectAccepted = false;
  bool observerAccepted = false;
  bool observerReady = false;       // a ready signal arrived since the last delivery
  std::vector<RCRegion*> queued;     // undelivered; one reference each
  std::vector<RCRegion*> delivered;  // posted to the observer, oldest first
  // How many of `delivered` the observer's NotifyHandler has shown it. Only
  // those are given back by its next ready signal: the rest belong to a
  // notification still on its way, which must find its items.
  size_t handed = 0;
};

class Notification {
 public:
  int32_t NumItems() const { return count_; }
  // Item i, or nullptr when i is out of range or its reference count is
  // below 1.
  RCRegion* Item(int32_t i) const;

 private:
  friend class OObserver;
  RCRegion* const* items_ = nullptr;
  int32_t count_ = 0;
};

class OSubject {
 public:
  OSubject() = default;
  ~OSubject();
  OSubject(const OSubject&) = delete;
  OSubject& operator=(const OSubject&) = delete;

  void SetReadyEntry(EntryAddress entry) { readyEntry_ = entry; }
  // kConnect message: `result` 0 accepts the observer (or its leaving).
  int32_t ControlHandler(const Message& msg, int32_t result);
  // kReady message: records the observer's ready signal and delivers what is
  // queued for it (once at least its minimum is queued).
  int32_t ReadyHandler(const Message& msg);
  // Queues the region for every connected observer (one reference each).
  int32_t SetData(RCRegion* region);
  // Copies the bytes into a new region and queues that.
  int32_t SetData(const void* bytes, size_t size);
  // Delivers what is queued to each observer that signalled ready and has at
  // least its minimum queued. kStatusFail when no observer is connected.
  int32_t NotifyAll();

  size_t NumObservers() const { return channels_.size(); }

 private:
  void Deliver(Channel* channel);
  EntryAddress readyEntry_;
  std::vector<Channel*> channels_;
};

class OObserver {
 public:
  OObserver() = default;
  ~OObserver();
  OObserver(const OObserver&) = delete;
  OObserver& operator=(const OObserver&) = delete;

  void SetNotify(EntryAddress entry) { notifyEntry_ = entry; }
  // Values out of range are brought in: maximum >= 1, 1 <= minimum <= maximum.
  // A change reaches the subjects already connected too.
  void SetBufferControl(int32_t skip, int32_t minimum, int32_t maximum);
  const BufferControl& GetBufferControl() const { return control_; }
  // kConnect message: `result` 0 accepts the subject (or its leaving).
  int32_t ConnectHandler(const Message& msg, int32_t result);
  // kNotify message: fills `notification` with the delivered items. They stay
  // valid until the next SendReadyAll.
  int32_t NotifyHandler(const Message& msg, Notification* notification);
  // Ready (kReady) or not ready (kNotReady) to every connected subject; drops
  // the references of the items delivered so far. kStatusFail when no subject
  // is connected (a subject is connected once it has accepted the channel).
  int32_t SendReadyAll(int32_t code);

  size_t NumSubjects() const { return channels_.size(); }

 private:
  EntryAddress notifyEntry_;
  BufferControl control_;
  std::vector<Channel*> channels_;
};

// Publishes a connection entry under a service name. A second registration of
// the same name replaces the first.
int32_t RegisterServiceEntry(EntryAddress entry, const char* name);
// Removes every service of the object; its channels are disconnected.
void CleanUpServiceEntriesOf(OID oid);

struct ServiceConnection {
  const char* subject;   // e.g. "Quorl.RequestRegion.RequestInfo.S"
  const char* observer;  // e.g. "RegionCollector.RequestRegion.RequestInfo.O"
};

// Connects every listed pair whose services are both registered and not yet
// connected. Returns how many channels it made.
int ConnectServices(const ServiceConnection* table, size_t count);

// Forgets every service and channel (dropping queued references). For tests.
void ResetFramework();

}  // namespace quorl
