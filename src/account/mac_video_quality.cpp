#include "account/mac_video_quality.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/unicode.h"

namespace pelmar::video_settings_store {
namespace {

struct Setting {
  bool allows(std::int64_t value) const {
    return std::ranges::find(offered, value) != offered.end();
  }

  const wchar_t* name;
  int MacVideoQuality::* member;
  std::array<int, 5> offered;
};

constexpr Setting kSettings[] = {
    {L"LongEdge", &MacVideoQuality::longEdge, {1280, 1920, 2560, 3200, 4096}},
    {L"FPS", &MacVideoQuality::fps, {15, 30, 60, 90, 120}},
    {L"Bitrate",
     &MacVideoQuality::bitrate,
     {5'000'000, 10'000'000, 15'000'000, 20'000'000, 30'000'000}},
};

Registry key_of(const std::string& hostKeyId) {
  return {HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Viewer\\Mac\\" + utf8_to_wide(hostKeyId)};
}

}  // namespace

MacVideoQuality read(const std::string& hostKeyId) {
  MacVideoQuality quality;
  if (!is_lower_hex(hostKeyId, kKeyIdLength)) return quality;
  for (const Setting& setting : kSettings) {
    const std::uint32_t stored = key_of(hostKeyId).readDword(setting.name).value;
    if (setting.allows(stored)) quality.*setting.member = static_cast<int>(stored);
  }
  return quality;
}

bool write(const std::string& hostKeyId, const MacVideoQuality& quality) {
  const auto allowed = [&](const Setting& setting) {
    return setting.allows(quality.*setting.member);
  };
  const auto written = [&](const Setting& setting) {
    return key_of(hostKeyId).writeDword(setting.name, quality.*setting.member) == ERROR_SUCCESS;
  };
  return is_lower_hex(hostKeyId, kKeyIdLength) && std::ranges::all_of(kSettings, allowed) &&
         std::ranges::all_of(kSettings, written);
}

}  // namespace pelmar::video_settings_store
