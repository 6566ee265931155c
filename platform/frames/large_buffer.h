// The growable buffers of frame fields. On the virtual machines we run on, a first touch of a
// 4 KiB page costs more than writing its bytes (75 MiB of fresh 4 KiB pages take about 240 ms,
// of 2 MiB pages about 20 ms), and a vector that grows by copying touches every byte again in
// fresh pages. So a large buffer lives in a mapping of its own, aligned for huge pages, and grows
// by moving its pages, never its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quelt::platform::frames {

// The storage under LargeBuffer. Small regions come from malloc. A region of 2 MiB or more is a
// mapping of its own, aligned to 2 MiB and advised for huge pages before it is touched, and it
// grows by moving its pages into a larger such mapping: the bytes are never copied.
namespace region {
// A region of at least `bytes` (capacity stored in *bytes), holding the first `used` bytes of
// `old` (a region of *old_bytes, or null), which it replaces. Throws std::bad_alloc.
void* Grow(void* old, size_t old_bytes, size_t used, size_t* bytes);
void Free(void* region, size_t bytes);
}  // namespace region

// Advises huge pages for the whole pages inside [data, data + bytes) when that is a few
// megabytes or more. Only advice: nothing changes when the system declines.
void AdviseHugePages(const void* data, size_t bytes);

// A contiguous, growable array of trivially copyable values.
template <typename T>
class LargeBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeBuffer() = default;
  LargeBuffer(const LargeBuffer& other) { Append(other.data(), other.size()); }
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  LargeBuffer& operator=(LargeBuffer other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~LargeBuffer() { region::Free(data_, capacity_ * sizeof(T)); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Room for `count` values in all without moving them again.
  void Reserve(size_t count) {
    if (count > capacity_) Reallocate(count);
  }

  void PushBack(T v) {
    if (size_ == capacity_) Grow(1);
    data_[size_++] = v;
  }

  // Appends `count` values from `values`, which must not point into this buffer.
  void Append(const T* values, size_t count) {
    if (count == 0) return;
    if (count > capacity_ - size_) Grow(count);
    std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }

  // Appends `count` uninitialized values and returns where they start.
  T* Extend(size_t count) {
    if (count > capacity_ - size_) Grow(count);
    T* at = data_ + size_;
    size_ += count;
    return at;
  }

  // Grows with `fill` values or drops the values past `count`.
  void Resize(size_t count, T fill = T{}) {
    if (count > size_) {
      const size_t more = count - size_;
      std::fill_n(Extend(more), more, fill);
    } else {
      size_ = count;
    }
  }

  void Clear() { size_ = 0; }

  bool operator==(const LargeBuffer& other) const {
    return size_ == other.size_ &&
           (size_ == 0 || std::memcmp(data_, other.data_, size_ * sizeof(T)) == 0);
  }

 private:
  // Makes room for `more` values after the current ones, at least doubling the capacity.
  void Grow(size_t more) {
    Reallocate(std::max({size_ + more, capacity_ * 2, 64 / sizeof(T) + 1}));
  }

  void Reallocate(size_t count) {
    size_t bytes = count * sizeof(T);
    data_ = static_cast<T*>(region::Grow(data_, capacity_ * sizeof(T), size_ * sizeof(T), &bytes));
    capacity_ = bytes / sizeof(T);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quelt::platform::frames
