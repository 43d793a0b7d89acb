// The screen and quality panel of the viewer window.
#include <windows.h>

#include <commctrl.h>

#include "base/error.h"
#include "base/preferences.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

// Intended client size before DPI scaling; createSettingsPanel adds the frame around it.
constexpr SIZE kPanelSize{560, 640};
// Height of the scrolled content before scaling, equal to the Windows height plus kMacShift (1070
// + 76). It must grow along with the rows in layoutSettingsPanel: the last one ends at 1004 + 32 =
// 1036 on Windows, which leaves 34 below it.
constexpr int kMacContentHeight = 1146;
constexpr int kWindowsContentHeight = 1070;
// Room for the two Mac-only game help controls. They occupy 472 to 537, and the section that
// starts at 472 on Windows starts at 548 on a Mac.
constexpr int kMacShift = 76;
constexpr int kScrollLine = 36;
constexpr Milliseconds kApplyDelay{200};

// Ties one video setting to its control ids. firstTick is the first of three consecutive ids for
// the labels under the slider, so those ids must stay free, and y is the unscaled top of the row.
struct SliderRow {
  int title;
  int value;
  int slider;
  int firstTick;
  int y;
  const wchar_t* text;
  VideoChoice choice;
};

// Shown from top to bottom in this order. The slider ids do not follow it: bitrate uses 213 and
// frame rate 212, and other methods address them by those numbers.
constexpr SliderRow kRows[] = {
    {201, 230, 211, 240, 52, L"전송 해상도", VideoChoice::longEdge},
    {202, 231, 213, 243, 127, L"비트레이트", VideoChoice::bitrate},
    {203, 232, 212, 246, 202, L"프레임", VideoChoice::frameRate},
};

// Replaces the whole list. A selection of -1 leaves the combo box with nothing selected, as
// refreshVideoChoices asks for when there are no displays.
void fill_combo(HWND combo, const std::vector<std::wstring>& texts, int selection) {
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (const std::wstring& text : texts) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  SendMessageW(combo, CB_SETCURSEL, selection, 0);
}

int slider_position(HWND slider) {
  return static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0));
}

void set_slider(HWND slider, int count, int position) {
  // Positions are indexes, so five choices give the range 0 to 4; an empty list gives 0 to 0
  // rather than a negative end. The range must come before the position, which the trackbar limits
  // to the range in force.
  SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, std::max(count - 1, 0)));
  SendMessageW(slider, TBM_SETPOS, TRUE, position);
}

}  // namespace

namespace {

// The list a slider's position indexes into. Resolution and bitrate depend on whether the host is
// a Mac, while frame rates are passed in because refreshVideoChoices derives them from the host's
// capabilities.
std::vector<int> choices_of(VideoChoice choice, bool isMac, const std::vector<int>& frameRates) {
  switch (choice) {
    case VideoChoice::longEdge:
      return long_edge_choices(isMac);
    case VideoChoice::bitrate:
      return bitrate_choices(isMac);
    case VideoChoice::frameRate:
      return frameRates;
  }
  return {};
}

}  // namespace

// The panel is created once and afterwards only hidden by closing it, so opening it again finds
// the controls as they were. If creation throws, nothing is shown.
void ViewerWindow::openSettingsPanel() {
  if (!panel_) createSettingsPanel();
  ShowWindow(panel_, SW_SHOWNORMAL);
  SetForegroundWindow(panel_);
  SetFocus(panelControl(211));
}

