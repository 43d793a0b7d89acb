/*
 * Builds the request that asks a Mac to fit its display and follows it to its end. begin checks
 * the shape, picks the fields this Mac understands, stores the preference in requested_ and starts
 * the wait. A known reply word, a failed send or the deadline ends that wait, and a match alone
 * copies requested_ to applied_. Since begin starts the wait before anything is sent, a caller
 * whose send fails has to call notSent.
 */
#include "viewer/session/mac_fit_request.h"

#include "i18n/localize.h"
#include "protocol/display_fit_request.h"

namespace pelmar {
namespace {

bool valid_ui_scale_percent(int percent) {
  return percent == 0 || (percent >= 100 && percent <= 200 && percent % 25 == 0);
}

// A Mac that scales its interface by percent while it fits the viewer's shape.
bool display_fit_supported(const Json& description) {
  return json_bool(description, "supportsDisplayFit") == true &&
         json_bool(description, "supportsDesktopScale") == true &&
         json_int(description, "tabletViewportScaleVersion") == 1;
}

}  // namespace

bool is_display_fit_shape(int width, int height, const DisplayFitPreference& fit) {
  const bool enabled = fit.mode != DisplayFitPreference::Mode::off;
  // The comparison is strict, so a square window is refused once the fit is on. With the fit off a
  // portrait window passes here, and begin looks at the shape again if a percent is asked.
  return is_display_fit_edge(width) && is_display_fit_edge(height) &&
         (!enabled || height < width) && is_ui_scale_word(fit.uiScale);
}

std::optional<Json> MacFitRequest::begin(int width, int height, const DisplayFitPreference& fit,
                                         const Json& description, TimePoint now,
                                         std::wstring& notice) {
  if (awaited_ || refused_ || !is_display_fit_shape(width, height, fit) ||
      json_bool(description, "supportsDisplayFit") != true) {
    return std::nullopt;
  }
  const bool enabled = fit.mode != DisplayFitPreference::Mode::off;
  const int percent = fit.uiScalePercent;
  Json request = {{"epoch", description.at("geometry").at("epoch")},
                  {"width", width},
                  {"height", height},
                  {"enabled", enabled}};
  // A negative percent asks for the scale by word, so it takes the else branch even on a Mac that
  // knows percents.
  if (percent >= 0 && display_fit_supported(description)) {
    if (!valid_ui_scale_percent(percent)) return std::nullopt;
    if (enabled || percent != 0) {
      // Catches what the shape check lets through: 800 by 1200 with the fit off but 125 percent.
      if (height >= width) return std::nullopt;
      if (percent != 0) {
        // Scaling needs enabled to be true even when the fit is off, so fitsAspectWithScale
        // carries the viewer's own choice.
        request.update({{"enabled", true},
                        {"uiScalePercent", percent},
                        {"tabletViewportScaleVersion", 1},
                        {"fitExistingMirrorGroup", true},
                        {"fitsAspectWithScale", enabled}});
      } else {
        request["preserveUIScale"] = true;
      }
    }
  } else {
    if (percent >= 1) return std::nullopt;
    if (json_bool(description, "supportsDesktopScale") == true) request["uiScale"] = fit.uiScale;
  }
  // Records what was really asked: "large" with 125 percent sends no word and is kept as
  // "recommended" with 125.
  requested_ = {fit.mode, request.value("uiScale", "recommended"), percent >= 1 ? percent : 0};
  awaited_ = true;
  deadline_ = now + kReplyDeadline;
  notice = localize(L"화면 설정을 적용하고 있어요.");
  return request;
}

void MacFitRequest::notSent(std::wstring& notice) {
  awaited_ = false;
  notice = localize(L"화면 설정을 보내지 못했어요.");
}

void MacFitRequest::receive(const Json& result, std::wstring& notice) {
  if (!awaited_ || !result.is_string()) return;
  const std::string& word = result.get_ref<const std::string&>();
  if (word == "matched") {
    applied_ = requested_;
    notice = localize(L"화면 비율을 맞췄어요.");
  } else if (word == "restored") {
    applied_ = {};
    notice = localize(L"원래 화면 설정으로 복원했어요.");
  } else if (word == "mirrored") {
    notice = localize(L"미러링 중인 화면은 변경할 수 없어요.");
  } else if (word == "unavailable") {
    notice = localize(L"이 화면은 선택한 비율을 지원하지 않아요.");
  } else if (word == "failed") {
    notice = localize(L"화면 설정을 변경하지 못했어요.");
  } else {
    // An unknown word leaves the wait and its deadline running.
    return;
  }
  awaited_ = false;
}

void MacFitRequest::checkDeadline(TimePoint now, std::wstring& notice) {
  if (!awaited_ || now < deadline_) return;
  awaited_ = false;
  refused_ = true;
  notice = localize(L"화면 설정 응답이 늦어요. 다시 연결한 뒤 시도해 주세요.");
}

}  // namespace pelmar
