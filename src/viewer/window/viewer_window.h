#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/handles.h"
#include "base/preferences.h"
#include "base/text.h"
#include "viewer/input/host_cursor.h"
#include "viewer/input/input_profile.h"
#include "viewer/input/input_settings_window.h"
#include "viewer/input/shortcut_translator.h"
#include "viewer/input/viewer_input.h"
#include "viewer/session/window_link.h"
#include "viewer/window/viewer_layout.h"

namespace pelmar {

// The window in which another computer's screen is shown and worked. It follows the session's
// snapshot on a timer, reaches the session only through its callbacks, and leaves the drawing of
// its surface to the decoder. UI thread, apart from the keyboard hook's thread.
class ViewerWindow {
 public:
  using Platform = ViewerInput::Platform;

  ViewerWindow(std::string sessionId, Platform platform, ViewerWindowCallbacks callbacks);
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;
  ~ViewerWindow();

  HWND surface() const { return surface_; }
  HWND settingsPanel() const { return panel_; }
  bool owns(HWND window) const;
  // Offered every queued message first. True when it was consumed.
  bool preTranslateMessage(MSG& message);
  // Called when the window has stored a new display fit for a Mac.
  void setFitSaved(std::function<void()> fitSaved) { fitSaved_ = std::move(fitSaved); }

 private:
  enum Control : int {
    appSwitcher = 101,
    zoomOut = 102,
    zoomIn = 103,
    zoomToFit = 104,
    settings = 105,
    sound = 106,
    disconnect = 107,
    status = 108,
    surfaceId = 109,
    fullscreenButton = 110,
    fetchClipboard = 111,
    sendClipboard = 112,
    clipboardNotice = 113,
    koreanEnglish = 114,
    backToThisPc = 115,
    unlockButton = 116,
    passwordEdit = 117,
    toolbarToggle = 118,
    monitors = 210,
  };

  static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK fullscreen_toolbar_drag_proc(HWND, UINT, WPARAM, LPARAM, UINT_PTR,
                                                       DWORD_PTR);