void ViewerWindow::createSettingsPanel() {
  const INITCOMMONCONTROLSEX bars{sizeof(bars), ICC_BAR_CLASSES};
  // Registers the trackbar class, which must exist before the first slider is created below.
  require(InitCommonControlsEx(&bars), "Viewer slider controls unavailable");
  panel_ =
      CreateWindowExW(WS_EX_DLGMODALFRAME | ui_reading_order_style(), L"PelmarRemoteWorkspace",
                      localize(L"화면·화질 설정"), WS_CAPTION | WS_VSCROLL | WS_SYSMENU,
                      CW_USEDEFAULT, CW_USEDEFAULT, scaled(kPanelSize.cx), scaled(kPanelSize.cy),
                      window_, nullptr, GetModuleHandleW(nullptr), this);
  require(panel_ != nullptr, "Viewer settings unavailable");
  try {
    // The panel may open on a monitor with another DPI than the main window, whose scale was used
    // for the first size. The real DPI is read once the window exists, and the outer size is
    // worked out again from the wanted client size.
    panelDpi_ = GetDpiForWindow(panel_);
    panelFont_ = create_ui_font(14, FW_NORMAL, panelDpi_);
    RECT frame{0, 0, scale_for_dpi(kPanelSize.cx, panelDpi_),
               scale_for_dpi(kPanelSize.cy, panelDpi_)};
    AdjustWindowRectExForDpi(&frame, WS_CAPTION | WS_VSCROLL | WS_SYSMENU, FALSE,
                             WS_EX_DLGMODALFRAME, panelDpi_);
    SetWindowPos(panel_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // On a small screen at a large scale the panel scrolls within what the screen can show.
    keep_within_work_area(panel_);

    const auto add = [&](const wchar_t* type, const wchar_t* text, int id, DWORD style = 0) {
      return createControl(panel_, type, text, id, style);
    };
    add(L"STATIC", localize(L"영상"), 200);
    for (const SliderRow& row : kRows) {
      add(L"STATIC", localize(row.text), row.title);
      add(L"STATIC", L"", row.value, SS_RIGHT);
      const HWND slider = add(TRACKBAR_CLASSW, L"", row.slider, TBS_AUTOTICKS);
      // Slider positions are indexes into this list, so the present value from video_ has to be
      // looked up in it first.
      const std::vector<int> choices = choices_of(row.choice, isMac(), frameRates_);
      const int current = row.choice == VideoChoice::longEdge  ? video_.longEdge
                          : row.choice == VideoChoice::bitrate ? video_.bitrate
                                                               : video_.fps;
      set_slider(slider, static_cast<int>(choices.size()), choice_index(choices, current));
      // Left, centre and right alignment puts the labels under the start, middle and end of the
      // slider.
      add(L"STATIC", L"", row.firstTick, SS_LEFT);
      add(L"STATIC", L"", row.firstTick + 1, SS_CENTER);
      add(L"STATIC", L"", row.firstTick + 2, SS_RIGHT);
    }
    add(L"STATIC",
        localize(L"긴 쪽의 최대 픽셀 수예요. 화면 비율은 유지하고 원본보다 키우지 않아요."), 204);
    add(L"STATIC", localize(L"입력"), 205);
    add(L"BUTTON", localize(L"키보드·마우스 설정\n한/영 전환 · 단축키 · 시스템 키 · 마우스"), 206,
        BS_MULTILINE);
    if (isMac()) {
      add(L"STATIC", localize(L"게임 연결 도움말"), 270);
      add(L"BUTTON", localize(L"게임만 켜면 원격제어가 끊긴다면?"), 271);
    }
    add(L"STATIC", localize(L"작업 화면"), 207);
    // WS_GROUP starts the radio group. The ids 260 to 262 must stay consecutive and in the order
    // of the fit modes 0, 1 and 2, because refreshScaleControls computes 260 + mode.
    add(L"BUTTON", localize(L"일반 모드"), 260, BS_AUTORADIOBUTTON | WS_GROUP);
    add(L"BUTTON", localize(L"화면 꽉 채우기 (안전 여백 있음)"), 261, BS_AUTORADIOBUTTON);
    add(L"BUTTON", localize(L"화면 꽉 채우기 (안전 여백 없음)"), 262, BS_AUTORADIOBUTTON);
    set_checked(panelControl(260), true);
    add(L"STATIC", localize(isMac() ? L"Mac 화면 배율" : L"Windows 화면 배율"), 208);
    // The order large, recommended, compact is relied on by index in refreshScaleControls and
    // applyFitChoice. This box and slider 264 share one place, and only one of them is shown,
    // depending on supportsDesktopScale.
    fill_combo(add(WC_COMBOBOXW, L"", 263, CBS_DROPDOWNLIST | WS_VSCROLL),
               {localize(L"125% · 크게 보기 · 추천"), localize(L"100% · 기본"),
                localize(L"80% · 넓은 작업 공간")},
               1);
    const HWND scale = add(TRACKBAR_CLASSW, L"", 264, TBS_AUTOTICKS);
    SendMessageW(scale, TBM_SETRANGE, TRUE, MAKELPARAM(0, 4));
    SendMessageW(scale, TBM_SETTICFREQ, 1, 0);
    add(L"STATIC", L"", 265, SS_RIGHT);
    add(L"STATIC", L"", 209);
    add(L"BUTTON", localize(L"완료"), 221);
    add(L"STATIC", localize(L"설정은 선택하면 바로 적용돼요."), 222);
    add(L"STATIC", localize(L"수신 통계를 모으고 있어요."), 223);
    add(L"BUTTON", localize(L"실험실 · 파일 복사·붙여넣기"), 280, BS_AUTOCHECKBOX);
    add(L"BUTTON", localize(L"복사한 파일 보내기"), 281);
    add(L"BUTTON", localize(L"공유 파일 목록"), 282);
    add(WC_COMBOBOXW, L"", 283, CBS_DROPDOWNLIST | WS_VSCROLL);
    add(L"BUTTON", localize(L"선택한 파일 받기"), 284);
    add(L"BUTTON", localize(L"받은 파일 복사"), 285);
    add(L"BUTTON", localize(L"전송 취소"), 286);
    add(L"STATIC", L"", 287);
    // The same ids as controls of the main window, reused here under a different parent.
    add(L"BUTTON", localize(L"소리 켬"), sound);
    add(L"BUTTON", localize(L"클립보드 가져오기"), fetchClipboard);
    add(L"BUTTON", localize(L"클립보드 보내기"), sendClipboard);
    // Each refresh enables what the file clipboard's status allows.
    for (const int id : {280, 281, 282, 283, 284, 285, 286}) EnableWindow(panelControl(id), FALSE);
    // Reaches only children that already exist, so it has to follow the last control.
    if (panelFont_) set_font_on_children(panel_, panelFont_.get());

    refreshScaleControls();
    layoutSettingsPanel();
    // Needed before refreshVideoChoices, which returns early without capabilities and rewrites the
    // labels only when the frame rates change.
    updateVideoLabels();
    refreshVideoChoices();
  } catch (...) {
    // A later "설정" tries again from the start.
    DestroyWindow(panel_);
    panel_ = nullptr;
    throw;
  }
}

// Returns a result for messages the panel deals with and nullopt for the others, leaving those to
// the caller. Scroll, slider and command messages are passed on to the methods that own that work.
std::optional<LRESULT> ViewerWindow::handlePanelMessage(UINT message, WPARAM wParam,
                                                        LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      layoutSettingsPanel();
      return 0;
    case WM_CLOSE:
      // Closing hides the panel without destroying it, and the focus goes back to the remote
      // surface.
      ShowWindow(panel_, SW_HIDE);
      SetFocus(surface_);
      return 0;
    case WM_VSCROLL: {
      // A non-zero lParam means the message comes from a scroll bar control rather than the
      // panel's own bar.
      if (lParam != 0) return std::nullopt;
      // Asks for the full 32-bit track position; the one packed into wParam has only 16 bits.
      SCROLLINFO info{.cbSize = sizeof(info), .fMask = SIF_ALL};
      GetScrollInfo(panel_, SB_VERT, &info);
      int offset = panelScroll_;
      const int line = scale_for_dpi(kScrollLine, panelDpi_);
      switch (LOWORD(wParam)) {
        case SB_LINEUP:
          offset -= line;
          break;
        case SB_LINEDOWN:
          offset += line;
          break;
        case SB_PAGEUP:
          offset -= static_cast<int>(info.nPage);
          break;
        case SB_PAGEDOWN:
          offset += static_cast<int>(info.nPage);
          break;
        case SB_TOP:
          offset = 0;
          break;
        case SB_BOTTOM:
          // Beyond the last valid offset on purpose of the clamp in layoutSettingsPanel: with 1070
          // of content and a client height of 640, 1069 becomes 430.
          offset = info.nMax;
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          offset = info.nTrackPos;
          break;
        default:
          break;
      }
      scrollPanel(offset);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // One wheel notch is 120 and moves 96 pixels at 96 DPI or 144 at 144 DPI; finer wheels send
      // smaller deltas and move proportionally less. Turning the wheel forward gives a positive
      // delta, which lowers the offset. The cast keeps the arithmetic signed.
      scrollPanel(panelScroll_ -
                  96 * GET_WHEEL_DELTA_WPARAM(wParam) / 120 * static_cast<int>(panelDpi_) / 96);
      return 0;
    case WM_HSCROLL:
      sliderMoved(reinterpret_cast<HWND>(lParam), LOWORD(wParam));
      return 0;
    case WM_DPICHANGED: {
      // Set before the move, because the resize that follows sends WM_SIZE and the layout it
      // triggers must already use the new DPI.
      panelDpi_ = HIWORD(wParam);
      move_to_suggested_place(panel_, lParam);
      // The controls get the new font before the old one is replaced and destroyed, so they do not
      // hold a deleted handle. If no font can be made, the old one stays in use.
      if (GdiObject<HFONT> font = create_ui_font(14, FW_NORMAL, panelDpi_)) {
        set_font_on_children(panel_, font.get());
        panelFont_ = std::move(font);
      }
      layoutSettingsPanel();
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      return plain_static_colours(wParam);
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    default:
      return std::nullopt;
  }
}

// Turns a click on one of the file controls into a single callback with an action and a file name.
// The name stays empty except for 284; the action starts as Receive, which 284 and 285 both keep.
void ViewerWindow::fileClipboardCommand(int id) {
  if (!callbacks_.fileClipboard || !panel_) return;
  std::string name;
  ViewerFileClipboard::Action action = ViewerFileClipboard::Action::Receive;
  switch (id) {
    case 280:
      // An automatic check box has already flipped when its click arrives, so its present state is
      // the one the user asked for.
      action = SendMessageW(panelControl(280), BM_GETCHECK, 0, 0) == BST_CHECKED
                   ? ViewerFileClipboard::Action::TurnOn
                   : ViewerFileClipboard::Action::TurnOff;
      break;
    case 281:
      action = ViewerFileClipboard::Action::SendCopied;
      break;
    case 282:
      action = ViewerFileClipboard::Action::List;
      break;
    case 284: {
      // The index is checked against shownFileNames_, the list the box was filled from. With
      // nothing selected the message returns -1, and no request is made.
      const LRESULT selected = SendMessageW(panelControl(283), CB_GETCURSEL, 0, 0);
      if (!shownFileNames_ || selected < 0 ||
          static_cast<std::size_t>(selected) >= shownFileNames_->size()) {
        return;
      }
      name = (*shownFileNames_)[static_cast<std::size_t>(selected)];
      break;
    }
    case 285:
      break;
    case 286:
      action = ViewerFileClipboard::Action::Cancel;
      break;
    default:
      return;
  }
  callbacks_.fileClipboard(action, panel_, name);
}

// Brings the file controls into line with the session's status. The enabled states are derived
// afresh from the snapshot each time, so no control depends on what an earlier refresh left
// behind.
void ViewerWindow::refreshFileClipboard(const ViewerSnapshot& snapshot) {
  const FileClipboardStatus& status = snapshot.fileClipboardStatus;
  // Common condition for starting a transfer action; an ending session or a running transfer
  // disables them together.
  const bool base = status.enabled && snapshot.live && !snapshot.ending && !status.busy;
  const HWND list = panelControl(283);
  // The list is refilled only when the names differ, so a plain status refresh does not disturb
  // the selection. shownFileNames_ is updated together with the box so that indexes keep matching.
  if (status.names != shownFileNames_ && list) {
    const LRESULT previous = SendMessageW(list, CB_GETCURSEL, 0, 0);
    shownFileNames_ = status.names;
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    const std::size_t count = shownFileNames_ ? shownFileNames_->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::wstring name = utf8_to_wide((*shownFileNames_)[i]);
      SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    if (count != 0) {
      // The selection is kept by index, not by name: index 1 survives if the new list has two
      // entries, while 3, or no selection at all, falls back to the first.
      const bool kept = previous >= 0 && static_cast<std::size_t>(previous) < count;
      SendMessageW(list, CB_SETCURSEL, kept ? static_cast<WPARAM>(previous) : 0, 0);
    }
  }
  const bool listed = shownFileNames_ && !shownFileNames_->empty();
  // The check box follows the reported status, so a click that did not change the session is
  // undone by the next refresh.
  SendMessageW(panelControl(280), BM_SETCHECK, status.enabled ? BST_CHECKED : BST_UNCHECKED, 0);
  EnableWindow(panelControl(280), callbacks_.fileClipboard != nullptr);
  EnableWindow(panelControl(281), base && status.canSend);
  EnableWindow(panelControl(282), base && status.canList);
  EnableWindow(list, base && status.canList);
  EnableWindow(panelControl(284), base && status.canList && listed);
  EnableWindow(panelControl(285), base && status.canList && !status.received.empty());
  // The reverse of the other buttons: cancelling makes sense only while a transfer is running.
  EnableWindow(panelControl(286), status.enabled && status.busy);
  set_window_text_if_changed(panelControl(287), status.status);
}

void ViewerWindow::scrollPanel(int offset) {
  // May be out of range here, even negative; layoutSettingsPanel clamps it before using it.
  panelScroll_ = offset;
  layoutSettingsPanel();
  InvalidateRect(panel_, nullptr, TRUE);
}

// Places the panel's controls for the present size, DPI and scroll offset. Scrolling works by
// moving the controls, so a scroll runs this whole method again. Does nothing while panel_ is
// null, as it still is during the panel's CreateWindowExW call.
void ViewerWindow::layoutSettingsPanel() {
  if (!panel_) return;
  const auto s = [&](int length) { return scale_for_dpi(length, panelDpi_); };
  const RECT area = client_rect(panel_);
  const int content = s(isMac() ? kMacContentHeight : kWindowsContentHeight);
  // Clamped on each pass, since a taller window lowers the largest valid offset. If the content
  // fits entirely, the limit and the offset are 0.
  panelScroll_ = std::clamp(panelScroll_, 0, std::max(0, content - static_cast<int>(area.bottom)));
  const SCROLLINFO info{.cbSize = sizeof(info),
                        .fMask = SIF_RANGE | SIF_PAGE | SIF_POS,
                        .nMin = 0,
                        .nMax = content - 1,
                        .nPage = static_cast<UINT>(std::max<LONG>(area.bottom, 0)),
                        .nPos = panelScroll_};
  SetScrollInfo(panel_, SB_VERT, &info, TRUE);
  // Leaves a margin of 24 on both sides, so 560 gives 512 at 96 DPI. The minimum keeps the widths
  // derived from it from shrinking to nothing in a narrow window.
  const int width = std::max(s(180), static_cast<int>(area.right) - s(48));
  const int left = s(24);
  // Mind the units: y is unscaled and gets its scaling and scroll offset here, while x, w and h
  // must already be in pixels. Ids without a control are skipped.
  const auto place = [&](int id, int x, int y, int w, int h) {
    if (const HWND control = panelControl(id)) {
      MoveWindow(control, x, s(y) - panelScroll_, w, h, TRUE);
    }
  };
  place(200, left, 18, width, s(26));
  for (const SliderRow& row : kRows) {
    place(row.title, left, row.y, s(150), s(22));
    place(row.value, area.right - s(210), row.y, s(186), s(22));
    place(row.slider, left, row.y + 22, width, s(27));
    // Thirds of the slider's width: for a width of 512 the labels start at 24, 194 and 365 and are
    // 170 wide.
    for (int i = 0; i < 3; ++i)
      place(row.firstTick + i, left + i * width / 3, row.y + 49, width / 3, s(20));
  }
  place(204, left, 284, width, s(38));
  place(222, left, 324, width, s(30));
  place(205, left, 362, width, s(26));
  place(206, left, 392, width, s(74));
  const int shift = isMac() ? kMacShift : 0;
  if (isMac()) {
    place(270, left, 472, width, s(26));
    place(271, left, 503, width, s(34));
  }
  place(207, left, 472 + shift, width, s(26));
  for (int i = 0; i < 3; ++i) place(260 + i, left, 506 + 38 * i + shift, width, s(32));
  const int valueWidth = s(isMac() ? 100 : 68);
  place(208, left, 624 + shift, s(150), s(24));
  // For a drop-down box the height includes the opened list, so 200 does not overlap the rows
  // below while it is closed.
  place(263, left + s(152), 620 + shift, width - s(152), s(200));
  // Takes the place of the combo box but leaves room for the value label. On Windows at 96 DPI
  // with a width of 512 it is 288 wide and ends at 464, 4 before the label at 468.
  place(264, left + s(152), 620 + shift, width - s(152) - valueWidth - s(4), s(30));
  place(265, left + width - valueWidth, 624 + shift, valueWidth, s(24));
  place(209, left, 655 + shift, width, s(30));
  place(223, left, 690 + shift, width, s(72));
  place(sound, left, 775 + shift, s(105), s(34));
  place(fetchClipboard, s(135), 775 + shift, s(150), s(34));
  place(sendClipboard, s(291), 775 + shift, s(150), s(34));
  place(280, left, 818 + shift, width, s(30));
  // Two buttons with a gap of 8: a width of 512 gives 252 for both. The row of three below works
  // alike, with two gaps and 165 for a button.
  const int half = (width - s(8)) / 2;
  place(281, left, 852 + shift, half, s(30));
  place(282, left + half + s(8), 852 + shift, half, s(30));
  place(283, left, 889 + shift, width, s(150));
  const int third = (width - s(16)) / 3;
  for (int i = 0; i < 3; ++i) place(284 + i, left + i * (third + s(8)), 925 + shift, third, s(30));
  place(287, left, 965 + shift, width, s(28));
  place(221, left + width - s(90), 1004 + shift, s(90), s(32));
}

// Rewrites the labels from the slider positions rather than from video_, so they follow a drag
// before anything is sent.
void ViewerWindow::updateVideoLabels() {
  if (!panel_) return;
  for (const SliderRow& row : kRows) {
    const std::vector<int> choices = choices_of(row.choice, isMac(), frameRates_);
    // The first text is the chosen value and the other three go under the slider. With no choices
    // they stay blank.
    std::array<std::wstring, 4> texts;
    if (choices.empty()) {
      texts[0] = localize(L"사용할 수 없음");
    } else {
      // The slider's range can lag behind the list, so the position is limited before it is used
      // as an index.
      const int index = std::clamp(slider_position(panelControl(row.slider)), 0,
                                   static_cast<int>(choices.size()) - 1);
      const int value = choices[static_cast<std::size_t>(index)];
      texts[0] = video_choice_label(row.choice, value);
      // A value of 0 gets no "longest edge up to" prefix, since its label does not state a limit
      // in pixels.
      if (row.choice == VideoChoice::longEdge && value != 0)
        texts[0] = localize(L"긴 쪽 최대 ") + texts[0];
      texts[1] = video_choice_label(row.choice, choices.front());
      // The middle entry is the one labelled as recommended: index 2 for a list of five, and also
      // 2 for a list of four.
      texts[2] = localize(L"추천 ") + video_choice_label(row.choice, choices[choices.size() / 2]);
      texts[3] = video_choice_label(row.choice, choices.back());
    }
    set_window_text_if_changed(panelControl(row.value), texts[0]);
    for (int i = 0; i < 3; ++i)
      set_window_text_if_changed(panelControl(row.firstTick + i), texts[i + 1]);
  }
}

// Takes over displays and frame rates from the host's capabilities. Lists are compared with the
// stored ones first, so repeated calls with unchanged capabilities leave the controls alone.
void ViewerWindow::refreshVideoChoices() {
  if (capabilities_.is_null()) return;
  const int selected =
      monitorList_ ? static_cast<int>(SendMessageW(monitorList_, CB_GETCURSEL, 0, 0)) : -1;
  // The display is remembered by id before the lists change, because an index into the old list
  // may mean another display in the new one. A valid selection in the box wins over the id
  // reported by the host.
  std::uint32_t current = json_unsigned(capabilities_.at("geometry"), "displayID").value_or(0);
  if (selected >= 0 && static_cast<std::size_t>(selected) < displayIds_.size()) {
    current = displayIds_[static_cast<std::size_t>(selected)];
  }
  const Json displays = capabilities_.value("displays", Json::array());
  if (displays != displays_) {
    displays_ = displays;
    displayIds_.clear();
    std::vector<std::wstring> names;
    // Stays at the first entry if the remembered display is no longer in the list.
    int selection = 0;
    for (const Json& display : displays) {
      const auto id = static_cast<std::uint32_t>(json_unsigned(display, "id").value_or(0));
      if (id == current) selection = static_cast<int>(displayIds_.size());
      displayIds_.push_back(id);
      names.push_back(utf8_to_wide(json_string(display, "name").value_or("")));
    }
    fill_combo(monitorList_, names, names.empty() ? -1 : selection);
    // The monitor list is shown from two displays on, so a changed count can alter the toolbar.
    layout();
  }
  const std::vector<int> rates = frame_rate_choices(isMac(), capabilities_);
  if (rates != frameRates_) {
    frameRates_ = rates;
    if (const HWND slider = panelControl(212)) {
      // Looks the current frame rate up again, as its index may have moved; a rate that is no
      // longer offered puts the slider at the start.
      const auto found = std::ranges::find(frameRates_, video_.fps);
      set_slider(slider, static_cast<int>(frameRates_.size()),
                 found == frameRates_.end() ? 0 : static_cast<int>(found - frameRates_.begin()));
    }
    updateVideoLabels();
  }
}

// Sets a deadline 200 ms ahead. A further call replaces it, so a burst of slider steps pushes the
// deadline back instead of asking for a change per step.
void ViewerWindow::scheduleVideoChoice() {
  applyPending_ = true;
  applyAt_ = monotonic_now() + kApplyDelay;
}

// Builds one request from the display chosen in the toolbar and the three video settings. Nothing
// is sent while the capabilities are unknown or the window is closing.
void ViewerWindow::applyVideoChoice() {
  if (!callbacks_.configureScreen || capabilities_.is_null() || closing_) return;
  const auto index = [&](int slider, const std::vector<int>& choices, int current) {
    const HWND control = panelControl(slider);
    // Without a panel there is no slider to read, so the index comes from the present setting;
    // this lets a change of monitor work before the panel has been opened.
    return control ? slider_position(control) : choice_index(choices, current);
  };
  const std::vector<int> edges = long_edge_choices(isMac());
  const std::vector<int> bitrates = bitrate_choices(isMac());
  const int display = static_cast<int>(SendMessageW(monitorList_, CB_GETCURSEL, 0, 0));
  const int fps = index(212, frameRates_, video_.fps);
  const int edge = index(211, edges, video_.longEdge);
  const int bitrate = index(213, bitrates, video_.bitrate);
  const auto inside = [](int i, std::size_t size) {
    return i >= 0 && static_cast<std::size_t>(i) < size;
  };
  // One index out of range stops the whole request. This covers an empty monitor list, where the
  // box reports -1, and empty frame rates.
  if (!inside(display, displayIds_.size()) || !inside(fps, frameRates_.size()) ||
      !inside(edge, edges.size()) || !inside(bitrate, bitrates.size())) {
    return;
  }
  const Json request = {{"displayID", displayIds_[static_cast<std::size_t>(display)]},
                        {"longEdge", edges[static_cast<std::size_t>(edge)]},
                        {"fps", frameRates_[static_cast<std::size_t>(fps)]},
                        {"bitrate", bitrates[static_cast<std::size_t>(bitrate)]}};
  const bool sent = callbacks_.configureScreen(request);
  if (const HWND notice = panelControl(222)) {
    set_window_text_if_changed(notice,
                               localize(sent ? L"선택한 설정을 적용하고 있어요."
                                             : L"설정을 적용하지 못했어요. 현재 화면은 유지돼요."));
  }
}

void ViewerWindow::sliderMoved(HWND slider, int code) {
  const int id = GetDlgCtrlID(slider);
  // The scale slider updates its label during a drag but is applied only when the movement ends,
  // and at once rather than through the delay.
  if (id == 264) {
    set_window_text_if_changed(panelControl(265), scale_label(selectedScalePercent()));
    if (code == TB_ENDTRACK) applyFitChoice(static_cast<int>(appliedFit_.mode), true);
    return;
  }
  updateVideoLabels();
  // Together the two checks leave out only TB_THUMBTRACK, which arrives repeatedly during a drag.
  // Key steps, clicks on the track and the end of a movement set the deadline.
  if (code != TB_THUMBTRACK && code != TB_ENDTRACK) scheduleVideoChoice();
  if (code == TB_ENDTRACK) scheduleVideoChoice();
}

// On a Mac the last known answer is kept while the capabilities are missing, so the controls do
// not switch back and forth. On Windows the answer is worked out afresh and needs both versions to
// be exactly 2.
bool ViewerWindow::supportsDesktopScale() {
  if (isMac()) {
    if (capabilities_.is_object()) desktopScale_ = display_fit_supported(capabilities_);
    return desktopScale_;
  }
  return capabilities_.is_object() && json_int(capabilities_, "windowsDesktopScaleVersion") == 2 &&
         json_int(capabilities_, "windowsDesktopScalePercentVersion") == 2;
}

int ViewerWindow::selectedScalePercent() const {
  const HWND slider = panelControl(264);
  // 0 stands for no chosen scale, the same value applyFitChoice sends when the host does not
  // support scaling.
  return slider ? scale_percent_at(isMac(), slider_position(slider)) : 0;
}

// Makes the scale controls show the applied fit, discarding a selection that has not been applied.
// Callers who need the user's choice must read it first.
void ViewerWindow::refreshScaleControls() {
  if (!panel_) return;
  desktopScale_ = supportsDesktopScale();
  const HWND presets = panelControl(263);
  const HWND slider = panelControl(264);
  const HWND value = panelControl(265);
  ShowWindow(presets, desktopScale_ ? SW_HIDE : SW_SHOWNA);
  ShowWindow(slider, desktopScale_ ? SW_SHOWNA : SW_HIDE);
  ShowWindow(value, desktopScale_ ? SW_SHOWNA : SW_HIDE);
  if (desktopScale_) {
    if (isMac()) {
      // A Mac has six positions and Windows five. The range is set again here because the panel
      // creates the slider with 0 to 4.
      SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 5));
      SendMessageW(slider, TBM_SETPOS, TRUE, scale_position_of(true, appliedFit_.uiScalePercent));
      set_window_text_if_changed(value, scale_label(appliedFit_.uiScalePercent));
    } else {
      int scale = appliedFit_.uiScalePercent;
      // With no scale applied yet, the slider shows the host's reported percentage, or 100 if it
      // reports none.
      if (scale == 0) scale = json_int(capabilities_, "windowsCurrentDpiPercent").value_or(100);
      SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 4));
      SendMessageW(slider, TBM_SETPOS, TRUE, scale_position_of(false, scale));
      set_window_text_if_changed(value, std::to_wstring(scale) + L"%");
    }
  }
  for (int mode = 0; mode < 3; ++mode) {
    set_checked(panelControl(260 + mode), static_cast<int>(appliedFit_.mode) == mode);
  }
  // The inverse of the mapping in applyFitChoice; a preset that is neither large nor compact
  // selects the middle entry.
  const int item = appliedFit_.uiScale == "large" ? 0 : appliedFit_.uiScale == "compact" ? 2 : 1;
  SendMessageW(presets, CB_SETCURSEL, item, 0);
}

