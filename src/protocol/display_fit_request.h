#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace pelmar {

// A viewer's wish that the host's display take the viewer's shape, or another interface scale.
struct DisplayFitRequest {
  int width = 0;
  int height = 0;
  bool enabled = false;
  // Empty, or a word that is_ui_scale_word accepts.
  std::string uiScale;
  bool scaleWithoutFit = false;
  // 0 when none was asked for.
  int scalePercent = 0;
  bool tabletScale = false;
};

constexpr bool is_ui_scale_word(std::string_view word) {
  return word == "large" || word == "recommended" || word == "compact";
}

constexpr bool is_display_fit_edge(int pixels) { return pixels >= 32 && pixels <= 8192; }

// Both ends check with this, so that a viewer sends only what a host accepts. Empty when invalid.
std::optional<DisplayFitRequest> parse_display_fit_request(const Json& request);

}  // namespace pelmar