  void create();
  void updateIcons();
  HWND createControl(HWND parent, const wchar_t* className, const wchar_t* text, int id,
                     DWORD style);
  void destroy();

  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> handleWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> handleSurfaceMessage(UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> handlePanelMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void command(int id, int notification, HWND from);
  void followVisibility(bool showMessage);
  void failInput();

  // Layout and full screen.
  void layout();
  void toggleFullscreen();
  void placeFullscreenToolbar(std::optional<POINT> screenPoint, bool moveOnly);
  void updateToolbarToggle(HWND toggle, bool collapsed, bool first);
  void drawToolbarToggle(const DRAWITEMSTRUCT& item);
  void endToolbarDrag();
  LRESULT fullscreenToggleMessage(HWND toggle, UINT message, WPARAM wParam, LPARAM lParam);
  void setZoom(double zoom);
  void updateViewport();
  void requestRedraw(bool staleCheck);
  void requestClose();
  void focusToolbar();

  // The snapshot.
  void refresh();
  void refreshControls(const ViewerSnapshot& snapshot, bool capabilitiesKnown);
  std::wstring statusText(const ViewerSnapshot& snapshot, const std::wstring& hostName) const;
  void showNotice(std::wstring text, Milliseconds lifetime);

  // The pointer.
  std::optional<LRESULT> pointerMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool sendPointer(std::string_view kind, POINT point, int clickCount, unsigned button);
  bool startRelativeCapture();
  void endRelativeCapture();
  bool releaseCaptureAtToolbar();
  void rawInput(LPARAM lParam);
  void releaseSurfaceCapture();
  HCURSOR cursorAt(POINT point);

  // The keyboard.
  std::optional<LRESULT> keyboardMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool routeKey(UINT message, std::uint32_t key, LPARAM lParam);
  bool sendKeyToHost(const ShortcutTranslator::KeyEvent& event);
  void resetKeyState();
  void returnInputToLocal();
  void toggleRemoteInputSource();
  void sendAppSwitcher();
  void startKeyboardHook();
  void stopKeyboardHook();
  void publishHookState();
  bool localInputMethodTakes(std::uint32_t key, std::uint32_t identity);
  // The hook's thread: installs the hook, serves it until told to quit, and removes it.
  static void run_viewer_keyboard_hook(std::promise<DWORD>& started);
  static LRESULT CALLBACK viewer_keyboard_hook(int code, WPARAM message, LPARAM record);
  LRESULT hookKey(WPARAM message, const KBDLLHOOKSTRUCT& record);

  // The settings.
  void openInputSettings();
  bool saveInputSettings(const DesktopInputSettings& candidate);
  std::wstring inputSourceText(const ViewerSnapshot& snapshot) const;
  // The password row of a locked Mac: shown while the snapshot carries an unlock token.
  void refreshPasswordRow(const std::string& token);
  void submitMacUnlock();
  // The file copy-and-paste trial of the settings panel.
  void fileClipboardCommand(int id);
  void refreshFileClipboard(const ViewerSnapshot& snapshot);

  // The screen and quality panel.
  void openSettingsPanel();
  void createSettingsPanel();
  void layoutSettingsPanel();
  void scrollPanel(int offset);
  void updateVideoLabels();
  void refreshVideoChoices();
  void applyVideoChoice();
  void scheduleVideoChoice();
  void applyFitChoice(int mode, bool fromSlider);
  void sendDisplayFit(int mode, const std::string& preset, int scale);
  void refreshScaleControls();
  bool supportsDesktopScale();
  int selectedScalePercent() const;
  void sliderMoved(HWND slider, int code);
  void showGameHelp();
  HWND panelControl(int id) const { return panel_ ? GetDlgItem(panel_, id) : nullptr; }

  bool isMac() const { return platform_ == Platform::mac; }
  bool isOutOfSight() const { return hidden_ || (window_ && IsIconic(window_)); }
  bool surfaceFocused() const { return surface_ && GetFocus() == surface_; }
  int scaled(int length) const { return scale_for_dpi(length, dpi_); }
  void setButtons(int id, const std::wstring& text, std::optional<bool> enabled);

  // Members are grouped by their size, which keeps the object free of padding.
  const std::string sessionId_;
  ViewerWindowCallbacks callbacks_;
  std::function<void()> fitSaved_;
  ViewerInput input_;
  DesktopInputSettings settings_;
  ShortcutTranslator translator_;
  std::unique_ptr<InputSettingsWindow> inputSettings_;
  HostCursor hostCursor_;
  CursorIcon cursorIcon_;
  ViewerPlacement cursorMapping_;

  GdiObject<HFONT> font_;
  GdiObject<HFONT> panelFont_;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  HWND window_ = nullptr;
  HWND surface_ = nullptr;
  HWND status_ = nullptr;
  HWND toggle_ = nullptr;
  HWND tooltip_ = nullptr;
  HWND password_ = nullptr;
  HWND unlock_ = nullptr;
  HWND monitorList_ = nullptr;
  HWND panel_ = nullptr;
  HWND fullscreenBar_ = nullptr;
  HWND fullscreenToggle_ = nullptr;
  std::array<HWND, kToolbarButtons> buttons_{};
  std::array<HWND, 4> fullscreenButtons_{};
  std::string shownUnlockToken_;
  std::shared_ptr<const std::vector<std::string>> shownFileNames_ = empty_shared_list();

  // Full screen and the toolbar.
  ViewerZoom zoom_;
  LONG_PTR savedStyle_ = 0;
  LONG_PTR savedExStyle_ = 0;
  double barX_ = 1.0;
  double barY_ = 0.0;

  // What the snapshot last said.
  Json capabilities_;
  std::uint64_t videoRestart_ = 0;
  Json displays_;
  std::vector<std::uint32_t> displayIds_;
  std::vector<int> frameRates_;
  DisplayFitPreference appliedFit_;
  TimePoint applyAt_;
  std::wstring noticeText_;
  TimePoint noticeUntil_;
  std::wstring inputSource_;
  TimePoint lastQueryAt_;
  TimePoint lastHeartbeatAt_;

  // Key state, forgotten by resetKeyState.
  std::set<std::uint32_t> consumedChords_;
  std::set<std::uint32_t> locallyPassed_;
  std::uint64_t seenReleaseGeneration_ = 0;

  std::thread hookThread_;

  // Four bytes each.
  const Platform platform_;
  UINT dpi_ = 96;
  UINT panelDpi_ = 96;
  int panelScroll_ = 0;
  WINDOWPLACEMENT savedPlacement_{sizeof(WINDOWPLACEMENT)};
  POINT dragToolbarAt_{};
  POINT dragCursorAt_{};
  VideoSettings video_;
  std::optional<std::uint32_t> hookModifiers_;
  // The saved Mac fit, read once for the automatic fit.
  std::optional<MacDisplayFit> savedFit_;
  ClickCounter clicks_;
  int clickCount_ = 0;
  std::optional<POINT> pendingDoubleClick_;
  int keyboardType_ = 0;
  // Shared with the keyboard hook's thread.
  std::atomic<std::uint32_t> hookFlags_ = 2;
  std::atomic<std::uint32_t> hookChords_ = 0;
  std::atomic<DWORD> hookThreadId_ = 0;

  std::array<std::uint16_t, 512> processKeys_{};
  wchar_t highSurrogate_ = 0;

  // The keyboard hook's own.
  std::array<bool, 256> takenByHook_{};
  std::atomic<std::uint8_t> hangulHeld_ = 0;
  bool swallowSpace_ = false;

  bool embeddedCursor_ = false;
  bool fullscreen_ = false;
  bool collapsed_ = false;
  bool fullscreenCollapsed_ = false;
  bool dragging_ = false;
  bool dragMoved_ = false;
  bool desktopScale_ = false;
  bool autoFitDone_ = false;
  bool soundAvailable_ = false;
  bool muted_ = false;
  bool mappingKnown_ = false;
  bool live_ = false;
  bool videoReady_ = false;
  bool applyPending_ = false;
  bool composing_ = false;
  bool toolbarKeyboardMode_ = false;
  bool relativeCapture_ = false;
  bool closing_ = false;
  bool destroyed_ = false;
  bool hidden_ = false;
  bool wasOutOfSight_ = false;
};

}  // namespace pelmar