// Collects mode, preset and scale and sends them together, so changing one of them carries the
// others along. When the mode changes without the slider, the applied percentage is sent again;
// without desktop scaling it is 0.
void ViewerWindow::applyFitChoice(int mode, bool fromSlider) {
  autoFitDone_ = true;
  int scale = 0;
  if (supportsDesktopScale())
    scale = fromSlider ? selectedScalePercent() : appliedFit_.uiScalePercent;
  // Read before refreshScaleControls, which sets the box and the slider back to the applied values
  // and would lose the new choice.
  const auto item = SendMessageW(panelControl(263), CB_GETCURSEL, 0, 0);
  const std::string preset = item == 0 ? "large" : item == 2 ? "compact" : "recommended";
  refreshScaleControls();
  sendDisplayFit(mode, preset, scale);
}

void ViewerWindow::sendDisplayFit(int mode, const std::string& preset, int scale) {
  if (!callbacks_.fitDisplay || capabilities_.is_null() || closing_ || !mappingKnown_) return;
  // The smallest size, sent unchanged when mode is 0, except on a Mac with a scale above 0, where
  // the surface is measured.
  int width = 32;
  int height = 32;
  if (mode != 0 || (isMac() && scale > 0)) {
    const RECT area = client_rect(surface_);
    // Physical pixels are converted to 96 DPI units: 1920 at 144 DPI becomes 1280, and mode 1
    // takes off 48 more, giving 1232. The result is kept between 32 and 8192.
    width =
        std::clamp(MulDiv(area.right, 96, static_cast<int>(dpi_)) - (mode == 1 ? 48 : 0), 32, 8192);
    height = std::clamp(MulDiv(area.bottom, 96, static_cast<int>(dpi_)), 32, 8192);
    // Square and upright shapes are refused, and the margin counts: at 96 DPI in mode 1, a surface
    // of 1000 by 960 becomes 952 by 960 and is turned down.
    if (height >= width) {
      set_window_text_if_changed(panelControl(209),
                                 localize(L"가로로 넓은 원격 화면에서 선택해 주세요."));
      return;
    }
  }
  input_.releaseAll();
  const bool sent = callbacks_.fitDisplay(
      width, height, {static_cast<DisplayFitPreference::Mode>(mode), preset, scale});
  set_window_text_if_changed(panelControl(209), localize(sent ? L"화면 설정을 적용하고 있어요."
                                                              : L"화면 설정을 변경하지 못했어요."));
}

