// A demo producer's region: written by the demo producer's mapping only.
#include "tools/quorl/demo_producer.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_kernel.h"
#include "tests/support/region_attack.h"

namespace quorl {
namespace {

TEST(DemoProducer, ItsRegionCannotBeMadeWritableByAReader) {
  testing::FakeKernel kernel;
  DemoProducer demo(4, {{20, 128, 200, 65536}});
  OSystemEvent event{};
  ASSERT_EQ(demo.OnInit(event), kStatusOk);
  ASSERT_EQ(demo.OnStart(event), kStatusOk);
  ASSERT_TRUE(demo.Region().IsValid());
  const RCRegion* region = demo.Region().GetRCRegion();
  EXPECT_EQ(testing::WaysToWriteFromAReadOnlyDescriptor(region->Descriptor(), region->Size()), "");
  EXPECT_EQ(demo.OnStop(event), kStatusOk);
}

}  // namespace
}  // namespace quorl
