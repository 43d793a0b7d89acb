#pragma once

#include <string>

namespace pelmar {

// The picture that the user chose for one Mac.
struct MacVideoQuality {
  bool operator==(const MacVideoQuality&) const = default;

  int longEdge = 2560;
  int fps = 60;
  int bitrate = 15'000'000;
};

namespace video_settings_store {

// A value that is missing or not on offer reads as its default.
MacVideoQuality read(const std::string& hostKeyId);
[[nodiscard]] bool write(const std::string& hostKeyId, const MacVideoQuality& quality);

}  // namespace video_settings_store
}  // namespace pelmar
