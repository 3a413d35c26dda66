// Test helper: what a reader that was handed a region's descriptor can try
// in order to write the region, and whether the kernel lets it. Only tests
// include this header.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quorl::testing {

// Every way found to write through `fd` (a descriptor of the region, as its
// creator holds it) from a read-only descriptor of it, as a reader gets
// one: reopening it O_RDWR through /proc/self/fd, then a writable shared
// mapping, write(2), and mprotect of a read-only shared mapping. Also a
// file mode other than 0600. Empty when the region is written by its
// creator's mapping only.
inline std::string WaysToWriteFromAReadOnlyDescriptor(int fd, size_t size) {
  std::string found;
  struct stat st;
  if (fstat(fd, &st) != 0) return "fstat failed";
  if ((st.st_mode & 07777) != 0600) found += "mode " + std::to_string(st.st_mode & 07777) + "; ";
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return found + "no read-only descriptor";
  // The reader's trick: its descriptor, reopened for writing.
  const std::string reader = "/proc/self/fd/" + std::to_string(ro);
  const int rw = open(reader.c_str(), O_RDWR | O_CLOEXEC);
  for (int target : {ro, rw}) {
    if (target < 0) continue;
    const char* name = target == ro ? "read-only descriptor" : "reopened descriptor";
    void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, target, 0);
    if (w != MAP_FAILED) {
      found += std::string("writable mapping of the ") + name + "; ";
      munmap(w, size);
    }
    const char byte = 0;
    if (pwrite(target, &byte, 1, 0) == 1) found += std::string("pwrite to the ") + name + "; ";
    void* r = mmap(nullptr, size, PROT_READ, MAP_SHARED, target, 0);
    if (r != MAP_FAILED) {
      if (mprotect(r, size, PROT_READ | PROT_WRITE) == 0) {
        found += std::string("mprotect of the ") + name + "'s mapping; ";
      }
      munmap(r, size);
    }
  }
  if (rw >= 0) close(rw);
  close(ro);
  return found;
}

}  // namespace quorl::testing
