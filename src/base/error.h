#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelmar {

// A failed Windows or COM call. The message is "<step> (<code as unsigned decimal>)".
class WindowsOperationError : public std::runtime_error {
 public:
  WindowsOperationError(std::uint32_t code, std::string_view step)
      : std::runtime_error(std::string(step) + " (" + std::to_string(code) + ")"), code_(code) {}

  // A Win32 error or an HRESULT, bit for bit.
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

// Throws a runtime error with `message` unless the condition holds.
inline void require(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

// Runs best-effort work, such as a teardown request or a log line, whose failure has nobody to
// go to. Returns whether it completed.
template <typename Function>
bool ignore_failure(Function&& function) noexcept {
  try {
    std::forward<Function>(function)();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelmar
