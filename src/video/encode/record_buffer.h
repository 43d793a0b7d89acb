#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmar {

// Blocks of encoded video, kept for the next units once they are sent. A fresh block of a unit's
// size costs many times more than filling it, because the heap hands such blocks back to the
// system and each of their pages faults in again. Any thread.
void* take_record_block(std::size_t bytes);
void give_record_block(void* block, std::size_t bytes);

template <typename T>
struct RecordAllocator {
  using value_type = T;

  RecordAllocator() = default;
  template <typename U>
  RecordAllocator(const RecordAllocator<U>&) {}

  T* allocate(std::size_t count) { return static_cast<T*>(take_record_block(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) { give_record_block(block, count * sizeof(T)); }

  template <typename U>
  bool operator==(const RecordAllocator<U>&) const {
    return true;
  }
};

using RecordBytes = std::vector<std::uint8_t, RecordAllocator<std::uint8_t>>;

}  // namespace pelmar
