#include "base/login_item.h"

#include "base/paths.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kValueName = L"PelmarWindows";
// Windows silently skips a longer Run value.
constexpr std::size_t kMaxCommandLength = 260;

Registry run_key() {
  return {HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run"};
}

}  // namespace

std::wstring login_item_command() {
  const Path program = executable_path();
  if (program.empty()) {
    throw SetupError({SetupStage::executable, SetupReason::system, GetLastError()},
                     "Cannot locate this app for login startup.");
  }
  std::wstring command = L'"' + program.native() + L"\" --background";
  if (command.size() > kMaxCommandLength) {
    throw SetupError({SetupStage::executable, SetupReason::system, ERROR_FILENAME_EXCED_RANGE},
                     "Startup command is too long.");
  }
  return command;
}

void set_login_item(bool on) {
  if (on) {
    throw_setup_error_if(run_key().writeString(kValueName, login_item_command()),
                         SetupStage::registerStartup, "Login startup could not be saved.");
  } else {
    throw_setup_error_if(run_key().removeValue(kValueName), SetupStage::removeStartup,
                         "Login startup could not be removed.");
  }
  throw_setup_error_if(preferences_key().writeDword(L"LoginItem", on), SetupStage::saveStartup,
                       "Login startup preference could not be saved.");
}

SetupFailure check_login_item() {
  const auto stored = run_key().readString(kValueName);
  if (!stored.ok()) {
    return {SetupStage::verifyStartup,
            stored.missing() ? SetupReason::missingStartup : SetupReason::system,
            static_cast<std::uint32_t>(stored.status)};
  }
  if (!equal_ignoring_case(stored.value, login_item_command())) {
    return {SetupStage::verifyStartup, SetupReason::differentStartup};
  }
  return {};
}

}  // namespace pelmar
