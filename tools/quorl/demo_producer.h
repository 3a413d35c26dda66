// A demo producer: an object of the daemon that owns a region of one type
// with a few streams, files it in the region registry at Start with its
// streams' descriptions and its owner info (this process, "quorl-demo"),
// and removes it when it goes, and writes synthetic packets on a timer (payloads as
// demo_payload.h describes). It stands in for the robot's producing
// modules, so that one command shows packets at a host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework.h"
#include "platform/object.h"
#include "shm/region_handle.h"
#include "shm/region_registry.h"
#include "streams/stream_description.h"
#include "streams/stream_writer.h"

namespace quorl {

struct DemoStream {
  int32_t id;
  int32_t packetSize;  // binary streams; the text stream's lines vary
  uint32_t hz;         // packets per second
  int32_t dataSize;    // bytes of ring
  int32_t kindFlag = 0;
  // Filed with the region (no name: none).
  StreamDescription description{};
};

class DemoProducer : public OObject {
 public:
  // `registry` (may be null: the region is then filed nowhere) must outlive
  // the producer.
  DemoProducer(int32_t regionType, std::vector<DemoStream> streams,
               RegionRegistry* registry = nullptr);
  ~DemoProducer() override;
  int32_t OnInit(const OSystemEvent& event) override;
  int32_t OnStart(const OSystemEvent& event) override;
  int32_t OnStop(const OSystemEvent& event) override;
  int32_t OnDestroy(const OSystemEvent& event) override;

  static const EntryTableRow kEntryTable[];
  // Called after every tick that wrote packets, so the pump need not poll
  // for them; the region is then filed as one that wakes the pump. Set
  // before Start.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // The service its region is published through.
  const std::string& ServiceName() const { return serviceName_; }
  // Its region (empty before OnStart).
  const SMMSharedMemRegion& Region() const { return region_; }

  // The three producers of the daemon's embedded default (types 3, 4, 6).
  static std::vector<std::unique_ptr<DemoProducer>> MakeDefaultSet(RegionRegistry* registry);

 private:
  struct Entries;
  void OnTimer();
  void Arm();

  int32_t type_;
  std::vector<DemoStream> specs_;
  RegionRegistry* registry_;
  RegionOwner owner_ = 0;
  std::function<void()> wake_;
  std::string serviceName_;
  std::unique_ptr<OSubject> subject_;
  SMMSharedMemRegion region_;
  std::vector<StreamWriter> streams_;
  std::vector<uint32_t> counters_;
  std::vector<uint8_t> scratch_;
  uint32_t lastMicros_ = 0;
  uint64_t elapsed_ = 0;
  bool running_ = false;
};

}  // namespace quorl
