#include <windows.h>

#include <commctrl.h>

#include <cmath>
#include <format>
#include <tuple>

#include "base/error.h"
#include "base/preferences.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "viewer/window/viewer_window.h"
#include "viewer/window/viewer_window_shared.h"

// The window brought into line with its session's snapshot, at every refresh.
namespace pelmar {
namespace {

using namespace viewer_window;

constexpr Milliseconds kHeartbeatInterval{500};
constexpr Milliseconds kQueryInterval{3000};

std::wstring on_one_line(const std::string& name) {
  std::wstring text = utf8_to_wide(name);
  std::ranges::replace_if(text, [](wchar_t c) { return c < L' ' || c == 127; }, L' ');
  return text;
}

bool member_is_true(const Json& capabilities, const char* key) {
  return json_bool(capabilities, key) == true;
}

bool controls_host(const Json& capabilities) {
  return !capabilities.is_null() && !member_is_true(capabilities, "screenLocked") &&
         json_bool(capabilities.at("capabilities"), "control") == true;
}

// Keeps the text of a control of either toolbar in line with its twin.
void set_text_and_enabled(HWND control, const std::wstring& text, std::optional<bool> enabled) {
  if (!control) return;
  if (!text.empty()) set_window_text_if_changed(control, text);
  if (enabled && (IsWindowEnabled(control) != FALSE) != *enabled) {
    enable_keeping_keyboard(control, *enabled);
  }
}

}  // namespace

void ViewerWindow::setButtons(int id, const std::wstring& text, std::optional<bool> enabled) {
  for (const HWND parent : {window_, panel_, fullscreenBar_}) {
    if (parent) set_text_and_enabled(GetDlgItem(parent, id), text, enabled);
  }
}

std::wstring ViewerWindow::inputSourceText(const ViewerSnapshot& snapshot) const {
  if (settings_.ime == 1) return localize(L"이 PC의 입력기로 문자 입력 중");
  if (!snapshot.inputSourceNotice.empty()) return snapshot.inputSourceNotice;
  if (input_.inputSourceToggleSupported()) return localize(L"원격 입력기 · 한/영 전환 사용 가능");
  return localize(L"원격 앱 업데이트 후 한/영 전환을 사용할 수 있어요.");
}

std::wstring ViewerWindow::statusText(const ViewerSnapshot& snapshot,
                                      const std::wstring& hostName) const {
  if (!snapshot.notice.empty()) return snapshot.notice;
  if (snapshot.ending) return ending_text();
  if (!noticeText_.empty() && monotonic_now() < noticeUntil_) return noticeText_;
  if (snapshot.videoReady) {
    if (!snapshot.inputSourceNotice.empty()) return snapshot.inputSourceNotice;
    return hostName.empty() ? localize(L"연결됨") : localize(L"연결됨 · ") + hostName;
  }
  return snapshot.live ? localize(L"화면을 기다리고 있어요…") : preparing_text();
}

void ViewerWindow::submitMacUnlock() {
  if (shownUnlockToken_.empty() || !callbacks_.unlockMac || !password_) return;
  std::wstring typed(kMaxPasswordCharacters + 1, L'\0');
  const int length = GetWindowTextW(password_, typed.data(), static_cast<int>(typed.size()));
  typed.resize(static_cast<std::size_t>(std::clamp(length, 0, kMaxPasswordCharacters)));
  SetWindowTextW(password_, L"");
  SendMessageW(password_, EM_EMPTYUNDOBUFFER, 0, 0);
  std::string password = wide_to_utf8(typed);
  SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
  const bool sent = !password.empty() && callbacks_.unlockMac(shownUnlockToken_, password);
  SecureZeroMemory(password.data(), password.size());
  if (!sent) MessageBeep(MB_ICONWARNING);
}

void ViewerWindow::refreshPasswordRow(const std::string& token) {
  if (!password_ || token == shownUnlockToken_) return;
  SetWindowTextW(password_, L"");
  SendMessageW(password_, EM_EMPTYUNDOBUFFER, 0, 0);
  shownUnlockToken_ = token;
  const int show = token.empty() ? SW_HIDE : SW_SHOWNA;
  ShowWindow(password_, show);
  ShowWindow(unlock_, show);
  layout();
}

void ViewerWindow::refresh() {
  if (closing_ || destroyed_) return;
  ViewerSnapshot snapshot = callbacks_.snapshot();
  const TimePoint now = monotonic_now();
  refreshPasswordRow(snapshot.unlockToken);
  if (!snapshot.hostLockText.empty()) snapshot.notice = utf8_to_wide(snapshot.hostLockText);
  const bool capabilitiesChanged = snapshot.capabilities != capabilities_;
  video_ = snapshot.video;
  live_ = snapshot.live;
  videoReady_ = snapshot.videoReady;

  input_.setActive(snapshot.live);
  input_.setEngaged(surfaceFocused() && !isOutOfSight() && !toolbarKeyboardMode_);

  const bool known = !snapshot.capabilities.is_null() && snapshot.videoRestart != 0;
  if (known) {
    capabilities_ = snapshot.capabilities;
    videoRestart_ = snapshot.videoRestart;
    // The host's clock is compared with this PC's as of the description's arrival.
    input_.updateHost(capabilities_, videoRestart_,
                      snapshot.capabilitiesReceivedMs != 0 ? snapshot.capabilitiesReceivedMs
                                                           : unix_milliseconds());
    const ViewerVideoStatistics& statistics = snapshot.statistics;
    ViewerInput::Viewport viewport{kOwnerTag, statistics.decodedRestart, statistics.decodedSize,
                                   statistics.placement};
    if (!snapshot.videoReady || isOutOfSight()) viewport.placement = {};
    mappingKnown_ = input_.setViewport(viewport) && viewport.placement.generation != 0;
    refreshVideoChoices();
  } else {
    if (!capabilities_.is_null()) {
      input_.reset();
      capabilities_ = nullptr;
      videoRestart_ = 0;
    }
    input_.setViewport({});
    mappingKnown_ = false;
  }

  if (snapshot.ending) input_.reset();
  if (input_.releaseGeneration() != seenReleaseGeneration_) resetKeyState();
  if (relativeCapture_ && !input_.captureAllowed()) endRelativeCapture();
  publishHookState();

  inputSource_ = inputSourceText(snapshot);
  if (inputSettings_) {
    inputSettings_->setInputState(inputSource_, input_.extendedInput());
  }
  const bool toggleUsable =
      !closing_ &&
      (settings_.ime == 1 || (known && input_.inputSourceToggleSupported() && snapshot.live &&
                              !snapshot.ending && controls_host(capabilities_) && mappingKnown_));
  setButtons(koreanEnglish, localize(settings_.ime == 1 ? L"한/영 설정" : L"한/영"), toggleUsable);

  // The Mac is asked on a fixed beat, not at once when input becomes ready.
  if (now - lastQueryAt_ >= kQueryInterval) {
    lastQueryAt_ = now;
    if (input_.captureAllowed() && input_.extendedInput() && isMac() && settings_.ime == 0) {
      input_.queryInputSource();
    }
  }

  // The host's pointer.
  hostCursor_.updateCapabilities(capabilities_, videoRestart_, snapshot.live && !snapshot.ending);
  if (capabilitiesChanged && hostCursor_.initialized()) {
    if (const auto embedded = json_bool(capabilities_, "embeddedCursor")) {
      hostCursor_.setEmbedded(*embedded);
    }
  }
  hostCursor_.receive(snapshot.cursorMessage, monotonic_microseconds());
  const auto [appearance, embedded] = hostCursor_.current(monotonic_microseconds());
  embeddedCursor_ = embedded;
  cursorIcon_.update(appearance, dpi_);
  cursorMapping_ = snapshot.live && snapshot.videoReady && !snapshot.ending && mappingKnown_
                       ? snapshot.statistics.placement
                       : ViewerPlacement{};
  if (surface_) {
    POINT point;
    if (GetCursorPos(&point) && WindowFromPoint(point) == surface_) {
      ScreenToClient(surface_, &point);
      SetCursor(cursorAt(point));
    }
  }

  refreshControls(snapshot, known);

  if (now - lastHeartbeatAt_ >= kHeartbeatInterval) {
    lastHeartbeatAt_ = now;
    if (!capabilities_.is_null()) {
      input_.sendHeartbeat(!muted_ && soundAvailable_, !muted_ && soundAvailable_ && snapshot.live);
    } else if (!snapshot.earlyEpoch.empty()) {
      input_.sendEarlyHeartbeat(snapshot.earlyEpoch);
    }
  }

  const std::wstring hostName = on_one_line(snapshot.hostName);
  if (!hostName.empty() && window_) {
    set_window_text_if_changed(window_, localize(L"펠마르 · ") + hostName);
  }
  if (status_) set_window_text_if_changed(status_, statusText(snapshot, hostName));
}

void ViewerWindow::refreshControls(const ViewerSnapshot& snapshot, bool capabilitiesKnown) {
  const bool clipboardUsable = snapshot.clipboardAllowed && !snapshot.clipboardBusy &&
                               !snapshot.ending && callbacks_.transferClipboard != nullptr;
  setButtons(fetchClipboard, L"", clipboardUsable);
  setButtons(sendClipboard, L"", clipboardUsable);
  if (const HWND notice = GetDlgItem(window_, clipboardNotice)) {
    set_window_text_if_changed(
        notice, !snapshot.clipboardNotice.empty() ? snapshot.clipboardNotice
                : snapshot.clipboardAllowed
                    ? localize(L"클립보드는 가져오기·보내기를 누를 때만 전송돼요.")
                    : localize(L"원격 컴퓨터에서 복사·붙여넣기를 허용하면 사용할 수 있어요."));
  }

  soundAvailable_ = snapshot.live && !snapshot.ending && capabilitiesKnown &&
                    !member_is_true(capabilities_, "screenLocked") &&
                    json_bool(capabilities_.at("capabilities"), "audio") == true;
  const wchar_t* soundText = !soundAvailable_ ? L"소리 사용 불가"
                             : muted_         ? L"소리 끔"
                                              : L"소리 켬";
  setButtons(sound, localize(soundText), soundAvailable_ && callbacks_.playSound != nullptr);

  const bool videoUsable = snapshot.live && !snapshot.requestPending &&
                           callbacks_.configureScreen != nullptr && !frameRates_.empty() &&
                           !snapshot.ending;
  for (const int id : {211, 212, 213}) {
    if (const HWND slider = panelControl(id)) set_text_and_enabled(slider, L"", videoUsable);
  }
  set_text_and_enabled(monitorList_, L"", videoUsable);
  if (applyPending_ && videoUsable && monotonic_now() >= applyAt_) {
    applyPending_ = false;
    applyVideoChoice();
  }

  // For a Mac, asking keeps the new answer, so the old one is read first.
  const bool hadDesktopScale = desktopScale_;
  const bool desktopScale = supportsDesktopScale();
  if (!(snapshot.fit == appliedFit_) || desktopScale != hadDesktopScale) {
    const bool fitChanged = !(snapshot.fit == appliedFit_);
    appliedFit_ = snapshot.fit;
    desktopScale_ = desktopScale;
    refreshScaleControls();
    if (fitChanged && isMac() && desktopScale_) {
      const MacDisplayFit fit{static_cast<MacDisplayFit::Mode>(appliedFit_.mode),
                              appliedFit_.uiScalePercent};
      if (save_display_fit(fit) && fitSaved_) fitSaved_();
    }
  }
  if (isMac() && !autoFitDone_ && desktopScale_ && capabilities_.is_object() && snapshot.live &&
      snapshot.videoReady && !snapshot.ending && mappingKnown_ && !snapshot.requestPending &&
      controls_host(capabilities_)) {
    if (!savedFit_) savedFit_ = read_display_fit();
    const MacDisplayFit saved = *savedFit_;
    if (saved.mode == MacDisplayFit::Mode::normal && saved.scalePercent == 0) {
      autoFitDone_ = true;
    } else {
      const RECT area = client_rect(surface_);
      const int margin = saved.mode == MacDisplayFit::Mode::fillWithMargin ? scaled(48) : 0;
      if (margin + area.bottom < area.right) {
        autoFitDone_ = true;
        sendDisplayFit(static_cast<int>(saved.mode), "recommended", saved.scalePercent);
      }
    }
  }

  if (panel_) {
    refreshFileClipboard(snapshot);
    bool fitSupported = capabilitiesKnown;
    if (fitSupported) {
      fitSupported = isMac() ? member_is_true(capabilities_, "supportsDisplayFit")
                             : json_equals_one(capabilities_, "windowsDisplayFitVersion") &&
                                   json_int(capabilities_, "windowsConfigurationVersion") == 2;
    }
    const bool usable = fitSupported && snapshot.live && snapshot.videoReady &&
                        !snapshot.requestPending && !snapshot.ending &&
                        callbacks_.fitDisplay != nullptr && controls_host(capabilities_);
    for (const int id : {260, 261, 262}) set_text_and_enabled(panelControl(id), L"", usable);
    set_text_and_enabled(panelControl(264), L"", usable && desktopScale_);
    const int scaleVersion = json_int(capabilities_, "windowsDesktopScaleVersion").value_or(0);
    const bool presets =
        isMac() ? appliedFit_.mode != DisplayFitPreference::Mode::off &&
                      member_is_true(capabilities_, "supportsDesktopScale")
                : scaleVersion == 2 ||
                      (scaleVersion == 1 && appliedFit_.mode != DisplayFitPreference::Mode::off);
    set_text_and_enabled(panelControl(263), L"", usable && presets);
    if (capabilitiesKnown && !fitSupported) {
      set_window_text_if_changed(panelControl(209),
                                 localize(L"이 컴퓨터는 화면 비율 변경을 지원하지 않아요."));
    } else if (!snapshot.fitNotice.empty()) {
      set_window_text_if_changed(panelControl(209), snapshot.fitNotice);
    }
    if (!snapshot.fitNotice.empty())
      set_window_text_if_changed(panelControl(222), snapshot.fitNotice);

    std::wstring statistics = localize(L"연결되면 수신 통계가 표시돼요.");
    const ViewerVideoRates& rates = snapshot.statistics.rates;
    if (snapshot.live && rates.valid) {
      const auto number = [](double value) { return std::format(L"{:.1f}", value); };
      statistics = localize(L"수신 ") + number(rates.receivedFps) + localize(L" · 디코드 ") +
                   number(rates.decodedFps) + localize(L" · 표시 제출 ") +
                   number(rates.presentedFps) + L" fps\n" + localize(L"영상 ") +
                   number(rates.receivedMegabitsPerSecond) + localize(L" Mbps · 버린 프레임 ") +
                   std::to_wstring(rates.droppedFrames) + L"\n" + localize(L"수신 대기 ") +
                   number(rates.averageQueueWaitMilliseconds) + localize(L" ms · 디코드 호출 ") +
                   number(rates.averageDecodeMilliseconds) + L" ms\n" +
                   localize(L"이 PC의 측정값이며 전체 연결 지연은 아니에요.");
    }
    set_window_text_if_changed(panelControl(223), statistics);
  }
}

}  // namespace pelmar
