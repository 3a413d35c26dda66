// The C API (producer_c_calls.c, compiled as C) against a real bus server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/test_bus.h"
#include "streams/format.h"
#include "streams/packet_stream.h"
#include "streams/stream_set.h"

extern "C" int CApiPublishAndWrite(const char* bus_path);
extern "C" int CApiFailures(const char* missing_bus, char* error, size_t error_size);

namespace quorl {
namespace {

TEST(ProducerCApi, PublishesAndWritesFromC) {
  bustest::TestBus hub;
  hub.StartServer();
  hub.StartLoop();
  ASSERT_EQ(CApiPublishAndWrite(hub.path.c_str()), 0) << "failed at producer_c_calls.c line";
  // The description went right after the registration, before the producer
  // went away.
  for (int i = 0; i < 300 && hub.Descriptions().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hub.Descriptions().size(), 1u);
  EXPECT_EQ(hub.Descriptions()[0].streamId, 77);
  EXPECT_EQ(hub.Descriptions()[0].description.layout, "u32 n; u8 y");
  // The producer is gone (its region with it, or about to go); what it wrote
  // is read through the mapping the test's bus keeps.
  ASSERT_EQ(hub.Ever(3).size(), 1u);
  const RCRegion* region = hub.Ever(3)[0];
  const PacketStream* s =
      PacketStreamSet::At(region->DataAddress() + layout::kRegionHeaderSize)->GetStream(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Id(), 77);
  StreamBounds bounds;
  ASSERT_TRUE(s->SnapshotBounds(layout::RecordOffset(0), region->Size() - layout::kRegionHeaderSize,
                                &bounds));
  const char* expected[] = {"c-bytes", "now", "x=12", "v!"};
  ASSERT_EQ(s->Newest(), 4);
  for (int32_t seq = 1; seq <= 4; ++seq) {
    uint8_t buffer[64];
    PacketInfo info;
    info.data = buffer;
    ASSERT_TRUE(s->Read(seq, info, sizeof buffer, bounds));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), info.size), expected[seq - 1]);
    if (seq == 1) {
      EXPECT_EQ(info.timestamp, 99u);
    }
  }
}

TEST(ProducerCApi, FailuresAreReportedInTheCallersBuffer) {
  bustest::TestBus hub;  // its directory, with no daemon in it
  char error[200] = {};
  EXPECT_EQ(CApiFailures(hub.path.c_str(), error, sizeof error), 0) << error;
}

}  // namespace
}  // namespace quorl