void ViewerWindow::showGameHelp() {
  // The order matters, since the null check must come before the lookups. A missing screenLocked
  // counts as unlocked, but control has to be reported as true.
  const bool ready = !capabilities_.is_null() && json_bool(capabilities_, "screenLocked") != true &&
                     json_bool(capabilities_.at("capabilities"), "control") == true &&
                     mappingKnown_;
  std::wstring text = localize(
      L"Mac의 게임 모드는 게임에 자원을 우선 배분해 원격 화면이 지연되거나 끊길 수 있어요.\n\nmacOS 26 "
      L"이상에서는 게임을 전체 화면으로 실행한 뒤 Command+Esc로 게임 오버레이를 열고, 설정에서 게임 "
      L"모드를 꺼 주세요. macOS 14·15에서는 메뉴 막대의 게임 아이콘에서 끌 수 있어요.");
  text += localize(ready ? L"\n\n지금 Mac 게임 오버레이를 열까요? 게임 모드는 직접 꺼야 해요."
                         : L"\n\n게임 오버레이는 Mac 원격제어가 연결되면 열 수 있어요.");
  const int answer =
      MessageBoxW(panel_, text.c_str(), localize(L"게임 연결 도움말"),
                  MB_ICONINFORMATION | (ready ? MB_YESNO : MB_OK) | ui_message_box_style());
  // Without a ready session the box has just an OK button, so there is no question to answer and
  // the method ends here.
  if (!ready || answer != IDYES) return;
  // The panel is put away and the surface focused first, so the key sequence is sent with the
  // remote view in front.
  ShowWindow(panel_, SW_HIDE);
  SetForegroundWindow(window_);
  SetFocus(surface_);
  refresh();
  // The four calls are nested: 55 goes down first and up last, so 53 is pressed and released while
  // it is held. The last argument drops to 0 with the final release.
  input_.sendMacKey(55, true, false, 1);
  input_.sendMacKey(53, true, false, 1);
  input_.sendMacKey(53, false, false, 1);
  input_.sendMacKey(55, false, false, 0);
}

}  // namespace pelmar
