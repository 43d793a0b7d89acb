/*
 * Turns a signed JSON envelope into a checked UpdateManifest and later checks the installer's
 * bytes against it. The envelope is bounded, parsed and decoded first; the body is parsed as JSON
 * only after its signature has been verified. The fields are then checked one after another, and
 * the first failure throws, so a caller gets a whole manifest or none. Nothing is kept between
 * calls.
 */
#include "update/update_manifest.h"

#include <algorithm>
#include <stdexcept>

#include "base/deployment.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmar {
namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kDigestCharacters = 64;
// One more than the 11 characters of kDownloads; the file name rule asks for more.
constexpr std::size_t kShortestPath = 12;
constexpr std::size_t kLongestPath = 180;
constexpr std::size_t kShortestFileName = 14;
constexpr std::uint32_t kLargestVersionNumber = 65'535;
constexpr std::string_view kProduct = "pelmar-windows-x64";
constexpr std::string_view kDownloads = "/downloads/";
constexpr std::string_view kInstallerPrefix = "PelmarWindows-";
constexpr std::string_view kInstallerSuffix = "-x64-Setup.exe";

// Five digits reach at most 99,999, so the sum cannot overflow before the range check. Refusing
// leading zeros leaves each number one spelling: "0" passes, "01" does not.
std::uint32_t parse_version_number(std::string_view field) {
  const bool digits = !field.empty() && field.size() <= 5 &&
                      std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; }) &&
                      (field.size() == 1 || field[0] != '0');
  require(digits, "Update version is invalid");
  std::uint32_t value = 0;
  for (const char c : field) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  require(value <= kLargestVersionNumber, "Update version is invalid");
  return value;
}

bool is_plain_file_name(std::string_view name) {
  // The prefix and the suffix may share their hyphen, so PelmarWindows-x64-Setup.exe passes. Dots
  // are allowed singly, which is why ".." needs a test of its own.
  return name.size() >= kShortestFileName && name.starts_with(kInstallerPrefix) &&
         name.ends_with(kInstallerSuffix) && name.find("..") == std::string_view::npos &&
         std::ranges::all_of(name, [](char c) {
           // No slash or backslash is in this set, so a name cannot lead into another directory.
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

bool is_installer_path(std::string_view path) {
  return path.size() >= kShortestPath && path.size() <= kLongestPath &&
         path.starts_with(kDownloads) && is_plain_file_name(path.substr(kDownloads.size()));
}

// The digest is later compared as text, so the case of its letters matters.
bool is_lower_hex_digest(std::string_view digest) {
  return digest.size() == kDigestCharacters && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Equal counts and every name present leave no room for an extra member, provided the names differ
// from each other.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return value.contains(name); });
}

}  // namespace

PublicKey decode_update_key() { return decode_update_key(deployment_settings().updatePublicKey); }

PublicKey decode_update_key(std::string_view text) {
  Bytes bytes;
  try {
    bytes = decode_update_base64(text, kKeyBytes);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("Update key is invalid");
  }
  // The decoder bounds the length only from above: 31 bytes decode well and are refused here.
  require(bytes.size() == kKeyBytes, "Update key is invalid");
  PublicKey key;
  std::ranges::copy(bytes, key.begin());
  return key;
}

Bytes decode_update_base64(std::string_view text, std::size_t maxBytes) {
  // Base64 writes four characters for each group of three bytes begun: 64 bytes give 4 * 22 = 88
  // characters, 32 bytes give 44. Longer text is refused before it is decoded.
  const std::size_t longest = 4 * ((maxBytes + 2) / 3);
  require(!text.empty() && text.size() <= longest, "Update encoding is invalid");
  std::optional<Bytes> bytes = try_base64_decode(text);
  // The text limit alone is too loose, since 88 characters can hold 66 bytes.
  require(bytes && bytes->size() <= maxBytes, "Update encoding is invalid");
  return std::move(*bytes);
}

UpdateVersion parse_update_version(std::string_view text) {
  UpdateVersion version;
  // Takes three fields that end in a dot and leaves the rest as the fourth. "1.2.3" lacks the
  // third dot, and "1.2.3.4.5" leaves "4.5", which is no number.
  for (std::size_t index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    require(dot != std::string_view::npos, "Update version is invalid");
    version.parts[index] = parse_version_number(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  version.parts[3] = parse_version_number(text);
  return version;
}

std::string format_update_version(const UpdateVersion& version) {
  return std::to_string(version.parts[0]) + "." + std::to_string(version.parts[1]) + "." +
         std::to_string(version.parts[2]) + "." + std::to_string(version.parts[3]);
}

std::string update_digest_hex(ByteSpan bytes) { return sha256_hex(bytes); }

UpdateManifest verify_update_envelope(std::string_view document, ByteSpan publicKey) {
  require(document.size() <= kUpdateDocumentMaxBytes, "Update manifest is too large");
  const Json envelope = parse_json(document, kUpdateDocumentMaxBytes);
  require(has_exactly(envelope, {"body", "signature"}), "Update envelope is invalid");

  const Bytes body =
      decode_update_base64(envelope.at("body").get<std::string>(), kUpdateBodyMaxBytes);
  const Bytes signature =
      decode_update_base64(envelope.at("signature").get<std::string>(), kSignatureBytes);
  // The signature covers the decoded bytes, not their base64 text, and its length is checked
  // before it is used.
  require(signature.size() == kSignatureBytes && verify_signature(publicKey, body, signature),
          "Update signature is invalid");

  const Json manifest = parse_json(text_of(body), kUpdateBodyMaxBytes);
  // The exact member check comes first, so the lookups here and below find their members.
  require(has_exactly(manifest, {"schema", "product", "version", "path", "sha256", "size"}) &&
              manifest.at("schema").is_number() && manifest.at("schema") == 1 &&
              json_string_equals(manifest, "product", kProduct),
          "Update manifest is invalid");

  UpdateManifest result;
  result.version = parse_update_version(manifest.at("version").get<std::string>());
  result.path = manifest.at("path").get<std::string>();
  result.sha256 = manifest.at("sha256").get<std::string>();
  // Negative and fractional sizes give no value and fail here; the range is checked further down.
  const std::optional<std::uint64_t> size = json_unsigned(manifest, "size");
  require(size.has_value(), "Update size is invalid");
  result.size = *size;

  require(is_installer_path(result.path), "Update path is invalid");
  require(is_lower_hex_digest(result.sha256) && result.size >= 1 &&
              result.size <= kUpdateInstallerMaxBytes,
          "Update digest or size is invalid");
  return result;
}

void verify_update_installer(const UpdateManifest& manifest, ByteSpan bytes) {
  // The size is compared first, so bytes of the wrong length are refused without being hashed.
  require(bytes.size() == manifest.size && update_digest_hex(bytes) == manifest.sha256,
          "Update installer failed verification");
}

}  // namespace pelmar
