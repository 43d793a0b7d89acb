#include "transport/account_record.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/error.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::string_view kIdentityCheckText = "pelmar-windows-identity-check";

void wipe_key_texts(Json& document) {
  for (const char* key : {"privateKey", "browserRootSeed"}) {
    if (document.contains(key) && document[key].is_string()) {
      wipe(document[key].get_ref<std::string&>());
    }
  }
}

void decode_into(std::span<std::uint8_t> target, const Json& text, const char* refusal) {
  Bytes bytes = base64_decode(text.get_ref<const std::string&>());
  const WipeOnExit wipeBytes(bytes);
  require(bytes.size() == target.size(), refusal);
  std::ranges::copy(bytes, target.begin());
}

}  // namespace

AccountRecord AccountRecord::withNewIdentity() {
  const KeyPair keys = KeyPair::generate();
  return {.deviceKeys = keys, .browserKeys = keys};
}

AccountRecord AccountRecord::parse(std::string_view text) {
  Json document = parse_json(text, text.size());
  const ScopeExit wipeKeys([&] { wipe_key_texts(document); });

  AccountRecord record;
  KeyPair& device = record.deviceKeys;
  decode_into(device.publicKey, document.at("publicKey"), "Invalid saved device identity");
  decode_into(device.privateKey, document.at("privateKey"), "Invalid saved device identity");
  record.credential = document.at("credential");
  record.pendingLogin = document.value("pendingLogin", Json());
  record.codeHost = document.value("codeHost", Json());
  record.acknowledgedVersion = document.value("acknowledgedVersion", "");
  record.wallpaper = document.value("wallpaper", Json::object());

  const ByteSpan checkText = bytes_of(kIdentityCheckText);
  require(verify_signature(device.publicKey, checkText, device.sign(checkText)),
          "Saved identity mismatch");

  std::array<std::uint8_t, kSeedBytes> seed;
  const WipeOnExit wipeSeed(seed);
  std::copy_n(device.privateKey.begin(), kSeedBytes, seed.begin());
  if (const Json* saved = json_member(document, "browserRootSeed")) {
    decode_into(seed, *saved, "Invalid browser device identity");
  }
  record.browserKeys = KeyPair::fromSeed(seed);
  return record;
}

std::string AccountRecord::serialize() const {
  Json document = {{"publicKey", base64_encode(deviceKeys.publicKey)},
                   {"credential", credential},
                   {"acknowledgedVersion", acknowledgedVersion},
                   {"codeHost", codeHost},
                   {"pendingLogin", pendingLogin},
                   {"wallpaper", wallpaper}};
  const ScopeExit wipeKeys([&] { wipe_key_texts(document); });
  document["privateKey"] = base64_encode(deviceKeys.privateKey);
  document["browserRootSeed"] = base64_encode(ByteSpan(browserKeys.privateKey).first(kSeedBytes));
  return document.dump();
}

}  // namespace pelmar
