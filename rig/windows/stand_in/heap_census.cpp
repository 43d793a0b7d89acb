// A look inside the program's heaps, for finding what grows. Setting "heap-census-seconds",
// read when the program starts: every so many seconds the event "heap-census" lists each heap's
// busy blocks and bytes, each heap's ("each": [blocks, bytes, committed]), and the block sizes that
// hold the most.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

struct SizeCount {
  std::size_t size = 0;
  std::size_t count = 0;
};

// Filled while a heap is locked, when nothing may be allocated.
std::array<SizeCount, 1 << 16> sizes;
std::array<HANDLE, 64> heaps;
std::size_t distinct = 0;
// Blocks, bytes and committed bytes of each heap.
std::array<std::array<std::size_t, 3>, 64> perHeap;
// The large blocks and the first word of each, which in an object is often its method table.
std::array<std::pair<std::size_t, void*>, 32> large;
std::size_t largeCount = 0;

void count_block(std::size_t size) {
  if (distinct >= sizes.size() / 2) return;
  for (std::size_t at = (size * 2654435761u) % sizes.size();; at = (at + 1) % sizes.size()) {
    if (sizes[at].count == 0 || sizes[at].size == size) {
      distinct += sizes[at].count == 0;
      sizes[at].size = size;
      ++sizes[at].count;
      return;
    }
  }
}

void census() {
  sizes.fill({});
  distinct = 0;
  largeCount = 0;
  const DWORD heapCount = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  std::size_t blocks = 0, bytes = 0, committed = 0;
  const DWORD walked = std::min<DWORD>(heapCount, heaps.size());
  for (DWORD index = 0; index < walked; ++index) {
    perHeap[index] = {};
    if (!HeapLock(heaps[index])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[index], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_REGION) {
        committed += entry.Region.dwCommittedSize;
        perHeap[index][2] += entry.Region.dwCommittedSize;
      } else if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        ++blocks;
        bytes += entry.cbData;
        ++perHeap[index][0];
        perHeap[index][1] += entry.cbData;
        count_block(entry.cbData);
        if (entry.cbData >= (4 << 20) && largeCount < large.size()) {
          large[largeCount++] = {entry.cbData, *static_cast<void**>(entry.lpData)};
        }
      }
    }
    HeapUnlock(heaps[index]);
  }
  std::array<SizeCount, 60> top{};
  for (const SizeCount& each : sizes) {
    if (each.count == 0) continue;
    auto smallest = std::min_element(top.begin(), top.end(), [](auto& a, auto& b) {
      return a.size * a.count < b.size * b.count;
    });
    if (each.size * each.count > smallest->size * smallest->count) *smallest = each;
  }
  Json largest = Json::array();
  for (const SizeCount& each : top) {
    if (each.count) largest.push_back({each.size, each.count});
  }
  Json owners = Json::array();
  for (std::size_t index = 0; index < largeCount; ++index) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH]{};
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(large[index].second), &module)) {
      GetModuleFileNameW(module, name, MAX_PATH);
    }
    std::string narrow;
    for (const wchar_t* at = name; *at; ++at) narrow += static_cast<char>(*at < 128 ? *at : '?');
    owners.push_back({large[index].first, narrow});
  }
  Json each = Json::array();
  for (DWORD index = 0; index < walked; ++index) {
    each.push_back({perHeap[index][0], perHeap[index][1], perHeap[index][2]});
  }
  report("heap-census", {{"large", owners},
                         {"each", each},
                         {"pid", GetCurrentProcessId()},
                         {"heaps", heapCount},
                         {"blocks", blocks},
                         {"bytes", bytes},
                         {"committed", committed},
                         {"largest", largest}});
}

DWORD WINAPI take_censuses(void* seconds) {
  for (;;) {
    Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(seconds)) * 1000);
    census();
  }
}

void install() {
  const Json seconds = setting("heap-census-seconds");
  if (!seconds.is_number_unsigned()) return;
  CloseHandle(CreateThread(nullptr, 0, take_censuses,
                           reinterpret_cast<void*>(seconds.get<std::uintptr_t>()), 0, nullptr));
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
