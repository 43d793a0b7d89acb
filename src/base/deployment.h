#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmar {

// What differs between deployments. An empty member is unset: the feature that needs it fails with
// its ordinary error, and the rest works.
struct DeploymentSettings {
  // A host name without scheme or port; the port is always 443.
  std::wstring serviceHost;
  std::vector<std::string> stunUrls;
  // The Ed25519 key that signs the update feed, in base64.
  std::string updatePublicKey;
  std::wstring installerAppId;
  std::wstring virtualDisplayHardwareId;
  std::wstring virtualDisplayDriverPipe;
  // The driver's own settings key, relative to HKLM\SOFTWARE.
  std::wstring virtualDisplayDriverKey;
  std::uint64_t gamepadInstallerBytes = 0;
  // In lower-case hexadecimal.
  std::string gamepadInstallerSha256;
};

// The build's defaults, overridden by HKLM\SOFTWARE\Pelmar\Deployment. LocalSystem services trust
// these values, so nothing that an ordinary user can write may ever be consulted.
DeploymentSettings read_deployment_settings();

// The same, read once for the process.
const DeploymentSettings& deployment_settings();

}  // namespace pelmar
