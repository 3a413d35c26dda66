// For tests: an object whose life-cycle operations do nothing and succeed.
#pragma once

#include "platform/object.h"

namespace quorl::testing {

class TestObject : public OObject {
 public:
  int32_t OnInit(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStart(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnStop(const OSystemEvent&) override { return kStatusOk; }
  int32_t OnDestroy(const OSystemEvent&) override { return kStatusOk; }
};

}  // namespace quorl::testing
