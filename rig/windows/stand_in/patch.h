#pragma once

#include <cstddef>
#include <cstring>

// How a facility puts itself between a program and Wine. Only the program's own imports are
// patched, so a facility reaches Wine's function simply by calling it.
namespace stand_in {

// A facility's file ends with `const Facility facility(install);`. `install` runs before the
// program's first instruction, under the loader lock: it should only replace imports.
class Facility {
 public:
  explicit Facility(void (*install)());
};

void* replace_import_address(const char* name, void* replacement);

// Sends the program's calls of `name` to `replacement`, whether it imports the function or asks
// GetProcAddress for it. Returns the replacement that another facility installed before, if any.
template <typename Function>
Function* replace_import(const char* name, Function* replacement) {
  return reinterpret_cast<Function*>(
      replace_import_address(name, reinterpret_cast<void*>(replacement)));
}

void replace_slot(void* object, std::size_t slot, void* replacement, void** original);

// Replaces a COM method for every object of `object`'s class and stores Wine's in `original`.
// Doing it again changes nothing.
//   replace_method(output, &IDXGIOutput1::DuplicateOutput, duplicate_output, wineDuplicateOutput);
template <typename Object, typename Method, typename Function>
void replace_method(Object* object, Method method, Function* replacement, Function*& original) {
  // In the Itanium ABI a pointer to a virtual method starts with its table offset plus one.
  std::size_t offset = 0;
  std::memcpy(&offset, &method, sizeof offset);
  replace_slot(object, (offset - 1) / sizeof(void*), reinterpret_cast<void*>(replacement),
               reinterpret_cast<void**>(&original));
}

}  // namespace stand_in
