#include "platform/object.h"

#include <atomic>

namespace quorl {

namespace {
std::atomic<OID> nextOid{1};
}

OObject::OObject() : oid_(nextOid.fetch_add(1, std::memory_order_relaxed)) {}

EntryFn FindEntry(const EntryTableRow* table, Selector selector) {
  for (const EntryTableRow* row = table; row->selector != kEndOfEntryTable; ++row) {
    if (static_cast<Selector>(row->selector) == selector) return row->entry;
  }
  return nullptr;
}

}  // namespace quorl
