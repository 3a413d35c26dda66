/*
 * Hands each object its id, adapts the four life-cycle operations to kernel entries, and resolves
 * a selector by scanning an entry table.
 */
#include "platform/object.h"

#include <atomic>

#include "platform/framework.h"
#include "platform/kernel.h"

namespace quorl {

namespace {
std::atomic<OID> nextOid{1};
}

// Relaxed order is enough because ids need only be distinct; they order no other memory.
OObject::OObject() : oid_(nextOid.fetch_add(1, std::memory_order_relaxed)) {}

void LifecycleEntries::Init(OObject* o, const Message&) {
  o->OnInit(OSystemEvent{});
  EndOfEntry();
}
void LifecycleEntries::Start(OObject* o, const Message&) {
  o->OnStart(OSystemEvent{});
  EndOfEntry();
}
void LifecycleEntries::Stop(OObject* o, const Message&) {
  o->OnStop(OSystemEvent{});
  EndOfEntry();
}
void LifecycleEntries::Destroy(OObject* o, const Message&) {
  o->OnDestroy(OSystemEvent{});
  CleanUpServiceEntriesOf(o->oid());
  EndOfEntry();
}

EntryFn FindEntry(const EntryTableRow* table, Selector selector) {
  // The closing row is the only bound on the scan, and the first match wins.
  for (const EntryTableRow* row = table; row->selector != kEndOfEntryTable; ++row) {
    if (static_cast<Selector>(row->selector) == selector) return row->entry;
  }
  return nullptr;
}

}  // namespace quorl
