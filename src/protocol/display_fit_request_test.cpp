#include "protocol/display_fit_request.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(DisplayFitRequest, GivesTheScaleOrIsRefused) {
  constexpr int kRefused = -1;
  const std::pair<const char*, int> cases[] = {
      {"{}", 0},
      {R"({"width": 31})", kRefused},
      {R"({"height": 1920})", kRefused},
      {R"({"height": 1920, "enabled": false})", 0},
      {R"({"uiScale": "huge"})", kRefused},
      {R"({"uiScalePercent": 110})", kRefused},
      {R"({"uiScalePercent": 120, "fittedScaleVersion": 2})", 120},
      {R"({"uiScalePercent": 175, "enabled": false})", kRefused},
      {R"({"uiScalePercent": 175, "enabled": false, "scaleWithoutFit": true})", 175},
      {R"({"enabled": false, "scaleWithoutFit": true})", kRefused},
      {R"({"uiScale": "large", "scaleWithoutFit": true})", kRefused},
      {R"({"fittedScaleVersion": 2})", kRefused},
      {R"({"tabletScale": true})", kRefused},
      {R"({"tabletScale": true, "uiScale": "large"})", 150},
      {R"({"tabletScale": true, "uiScale": "large", "tabletScalePercent": 125})", kRefused},
      {R"({"tabletScale": true, "uiScale": "recommended", "tabletScalePercent": 125})", 125},
  };
  for (const auto& [members, percent] : cases) {
    Json request = {{"width", 1920}, {"height", 1080}, {"enabled", true}};
    request.update(Json::parse(members));
    const auto fit = parse_display_fit_request(request);
    EXPECT_EQ(fit ? fit->scalePercent : kRefused, percent) << members;
  }
}

}  // namespace
}  // namespace pelmar
