#include "platform/frames/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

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
