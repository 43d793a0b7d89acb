#include "video/encode/record_buffer.h"

#include <array>
#include <bit>
#include <mutex>
#include <new>

namespace pelmar {
namespace {

// Smaller blocks are cheap enough; larger ones are rare.
constexpr int kSmallestClass = 16;  // 64 KiB
constexpr int kLargestClass = 26;   // 64 MiB, room for the largest unit
constexpr std::size_t kBlocksPerClass = 4;
// A burst of key frames of a large display must not leave the process that much bigger.
constexpr std::size_t kMostKeptBytes = 64 << 20;

// Blocks of one class have the same size, so any of them serves any request of that class.
class BlockPool {
 public:
  void* take(int blockClass) {
    {
      const std::scoped_lock lock(mutex_);
      Shelf& shelf = shelves_[blockClass - kSmallestClass];
      if (shelf.count > 0) {
        keptBytes_ -= std::size_t{1} << blockClass;
        return shelf.blocks[--shelf.count];
      }
    }
    return ::operator new(std::size_t{1} << blockClass);
  }

  void give(void* block, int blockClass) {
    const std::size_t bytes = std::size_t{1} << blockClass;
    {
      const std::scoped_lock lock(mutex_);
      Shelf& shelf = shelves_[blockClass - kSmallestClass];
      if (shelf.count < kBlocksPerClass && keptBytes_ + bytes <= kMostKeptBytes) {
        shelf.blocks[shelf.count++] = block;
        keptBytes_ += bytes;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  struct Shelf {
    std::array<void*, kBlocksPerClass> blocks{};
    std::size_t count = 0;
  };

  std::mutex mutex_;
  std::array<Shelf, kLargestClass - kSmallestClass + 1> shelves_;
  std::size_t keptBytes_ = 0;
};

// Never destroyed: units may still be freed while the process ends.
BlockPool& pool() {
  static BlockPool* const instance = new BlockPool;
  return *instance;
}

// 0 for a block that the pool does not keep.
int class_of(std::size_t bytes) {
  if (bytes < std::size_t{1} << kSmallestClass || bytes > std::size_t{1} << kLargestClass) return 0;
  return std::bit_width(bytes - 1);
}

}  // namespace

void* take_record_block(std::size_t bytes) {
  const int blockClass = class_of(bytes);
  return blockClass ? pool().take(blockClass) : ::operator new(bytes);
}

void give_record_block(void* block, std::size_t bytes) {
  const int blockClass = class_of(bytes);
  if (blockClass) return pool().give(block, blockClass);
  ::operator delete(block);
}

}  // namespace pelmar
