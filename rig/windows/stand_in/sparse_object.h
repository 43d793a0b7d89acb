#pragma once

#include <windows.h>

#include <array>
#include <atomic>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {

template <typename Method, typename Function>
void put_method(void* object, Method method, Function* function) {
  Function* replaced = nullptr;
  replace_method(object, method, function, replaced);
}

// A COM object for an interface of which few methods are wanted. `Self` has no virtual functions,
// and its static `fill(void* object)` calls put_method for each; any other fails the scenario.
template <typename Self>
class SparseObject {
 public:
  // Fills an out-parameter with a new object.
  template <typename... Arguments>
  static HRESULT create(void** result, Arguments&&... arguments) {
    *result = new Self{{}, std::forward<Arguments>(arguments)...};
    return S_OK;
  }

 private:
  SparseObject() = default;
  friend Self;

  static void** table() {
    static auto slots = [] {
      std::array<void*, 128> all{};
      all.fill(reinterpret_cast<void*>(missingMethod));
      void** object = all.data();
      put_method(&object, &IUnknown::AddRef, addReference);
      put_method(&object, &IUnknown::Release, release);
      Self::fill(&object);
      return all;
    }();
    return slots.data();
  }

  static HRESULT WINAPI missingMethod() {
    return refuse(E_NOTIMPL, std::string("A method that the rig lacks, of ") + typeid(Self).name());
  }

  static ULONG WINAPI addReference(Self* self) { return ++self->references_; }

  static ULONG WINAPI release(Self* self) {
    const ULONG left = --self->references_;
    if (left == 0) delete self;
    return left;
  }

  [[maybe_unused]] void** table_ = table();
  std::atomic<ULONG> references_ = 1;
};

}  // namespace stand_in
