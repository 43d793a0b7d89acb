#include "protocol/display_fit_request.h"

namespace pelmar {
namespace {

bool read_optional_flag(const Json& request, const char* key, bool& flag) {
  flag = json_bool(request, key).value_or(false);
  return !request.contains(key) || request.at(key).is_boolean();
}

bool read_word(const Json& request, std::string& word) {
  const Json* member = json_member(request, "uiScale");
  if (!member || member->is_null()) return true;
  word = json_string(request, "uiScale").value_or("");
  return is_ui_scale_word(word);
}

bool read_percent(const Json& request, DisplayFitRequest& fit) {
  int& percent = fit.scalePercent;
  const auto read = [&](const char* key) {
    percent = json_int(request, key).value_or(0);
    return percent >= 100 && percent <= 200;
  };
  const bool hasPercent = request.contains("uiScalePercent");
  if (request.contains("fittedScaleVersion") &&
      !(hasPercent && json_int(request, "fittedScaleVersion") == 2)) {
    return false;
  }
  if (request.contains("tabletScalePercent")) {
    if (!fit.tabletScale || hasPercent || !read("tabletScalePercent") || percent % 25 != 0) {
      return false;
    }
    return fit.uiScale == (percent == 100 ? "compact" : percent == 125 ? "recommended" : "large");
  }
  if (hasPercent) {
    return !fit.tabletScale && fit.uiScale.empty() && read("uiScalePercent") &&
           (percent % 20 == 0 || percent % 25 == 0);
  }
  if (!fit.tabletScale) return true;
  percent = fit.uiScale == "compact" ? 100 : fit.uiScale == "recommended" ? 125 : 150;
  return !fit.uiScale.empty();
}

}  // namespace

std::optional<DisplayFitRequest> parse_display_fit_request(const Json& request) {
  const std::optional<bool> enabled = json_bool(request, "enabled");
  DisplayFitRequest fit{.width = json_int(request, "width").value_or(0),
                        .height = json_int(request, "height").value_or(0),
                        .enabled = enabled.value_or(false)};
  if (!enabled || !is_display_fit_edge(fit.width) || !is_display_fit_edge(fit.height) ||
      (fit.enabled && fit.height >= fit.width) || !read_word(request, fit.uiScale) ||
      !read_optional_flag(request, "tabletScale", fit.tabletScale) ||
      !read_optional_flag(request, "scaleWithoutFit", fit.scaleWithoutFit) ||
      !read_percent(request, fit)) {
    return std::nullopt;
  }
  const bool consistent = fit.scaleWithoutFit
                              ? !fit.enabled && (fit.scalePercent != 0 || !fit.uiScale.empty())
                              : fit.enabled || fit.scalePercent == 0;
  return consistent ? std::optional(fit) : std::nullopt;
}

}  // namespace pelmar
