#include "viewer/session/screen_requests.h"

#include "base/session_id.h"
#include "i18n/localize.h"
#include "protocol/display_fit_request.h"
#include "viewer/session/screen_configuration.h"

namespace pelmar {
namespace {

bool is_scale_step(int percent) { return percent >= 100 && percent <= 200 && percent % 25 == 0; }

const wchar_t* not_applied_text() {
  return localize(L"설정을 적용하지 못했어요. 현재 화면은 유지돼요.");
}

}  // namespace

Json ScreenRequests::begin(Request request, const Json& description) {
  request.payload.update({{"sessionID", sessionId_},
                          {"epoch", description.at("geometry").at("epoch")},
                          {"requestID", new_session_id()}});
  return pending_.emplace(std::move(request)).payload;
}

std::optional<Json> ScreenRequests::beginSettings(Json request, const Json& description) {
  if (pending_ || !parse_video_settings(request, settings_, kMaxVideoBitrate)) return std::nullopt;
  notice_ = localize(L"선택한 설정을 적용하고 있어요.");
  return begin({std::move(request)}, description);
}

std::optional<Json> ScreenRequests::beginDisplayFit(int width, int height,
                                                    const DisplayFitPreference& fit,
                                                    const Json& description) {
  const bool enabled = fit.mode != DisplayFitPreference::Mode::off;
  if (pending_ || !is_display_fit_edge(width) || !is_display_fit_edge(height) ||
      (enabled && height >= width) || !is_ui_scale_word(fit.uiScale) ||
      !json_equals_one(description, "windowsDisplayFitVersion") ||
      json_int(description, "windowsConfigurationVersion") != 2) {
    return std::nullopt;
  }
  const int percent = fit.uiScalePercent;
  const int scaleVersion = json_int(description, "windowsDesktopScaleVersion").value_or(0);
  const bool takesPercent =
      scaleVersion == 2 && json_int(description, "windowsDesktopScalePercentVersion") == 2;

  Json request = {{"width", width}, {"height", height}, {"enabled", enabled}};
  if (percent > 0) {
    if (!takesPercent || !is_scale_step(percent)) return std::nullopt;
    request.update({{"uiScalePercent", percent}, {"fittedScaleVersion", 2}});
  } else if ((percent < 0 || !takesPercent) && (scaleVersion == 1 || scaleVersion == 2)) {
    request["uiScale"] = fit.uiScale;
  }
  if (scaleVersion == 2 && !enabled && (percent != 0 || !takesPercent)) {
    request["scaleWithoutFit"] = true;
  }
  notice_ = localize(L"화면 설정을 적용하고 있어요.");
  return begin({std::move(request), fit.mode}, description);
}

void ScreenRequests::notSent(const Json& payload) {
  if (!pending_ || !pending_->is(payload.at("requestID"))) return;
  notice_ =
      pending_->viewerFitMode ? localize(L"화면 설정을 보내지 못했어요.") : not_applied_text();
  pending_.reset();
}

void ScreenRequests::adoptRequest(const Request& request, const Json& result) {
  const Json& payload = request.payload;
  if (!request.viewerFitMode) {
    settings_ = parse_video_settings(payload, settings_, kMaxVideoBitrate).value_or(settings_);
  } else if (result.at("result") == "restored" && !payload.value("scaleWithoutFit", false)) {
    appliedFit_ = {};
  } else {
    const int asked = payload.value("uiScalePercent", 0);
    const int applied = json_int(result, "appliedDpiPercent").value_or(0);
    appliedFit_ = {*request.viewerFitMode, payload.value("uiScale", "recommended"),
                   asked != 0 && is_scale_step(applied) ? applied : asked};
  }
}

void ScreenRequests::applyConfigurationResult(const Json& result, bool ok) {
  const std::string id = normalized_id(result, "requestID");
  if (pending_ && pending_->is(id)) {
    if (ok) adoptRequest(*pending_, result);
    notice_ = !ok ? localize(L"선택한 설정을 적용하지 못했어요. 현재 화면은 유지돼요.")
              : pending_->viewerFitMode ? localize(L"화면 설정을 적용했어요.")
                                        : localize(L"선택한 화질과 모니터를 적용했어요.");
    pending_.reset();
  } else if (const auto late = late_.extract(id)) {
    if (ok) adoptRequest(late.mapped(), result);
    if (!pending_) notice_ = ok ? localize(L"화면 설정을 적용했어요.") : not_applied_text();
  }
}

void ScreenRequests::markLate(const std::string& requestId) {
  if (!pending_ || !pending_->is(requestId)) return;
  late_.insert_or_assign(requestId, *std::exchange(pending_, std::nullopt));
  notice_ = localize(L"화면 설정 응답이 늦어지고 있어요. 현재 연결은 유지돼요.");
}

void ScreenRequests::clear() {
  pending_.reset();
  late_.clear();
}

}  // namespace pelmar
