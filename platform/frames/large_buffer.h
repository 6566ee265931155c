// Growth of the large buffers of frames and their encodings. Filling a hundred megabytes of 4 KiB
// pages takes tens of thousands of page faults, which cost more than writing the bytes; so a
// buffer past a few megabytes asks the kernel for transparent huge pages (where the system
// allows them on request), and buffers grow geometrically so that each byte moves a bounded
// number of times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quelt::platform::frames {

// Advises huge pages for the whole pages inside [data, data + bytes) when that is a few
// megabytes or more. Only advice: nothing changes when the system declines.
void AdviseHugePages(const void* data, size_t bytes);

// Makes room for `more` elements after the current ones, growing to at least twice the capacity.
template <typename T>
void GrowFor(std::vector<T>& buffer, size_t more) {
  const size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  buffer.reserve(std::max({need, buffer.capacity() * 2, size_t{64}}));
  AdviseHugePages(buffer.data(), buffer.capacity() * sizeof(T));
}

}  // namespace quelt::platform::frames
