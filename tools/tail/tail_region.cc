/*
 * Asks the daemon for a region's descriptor over a short-lived bus connection, checks what came
 * back and maps it read-only. After a successful FetchRegion neither the socket nor the descriptor
 * is left open: the mapping alone remains, owned by the MappedRegion, whose destructor unmaps it.
 * The caller's pointer is written on success only.
 */
#include "tools/tail/tail_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus/bus_client.h"
#include "bus/protocol.h"

namespace quorl::tail {

namespace {
constexpr int kReplyTimeoutMs = 2000;
}

MappedRegion::~MappedRegion() { munmap(const_cast<uint8_t*>(base_), size_); }

Status FetchRegion(const std::string& path, int32_t type, std::unique_ptr<MappedRegion>* region) {
  std::string error;
  int sock = bus::Connect(path, &error);
  if (sock < 0) return Status::Unavailable(error);
  bus::Reply reply;
  int fd = -1;
  bool answered =
      bus::Call(sock, bus::Request{bus::kRequest, type}, -1, kReplyTimeoutMs, &reply, &fd, &error);
  close(sock);
  if (!answered) return Status::IoError(error);
  if (reply.status == bus::kBusNoRegion) {
    if (fd >= 0) close(fd);
    return Status::NotFound(reply.text);
  }
  // An OK reply without a descriptor (fd still -1) is refused too, as there is nothing to map.
  if (reply.status != bus::kBusOk || fd < 0) {
    if (fd >= 0) close(fd);
    return Status(Status::Code::kRefused, std::string("the daemon answered: ") + reply.text);
  }
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS gives -1 for a file that does not support seals, so an ordinary file is turned
  // away here.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0) {
    close(fd);
    return Status::InvalidArgument("the region is not a memfd sealed against shrinking");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < bus::kMinRegionSize || size > bus::kMaxRegionSize) {
    close(fd);
    return Status::InvalidArgument("the region has " + std::to_string(size) + " bytes");
  }
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Saved before close, which may change errno.
  const int mmapErrno = errno;
  close(fd);  // the mapping keeps the pages
  if (p == MAP_FAILED) return Status::FromErrno("mmap", mmapErrno);
  *region = std::make_unique<MappedRegion>(static_cast<const uint8_t*>(p), size,
                                           static_cast<uint64_t>(st.st_dev),
                                           static_cast<uint64_t>(st.st_ino));
  return Status::Ok();
}

}  // namespace quorl::tail
