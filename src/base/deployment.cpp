#include "base/deployment.h"

#include <iterator>
#include <sstream>

#include "base/deployment_defaults.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream words(text);
  return {std::istream_iterator<std::string>(words), {}};
}

}  // namespace

DeploymentSettings read_deployment_settings() {
  using namespace deployment_defaults;
  const Registry key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmar\\Deployment");
  const auto text = [&](const wchar_t* name, const wchar_t* fallback) {
    return key.readString(name).valueOr(fallback);
  };
  return {
      .serviceHost = text(L"ServiceHost", kServiceHost),
      .stunUrls = split_words(wide_to_utf8(text(L"StunUrls", kStunUrls))),
      .updatePublicKey = wide_to_utf8(text(L"UpdatePublicKey", kUpdatePublicKey)),
      .installerAppId = text(L"InstallerAppId", kInstallerAppId),
      .virtualDisplayHardwareId = text(L"VirtualDisplayHardwareId", kVirtualDisplayHardwareId),
      .virtualDisplayDriverPipe = text(L"VirtualDisplayDriverPipe", kVirtualDisplayDriverPipe),
      .virtualDisplayDriverKey = text(L"VirtualDisplayDriverKey", kVirtualDisplayDriverKey),
      .gamepadInstallerBytes =
          key.readDword(L"GamepadInstallerBytes").valueOr(kGamepadInstallerBytes),
      .gamepadInstallerSha256 =
          ascii_lower(wide_to_utf8(text(L"GamepadInstallerSha256", kGamepadInstallerSha256))),
  };
}

const DeploymentSettings& deployment_settings() {
  static const DeploymentSettings settings = read_deployment_settings();
  return settings;
}

}  // namespace pelmar
