#pragma once

#include <windows.h>

#include <string_view>

#include "base/error.h"

// One function for each way in which Windows reports a failure. All throw WindowsOperationError.
namespace pelmar {

[[noreturn]] inline void throw_last_error(std::string_view step) {
  const DWORD code = GetLastError();
  throw WindowsOperationError(code, step);
}

// For calls that return FALSE or a null handle and set the last error.
inline void check(bool succeeded, std::string_view step) {
  if (!succeeded) throw_last_error(step);
}

// HRESULT and LSTATUS are `long`, and zero means success for both: they must not decay to bool.
void check(long, std::string_view) = delete;
inline void check(BOOL succeeded, std::string_view step) { check(succeeded != FALSE, step); }

inline void check_hr(HRESULT result, std::string_view step) {
  if (FAILED(result)) throw WindowsOperationError(static_cast<DWORD>(result), step);
}

// For calls that return a Win32 error code.
inline void check_status(DWORD status, std::string_view step) {
  if (status != ERROR_SUCCESS) throw WindowsOperationError(status, step);
}

}  // namespace pelmar
