// The requests of a connection that holds regions, or wants one: a stream's
// description (taken only for a stream its own regions hold, at a bounded
// rate) and a region of a type handed out read-only.
#include "bus/bus_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bus/bus_server_replies.h"
#include "bus/protocol.h"
#include "streams/format.h"
#include "streams/stream_set.h"

namespace quorl {

using namespace bus_server;  // the replies shared by the server's files

// Whether `region` holds a stream of id `streamId`. The region is another
// process's memory: the stream count may say anything, so only records that
// lie inside the mapping are looked at.
static bool HoldsStream(const RCRegion* region, int32_t streamId) {
  if (region->Size() < layout::kRegionHeaderSize + layout::kSetRecordsOffset) return false;
  const PacketStreamSet* set = PacketStreamSet::At(region->DataAddress() + layout::kRegionHeaderSize);
  const int n = set->NumStreams();
  for (int i = 0; i < n && i < layout::kMaxStreams; ++i) {
    if (layout::kRegionHeaderSize + layout::RecordOffset(i) + layout::kStreamRecordSize >
        region->Size()) {
      break;
    }
    const PacketStream* stream = set->GetStream(i);
    if (stream != nullptr && stream->Id() == streamId) return true;
  }
  return false;
}

void BusServer::HandleDescribe(int fd, const uint8_t* bytes, size_t size) {
  auto answer = [&](int32_t status, const std::string& text) {
    if (status == bus::kBusOk) {
      ++described_;
    } else {
      ++describeRefused_;
    }
    SendReply(fd, MakeReply(bus::kDescribe, status, text));
  };
  Client& client = clients_[fd];
  bus::Description d;
  if (const char* problem = bus::DecodeDescribe(bytes, size, &d)) {
    return answer(bus::kBusBadMessage, problem);
  }
  if (client.held.empty()) {
    // Before the first registration: kept until it comes (bounded), so
    // that the names are filed with the region and not a moment later.
    if (client.pending.size() < bus::kMaxPendingDescriptions) {
      client.pending.emplace_back(bytes, bytes + size);
      return;
    }
    return answer(bus::kBusNoRegion, "register a region before describing its streams");
  }
  // Those that waited for the registration are bounded apart, and counted
  // here as they are filed.
  const auto now = std::chrono::steady_clock::now();
  if (now - client.describeSecond >= std::chrono::seconds(1)) {
    client.describeSecond = now;
    client.describes = 0;
  }
  if (++client.describes > bus::kMaxDescriptionsPerSecond) {
    return answer(bus::kBusLimit, "more than " + std::to_string(bus::kMaxDescriptionsPerSecond) +
                                      " descriptions in a second on one connection; this one "
                                      "is not taken, describe the stream again later");
  }
  const RCRegion* region = nullptr;
  for (const RCRegion* r : client.held) {
    if (HoldsStream(r, d.streamId)) {
      region = r;
      break;
    }
  }
  if (region == nullptr) {
    return answer(bus::kBusNoRegion, "no region of this connection holds stream " +
                                         std::to_string(d.streamId));
  }
  StreamDescription description;
  description.name = std::string(d.name);
  description.encoding = EncodingFromName(d.encoding);
  description.layout = std::string(d.layout);
  description.units = std::string(d.units);
  DescriptionStatus valid = ValidateDescription(description);
  if (!valid.ok()) {
    return answer(bus::kBusBadDescription,
                  "stream " + std::to_string(d.streamId) + ": " + valid.message);
  }
  std::string why = "the daemon could not keep the description";
  const int32_t status =
      hooks_.describe ? hooks_.describe(region, client.owner, d.streamId, description, &why)
                      : static_cast<int32_t>(bus::kBusOk);
  if (status != bus::kBusOk) return answer(status, why);
  answer(bus::kBusOk, "described");
}

void BusServer::HandleRequest(int fd, int32_t type) {
  RCRegion* region = hooks_.newest ? hooks_.newest(type) : nullptr;
  if (region == nullptr || region->Descriptor() < 0) {
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusNoRegion,
                            "no region of type " + std::to_string(type) + " is registered"));
    return;
  }
  // A second, read-only open of the same file: the reader can map it but
  // never write through it.
  std::string self = "/proc/self/fd/" + std::to_string(region->Descriptor());
  int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat a, b;
  if (ro < 0 || fstat(ro, &a) != 0 || fstat(region->Descriptor(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    std::string why = ro < 0 ? Errno("cannot reopen the region read-only: open")
                             : "cannot reopen the region read-only";
    if (ro >= 0) close(ro);
    SendReply(fd, MakeReply(bus::kRequest, bus::kBusFailed, why));
    return;
  }
  bus::Reply ok = MakeReply(bus::kRequest, bus::kBusOk, "region");
  ok.size = static_cast<uint32_t>(region->Size());
  SendReply(fd, ok, ro);
  close(ro);
}

}  // namespace quorl
