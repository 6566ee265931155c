#include "platform/frames/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quelt::platform::frames::region {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

bool IsMapping(size_t bytes) { return bytes >= kHugePage; }

// A fresh mapping of `bytes` (a multiple of 2 MiB) at a 2 MiB boundary, so that the kernel can
// back all of it with huge pages.
void* MapAligned(size_t bytes) {
  void* raw =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const size_t tail = start + kHugePage - aligned; tail > 0) {
    munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  }
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* Grow(void* old, size_t old_bytes, size_t used, size_t* bytes) {
  if (!IsMapping(*bytes)) {
    void* grown = std::realloc(old, *bytes);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
  }
  *bytes = (*bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* grown = MapAligned(*bytes);
  if (old == nullptr) return grown;
  if (!IsMapping(old_bytes)) {
    if (used > 0) std::memcpy(grown, old, used);
    std::free(old);
    return grown;
  }
  // Moves the old pages over the start of the new mapping, which unmaps the old range.
  if (mremap(old, old_bytes, old_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
    std::memcpy(grown, old, used);
    munmap(old, old_bytes);
  }
  return grown;
}

void Free(void* region, size_t bytes) {
  if (region == nullptr) return;
  if (IsMapping(bytes)) {
    munmap(region, bytes);
  } else {
    std::free(region);
  }
}

}  // namespace quelt::platform::frames::region

namespace quelt::platform::frames {

void AdviseHugePages(const void* data, size_t bytes) {
  constexpr size_t kThreshold = size_t{4} << 20;
  constexpr uintptr_t kPage = 4096;
  if (bytes < kThreshold) return;
  const auto start = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end <= start) return;
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace quelt::platform::frames
