// Objects and their entries.
//
// An object is run only by the kernel, one entry at a time, each entry to its
// end. The kernel finds an object's entries in the table the object registers
// with it: pairs (selector, entry function), closed by selector -1.
//
// Thread safety: objects are single-threaded; every entry runs on the kernel's
// thread.
#pragma once

#include <cstdint>

#include "platform/message.h"
#include "platform/types.h"

namespace quorl {

class OObject;

using EntryFn = void (*)(OObject* self, const Message& msg);

struct EntryTableRow {
  int32_t selector;
  EntryFn entry;
};

// The row that closes every entry table.
constexpr int32_t kEndOfEntryTable = -1;

class OObject {
 public:
  OObject();  // obtains a fresh OID
  virtual ~OObject() = default;
  OObject(const OObject&) = delete;
  OObject& operator=(const OObject&) = delete;

  virtual int32_t OnInit(const OSystemEvent& event) = 0;
  virtual int32_t OnStart(const OSystemEvent& event) = 0;
  virtual int32_t OnStop(const OSystemEvent& event) = 0;
  virtual int32_t OnDestroy(const OSystemEvent& event) = 0;

  OID oid() const { return oid_; }

 private:
  OID oid_;
};

// Finds the entry for `selector` in a table closed by kEndOfEntryTable;
// nullptr when the table has none.
EntryFn FindEntry(const EntryTableRow* table, Selector selector);

// Entry stubs of the four life-cycle entries, the same for every object:
// each calls the object's operation with an empty event record and ends with
// EndOfEntry; Destroy also removes the object's service entries.
struct LifecycleEntries {
  static void Init(OObject* object, const Message& msg);
  static void Start(OObject* object, const Message& msg);
  static void Stop(OObject* object, const Message& msg);
  static void Destroy(OObject* object, const Message& msg);
};

// Selectors of the four life-cycle entries, the same for every object.
constexpr Selector kSelectorInit = 0;
constexpr Selector kSelectorStart = 1;
constexpr Selector kSelectorStop = 2;
constexpr Selector kSelectorDestroy = 3;

}  // namespace quorl
