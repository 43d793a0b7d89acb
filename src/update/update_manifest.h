#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"

// The signed update feed: one envelope whose body, a manifest, names the newest installer. Nothing
// in it is used before every check below has passed. Stateless; any thread.
namespace pelmar {

constexpr std::size_t kUpdateDocumentMaxBytes = 32'768;
constexpr std::size_t kUpdateBodyMaxBytes = 16'384;
constexpr std::uint64_t kUpdateInstallerMaxBytes = 134'217'728;
constexpr std::string_view kUpdateFeedPath = "/updates/windows-beta.json";

// a.b.c.d; compared number by number from the first.
struct UpdateVersion {
  auto operator<=>(const UpdateVersion&) const = default;

  std::array<std::uint32_t, 4> parts{};
};

struct UpdateManifest {
  bool operator==(const UpdateManifest&) const = default;

  UpdateVersion version;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

// The deployment's key. Throws "Update key is invalid", also when none is configured.
PublicKey decode_update_key();
PublicKey decode_update_key(std::string_view text);

// Strict standard base64. Throws "Update encoding is invalid".
Bytes decode_update_base64(std::string_view text, std::size_t maxBytes);

// Throws "Update version is invalid".
UpdateVersion parse_update_version(std::string_view text);
std::string format_update_version(const UpdateVersion& version);

std::string update_digest_hex(ByteSpan bytes);

// Returns the manifest only when the whole document is well formed and signed by `publicKey`.
UpdateManifest verify_update_envelope(std::string_view document, ByteSpan publicKey);

// Throws "Update installer failed verification" unless the bytes are the manifest's installer.
void verify_update_installer(const UpdateManifest& manifest, ByteSpan bytes);

}  // namespace pelmar
