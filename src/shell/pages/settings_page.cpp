/*
 * Builds the scrolling settings sheet and moves values between its Win32 controls and the
 * program's preferences. The constructor creates the controls and fills in what can be read at
 * once; later calls push switches, folders and status texts into them. Each layout pass first
 * refreshes texts and enabled states from the shared page state, then places the controls at fixed
 * coordinates inside the cards. Most choices are only read back by the caller, but the Mac display
 * fit is saved here, from messages that the sheet receives from its radio buttons and slider.
 * Controls with a command are found by id, so they have to be created before anything shows a
 * value in them.
 */
#include "shell/pages/settings_page.h"

#include <commctrl.h>
#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>

#include "base/ui.h"
#include "i18n/language.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "shell/pages/status_texts.h"

namespace pelmar {
namespace {

// The last card's lower edge, 2000, plus the same 18 that separates neighbouring cards.
constexpr int kContentHeight = 2018;
// Upper and lower edge of each card, in the coordinates the place functions use. The y values
// there are written out by hand, so moving a card means moving its controls too, as well as the
// cards below it and kContentHeight.
constexpr std::array<ScrollSheet::Card, 9> kCards{{{80, 176},
                                                   {194, 382},
                                                   {400, 570},
                                                   {588, 846},
                                                   {864, 1070},
                                                   {1088, 1412},
                                                   {1430, 1622},
                                                   {1640, 1852},
                                                   {1870, 2000}}};
constexpr int kVisibleLocations = 8;
// The language list's rows, in device-independent pixels.
constexpr int kLanguageFontSize = 14;
// Scaled by createLanguageFonts, because an owner-drawn list does not take its row height from the
// fonts used to draw it.
constexpr int kLanguageItemHeight = 22;
constexpr int kLanguageTextInset = 4;

// Pairs a switch with the preference it stands for, so that showing and reading cannot drift
// apart. The headlessDisplay switch is not in the table, so showSwitches and readSwitches pass
// over it.
constexpr std::array<std::pair<Command, bool HostPreferences::*>, 8> kSwitches{{
    {Command::startSharing, &HostPreferences::startSharing},
    {Command::keepAwake, &HostPreferences::keepAwake},
    {Command::loginItem, &HostPreferences::loginItem},
    {Command::allowControl, &HostPreferences::allowControl},
    {Command::allowClipboard, &HostPreferences::allowClipboard},
    {Command::allowFileRead, &HostPreferences::allowFileRead},
    {Command::allowFileWrite, &HostPreferences::allowFileWrite},
    {Command::curtainOnConnect, &HostPreferences::curtainOnConnect},
}};

// In the order of MacDisplayFit::Mode.
constexpr std::array kFitModes{Command::fitNormal, Command::fitWithMargin,
                               Command::fitWithoutMargin};

// An active curtain is reported first, whatever the connection state. Without a connection, or
// with a files-only one, there is no screen to cover, so availability matters only after that
// test.
const wchar_t* curtain_status(const AccountStatus& account) {
  if (account.curtainActive) return localize(L"현재 가림 켜짐 · PC 화면을 가리고 있어요.");
  if (!account.connected || account.filesOnly) return localize(L"현재 가림 꺼짐 · 화면 연결 대기");
  return account.curtainAvailable ? localize(L"현재 가림 꺼짐")
                                  : localize(L"현재 가림 꺼짐 · 이 연결에서는 사용할 수 없어요.");
}

// The order of the tests is the priority: busy hides the other two, and an update ready to install
// wins over one that can still be downloaded. With none of the three, the button offers a check.
const wchar_t* update_caption(bool busy, bool available, bool installable) {
  if (busy) return localize(L"처리 중…");
  if (installable) return localize(L"준비된 업데이트 설치");
  return available ? localize(L"업데이트 다운로드") : localize(L"업데이트 확인…");
}

// Zero means that no scale was chosen and gets a caption of its own; 125 gives "125%".
std::wstring scale_text(int percent) {
  return percent == 0 ? localize(L"기존 배율") : std::to_wstring(percent) + L'%';
}

}  // namespace

// Labels are made in the initialisers, and the controls that carry commands in the body. The
// readiness summary and the curtain status start empty and get their text from refreshStates in
// the first layout.
SettingsPage::SettingsPage(ControlSet& controls, const PageState& state,
                           const std::wstring& versionText)
    : controls_(controls),
      state_(state),
      sheet_(controls, {.name = localize(L"설정 항목"),
                        .cardRadius = 8,
                        .focusMargin = 12,
                        .panelFailure = "Cannot initialize settings panel",
                        .itemFailure = "Cannot initialize settings item"}),
      title_(controls.label(localize(L"설정"), Font::title)),
      subtitle_(controls.label(localize(L"이 PC에 연결할 때의 접근 권한과 대기 상태를 관리해요."),
                               Font::compact, Tone::secondary)),
      languageHeader_(header(localize(L"언어"))),
      readinessHeader_(header(localize(L"파일·자동 실행 준비"))),
      readinessSummary_(controls.label(L"")),
      accessHeader_(header(localize(L"접근·조작 권한"))),
      // Not WS_DISABLED: a disabled label is drawn embossed, which is unreadable on a dark card.
      unattendedNote_(controls.label(localize(L"같은 계정의 기기는 별도 승인 없이 연결돼요."),
                                     Font::body, Tone::secondary, 0, Command::unattendedNote)),
      filesHeader_(header(localize(L"파일·영상 공유"))),
      receiveFolder_(controls.label(localize(L"받을 폴더를 선택하세요."), Font::body, Tone::primary,
                                    SS_PATHELLIPSIS)),
      curtainHeader_(header(localize(L"화면 보호·연결 대기"))),
      curtainStatus_(note(L"", Tone::primary)),
      startupHeader_(header(localize(L"자동 실행·잠자기"))),
      displayStatus_(note(localize(L"설치 상태 확인 중…"))),
      advancedHeader_(header(localize(L"고급 기능"))),
      gamepadHeader_(header(localize(L"게임패드 구성 요소"))),
      gamepadStatus_(note(localize(L"설치 상태 확인 중…"))),
      fitHeader_(controls.label(localize(L"Mac 화면 배율"))),
      fitScaleValue_(controls.label(L"", Font::body, Tone::primary, SS_RIGHT)),
      updateHeader_(header(localize(L"앱 업데이트"))),
      version_(controls.label(versionText.c_str(), Font::compact, Tone::secondary, SS_RIGHT)),
      updateNote_(note(localize(L"자동으로 업데이트를 확인해요."))) {
  createButtons();
  createSwitches();
  createChoices();
  // Needs the language list from createChoices, since control() throws for an id that has not been
  // added.
  createLanguageFonts(GetDpiForWindow(controls_.window()));
  controls_.themeDropDowns();
  showStoredLanguage();
  showMacDisplayFit();
  // The handler captures this, so the page has to stay at the same address for as long as the
  // sheet can deliver messages.
  add_behaviour(
      sheet_.sheet(), [this](HWND, auto... message) { return onSheetMessage(message...); },
      "Cannot initialize settings panel");
}

HWND SettingsPage::header(const wchar_t* text) { return controls_.label(text, Font::section); }

HWND SettingsPage::note(const wchar_t* text, Tone tone) {
  return controls_.label(text, Font::small, tone);
}

// Stores the handle that adopt returns and not the one passed in. Adding an id twice would replace
// the earlier entry.
void SettingsPage::add(Command id, HWND control) { byId_[id] = sheet_.adopt(control); }

// Some captions are only starting values: refreshStates rewrites the curtain button and showUpdate
// the update button.
void SettingsPage::createButtons() {
  const auto button = [this](Command id, const wchar_t* text, ButtonLook look = {}) {
    add(id, controls_.button(id, text, look));
  };
  button(Command::recheckPreparation, localize(L"준비 상태 다시 확인"));
  button(Command::copyPreparationErrorOnSettings, localize(L"준비 오류 정보 복사"));
  button(Command::addSharedLocation, localize(L"공유 위치 추가…"));
  button(Command::openSharedLocation, localize(L"탐색기에서 보기"));
  button(Command::removeSharedLocation, localize(L"선택 위치 해제"));
  button(Command::changeReceiveFolder, localize(L"받을 폴더 변경…"));
  button(Command::toggleCurtain, localize(L"화면 가리기"));
  button(Command::toggleSharing, localize(L"원격 접속 끄기"), kPrimaryButton);
  button(Command::installDisplay, localize(L"가상 화면 설치·복구…"));
  button(Command::removeDisplay, localize(L"제거…"));
  button(Command::gamepadComponent, localize(L"구성 요소 설치·복구·제거…"));
  button(Command::update, localize(L"업데이트 확인…"), kPrimaryButton);
}

void SettingsPage::createSwitches() {
  const auto toggle = [this](Command id, const wchar_t* text) {
    add(id, controls_.toggle(id, text, ToggleStyle::afterText));
  };
  toggle(Command::startSharing, localize(L"로그인·앱 시작 시 원격 접속 켜기"));
  toggle(Command::keepAwake, localize(L"원격 접속이 켜져 있는 동안 PC 잠자기 방지"));
  toggle(Command::loginItem, localize(L"Windows 로그인 시 펠마르 실행"));
  toggle(Command::allowControl, localize(L"마우스·키보드 원격 제어 허용"));
  toggle(Command::allowClipboard, localize(L"기기 간 텍스트 복사·붙여넣기 허용"));
  toggle(Command::allowFileRead, localize(L"공유한 드라이브·폴더의 파일 보기 허용"));
  toggle(Command::allowFileWrite, localize(L"아래 받을 폴더로 파일 받기 허용"));
  toggle(Command::curtainOnConnect, localize(L"접속 시 자동으로 화면 가리기"));
  toggle(Command::headlessDisplay, localize(L"모니터 없이 사용"));
}

void SettingsPage::createChoices() {
  // Returns the handle looked up after adoption, so the calls below work on the same window that
  // control() will give later.
  const auto create = [this](Command id, const wchar_t* type, const wchar_t* text, DWORD style) {
    add(id, controls_.createControl(type, text, id, style));
    return control(id);
  };
  // CBS_DROPDOWNLIST lets the user choose but not type, so a selection is an index into the list
  // or none.
  constexpr DWORD kDropDown = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
  // Each language's own name is drawn in a face that has its script.
  const HWND language =
      create(Command::language, WC_COMBOBOXW, L"", kDropDown | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS);
  // The position in the list is the value: showStoredLanguage selects by it, selectedLanguage
  // returns it, and drawLanguageItem derives the language from it. The items must therefore not be
  // sorted or filtered here.
  for (const std::wstring& item : language_menu_items()) ComboBox_AddString(language, item.c_str());
  const HWND locations = create(Command::sharedLocations, WC_COMBOBOXW, L"", kDropDown);
  // Asks for a drop-down tall enough for eight rows before it has to scroll.
  ComboBox_SetMinVisible(locations, kVisibleLocations);
  controls_.setFont(locations, Font::compact);

  const auto radio = [&](Command id, const wchar_t* text, DWORD style = 0) {
    // With visual styles a radio button ignores its text colour, and is black on a dark card.
    SetWindowTheme(create(id, WC_BUTTONW, text, BS_AUTORADIOBUTTON | style), L"", L"");
  };
  // WS_GROUP starts a new group, and the two radio buttons after it join it. Automatic radio
  // buttons clear the others of their group, so this is what keeps one mode checked at a time.
  radio(Command::fitNormal, localize(L"일반 모드"), WS_GROUP | WS_TABSTOP);
  radio(Command::fitWithMargin, localize(L"화면 꽉 채우기 (안전 여백 있음)"));
  radio(Command::fitWithoutMargin, localize(L"화면 꽉 채우기 (안전 여백 없음)"));
  // Its own WS_GROUP ends the radio group above, so that arrow keys there do not run on into the
  // slider.
  const HWND scale = create(Command::fitScale, TRACKBAR_CLASSW, localize(L"Mac 화면 배율"),
                            TBS_AUTOTICKS | WS_GROUP | WS_TABSTOP);
  // Positions are steps, not percentages. Step 0 is the unset scale; showMacDisplayFit and
  // percentOfStep convert between the two.
  SendMessageW(scale, TBM_SETRANGE, TRUE, MAKELPARAM(0, MacDisplayFit::kLastScaleStep));
  // Page Up, Page Down and a click beside the thumb move by one step, the same as an arrow key.
  SendMessageW(scale, TBM_SETPAGESIZE, 0, 1);
}

// Builds a complete new set of fonts for the given DPI and resizes the rows to match. It can be
// called again when the DPI changes, because it replaces the earlier set instead of adding to it.
void SettingsPage::createLanguageFonts(UINT dpi) {
  const HWND list = control(Command::language);
  std::map<std::wstring, GdiObject<HFONT>> fonts;
  for (int index = 0; index < static_cast<int>(kLanguageCount); ++index) {
    const std::wstring face = font_face_for_language(index);
    // Languages that share a face share one font, so the map has an entry for each distinct face
    // and not for each language.
    if (!fonts.contains(face))
      fonts[face] = create_ui_font(kLanguageFontSize, FW_NORMAL, dpi, face.c_str());
  }
  // MulDiv rounds to the nearest pixel: 22 gives 22 at 96 DPI, 28 at 120 DPI and 33 at 144 DPI.
  const int height = MulDiv(kLanguageItemHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  // -1 is the closed list's own field.
  SendMessageW(list, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), height);
  // With fixed-height owner drawing, this one value applies to all rows of the open list.
  SendMessageW(list, CB_SETITEMHEIGHT, 0, height);
  // The old fonts go only once the list has been drawn with the new ones.
  std::swap(languageFonts_, fonts);
  InvalidateRect(list, nullptr, TRUE);
}

// Paints one row of the open list, or the closed field, for the owner-drawn language box. It
// paints background, text and focus frame in that order, so that each lies over the one before.
void SettingsPage::drawLanguageItem(const DRAWITEMSTRUCT& item) const {
  // Windows passes -1 when there is no item to draw, as in an empty list. Going on would ask the
  // list for the text of an item that does not exist.
  if (item.itemID == static_cast<UINT>(-1)) return;
  // The closed field also reports itself as selected while it has the focus. Leaving it out keeps
  // it in the card's colours, and only a row of the open list is highlighted.
  const bool chosen = (item.itemState & ODS_SELECTED) && !(item.itemState & ODS_COMBOBOXEDIT);
  const Theme& theme = controls_.theme();
  const COLORREF background = chosen ? GetSysColor(COLOR_HIGHLIGHT) : theme.color(Surface::card);
  const GdiObject<HBRUSH> brush(CreateSolidBrush(background));
  FillRect(item.hDC, &item.rcItem, brush.get());

  const HWND list = item.hwndItem;
  // The length excludes the terminating null. The read below writes that null as well, and it
  // lands on the string's own terminator just past the last character.
  std::wstring text(ComboBox_GetLBTextLen(list, item.itemID), L'\0');
  ComboBox_GetLBText(list, item.itemID, text.data());
  // Item 0 is in the interface language; item k is language k - 1 in its own.
  const int language = static_cast<int>(item.itemID) - 1;
  // Used for item 0, and also for a language whose face is not in the map or whose font could not
  // be created.
  HFONT font = theme.font(Font::body);
  UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
  if (language >= 0) {
    const auto found = languageFonts_.find(font_face_for_language(language));
    if (found != languageFonts_.end() && found->second) font = found->second.get();
    if (reads_right_to_left(language)) format |= DT_RTLREADING;
  } else if (ui_reads_right_to_left()) {
    format |= DT_RTLREADING;
  }
  RECT area = item.rcItem;
  // Only the left edge is inset; the highlight and the focus frame still use the full row.
  area.left += theme.pixels(kLanguageTextInset);
  // The previous font goes back into the device context after drawing. The context belongs to the
  // caller, and a font must not be deleted while it is still selected.
  const HGDIOBJ previous = SelectObject(item.hDC, font);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, chosen ? GetSysColor(COLOR_HIGHLIGHTTEXT) : theme.palette().primaryText);
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &area, format);
  SelectObject(item.hDC, previous);
  // ODS_NOFOCUSRECT is set while Windows hides keyboard cues, so the frame stays away for people
  // using the mouse.
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
    DrawFocusRect(item.hDC, &item.rcItem);
  }
}

void SettingsPage::showSwitches(const HostPreferences& preferences) const {
  for (const auto& [id, member] : kSwitches) set_checked(control(id), preferences.*member);
}

void SettingsPage::readSwitches(HostPreferences& preferences) const {
  for (const auto& [id, member] : kSwitches) preferences.*member = is_checked(control(id));
}

// Rebuilds the list, which drops the old selection. The requested index is then brought into
// range: with three locations, 5 selects item 2 and -1 selects item 0.
void SettingsPage::showFolders(const HostPreferences& preferences, int selectedLocation) {
  const std::vector<std::wstring> locations = preferences.sharedLocations();
  const HWND list = control(Command::sharedLocations);
  ComboBox_ResetContent(list);
  for (const std::wstring& location : locations) ComboBox_AddString(list, location.c_str());
  // Kept for refreshStates, which enables the file controls by it. Until that runs, they still
  // show the earlier state.
  sharedLocationsPresent_ = !locations.empty();
  // An empty list stays without a selection. It also must not reach the clamp, whose upper bound
  // would be below its lower one.
  if (sharedLocationsPresent_) {
    ComboBox_SetCurSel(list, std::clamp<int>(selectedLocation, 0, locations.size() - 1));
  }
  const std::wstring receive = preferences.effectiveReceiveFolder();
  set_window_text_if_changed(receiveFolder_,
                             receive.empty() ? localize(L"받을 폴더를 선택하세요.") : receive);
  // The two file switches are in kSwitches as well. Setting them here brings them in line with the
  // folders without touching the other six.
  set_checked(control(Command::allowFileRead), preferences.allowFileRead);
  set_checked(control(Command::allowFileWrite), preferences.allowFileWrite);
}

int SettingsPage::selectedLocation() const {
  return ComboBox_GetCurSel(control(Command::sharedLocations));
}

// While busy, the button is disabled as well as renamed. An empty status brings back the standing
// note instead of leaving a blank line.
void SettingsPage::showUpdate(bool busy, bool available, bool installable,
                              const std::wstring& status) const {
  const HWND button = control(Command::update);
  set_window_text_if_changed(button, update_caption(busy, available, installable));
  enable_keeping_keyboard(button, !busy);
  set_window_text_if_changed(updateNote_,
                             status.empty() ? localize(L"자동으로 업데이트를 확인해요.") : status);
}

void SettingsPage::showDisplayStatus(const std::wstring& text) const {
  set_window_text_if_changed(displayStatus_, text);
}

void SettingsPage::showGamepadStatus(const std::wstring& text) const {
  set_window_text_if_changed(gamepadStatus_, text);
}

// The stored preference is used directly as a list position. Selecting by message does not raise a
// selection-change notification, so showing the value does not look like a choice by the user.
void SettingsPage::showStoredLanguage() const {
  ComboBox_SetCurSel(control(Command::language), read_ui_language_preference());
}

int SettingsPage::selectedLanguage() const {
  return ComboBox_GetCurSel(control(Command::language));
}

void SettingsPage::showMacDisplayFit() const {
  const MacDisplayFit fit = read_display_fit();
  // The index doubles as the enum value, which is why kFitModes has to follow the order of the
  // enum.
  for (int mode = 0; mode < std::ssize(kFitModes); ++mode) {
    set_checked(control(kFitModes[mode]), mode == static_cast<int>(fit.mode));
  }
  // Steps of 25 start at 100: 0 stays 0, 100 gives step 1, 125 gives 2 and 150 gives 3. A value in
  // between, such as 110, falls to the lower step.
  const int step = fit.scalePercent == 0 ? 0 : (fit.scalePercent - 100) / 25 + 1;
  // TBM_SETPOS moves the thumb without sending WM_HSCROLL, so showing the stored value does not
  // save it again.
  SendMessageW(control(Command::fitScale), TBM_SETPOS, TRUE, step);
  set_window_text_if_changed(fitScaleValue_, scale_text(fit.scalePercent));
}

// Reads the whole fit back from the controls rather than tracking single changes. Without save,
// only the percentage beside the slider follows.
void SettingsPage::onDisplayFitChanged(bool save) const {
  const auto step = static_cast<int>(SendMessageW(control(Command::fitScale), TBM_GETPOS, 0, 0));
  // The mode is not set here. If neither of the two filling buttons is checked, it keeps the
  // default that MacDisplayFit gives it.
  MacDisplayFit fit{.scalePercent = MacDisplayFit::percentOfStep(step)};
  if (is_checked(control(Command::fitWithMargin))) fit.mode = MacDisplayFit::Mode::fillWithMargin;
  if (is_checked(control(Command::fitWithoutMargin)))
    fit.mode = MacDisplayFit::Mode::fillWithoutMargin;
  set_window_text_if_changed(fitScaleValue_, scale_text(fit.scalePercent));
  // If saving fails, the stored fit is read again and shown, so the controls do not claim a choice
  // that was not kept.
  if (save && !save_display_fit(fit)) showMacDisplayFit();
}

// Handles what the fit controls send to their parent. An empty result means the message was not
// handled here, while a value is the answer to it.
std::optional<LRESULT> SettingsPage::onSheetMessage(UINT message, WPARAM wparam,
                                                    LPARAM lparam) const {
  if (message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED &&
      std::ranges::count(kFitModes, static_cast<Command>(LOWORD(wparam))) != 0) {
    // An automatic radio button has already changed its check mark when it sends BN_CLICKED, so
    // the new mode can be read at once.
    onDisplayFitChanged(true);
    return 0;
  }
  if (message == WM_HSCROLL && reinterpret_cast<HWND>(lparam) == control(Command::fitScale)) {
    // Dragging sends a stream of SB_THUMBTRACK, which only updates the percentage. The other
    // codes, such as the one for releasing the thumb or a key press, save.
    onDisplayFitChanged(LOWORD(wparam) != SB_THUMBTRACK);
    return 0;
  }
  return std::nullopt;
}

void SettingsPage::scrollToUpdates() { sheet_.setScroll(kCards.back().top); }

// Reads the shared state afresh and keeps nothing, so a change to that state shows up here only
// after the next layout pass.
void SettingsPage::refreshStates() const {
  const AccountStatus& account = state_.account;
  set_window_text_if_changed(readinessSummary_, readiness_summary_text(state_.checklist));
  set_window_text_if_changed(curtainStatus_, curtain_status(account));
  set_window_text_if_changed(control(Command::toggleCurtain), account.curtainActive
                                                                  ? localize(L"화면 가림 해제")
                                                                  : localize(L"화면 가리기"));
  // Needs a connection that shows the screen and a curtain that can be used on it; a files-only
  // connection has nothing to cover.
  EnableWindow(control(Command::toggleCurtain),
               account.connected && account.curtainAvailable && !account.filesOnly);
  EnableWindow(control(Command::toggleSharing), account.sharing && state_.accountIdle());
  // Without a shared location these have nothing to act on. The button that adds a location is
  // left out on purpose of this list, since it is the way out of that state.
  for (const Command id : {Command::allowFileRead, Command::allowFileWrite,
                           Command::openSharedLocation, Command::removeSharedLocation}) {
    EnableWindow(control(id), sharedLocationsPresent_);
  }
  for (const Command id : {Command::installDisplay, Command::removeDisplay}) {
    EnableWindow(control(id), !account.connected);
  }
}

// The refresh comes first so that texts and enabled states are current when the controls are
// placed. The place functions have to run between beginLayout and endLayout.
void SettingsPage::layoutSettings() {
  refreshStates();
  // The height leaves 36 units of the window free but does not go below 100: a client height of
  // 700 gives 664, and one of 120 gives 100 instead of 84.
  const Box viewport{228, 24, controls_.columnWidth(),
                     std::max(controls_.clientHeight() - 36, 100)};
  const int width = sheet_.beginLayout(viewport, kContentHeight, kCards);
  placeGeneral(width);
  placeFiles(width);
  placeWaiting(width);
  placeAdvanced(width);
  sheet_.endLayout();
}

void SettingsPage::placeGeneral(int width) {
  // Two buttons with a gap of 12. The second takes what remains, so rounding does not move the
  // right edge: for width 601 they are 294 and 295 wide, and the row ends at 625, which is 24 +
  // 601.
  const int half = (width - 12) / 2;
  sheet_.place(title_, {2, 0, width, 36});
  sheet_.place(subtitle_, {2, 40, width, 32});
  sheet_.place(languageHeader_, {24, 92, width, 24});
  sheet_.placeDropDown(control(Command::language), {24, 122, std::min(width, 280), 185});

  sheet_.place(readinessHeader_, {24, 206, width, 26});
  sheet_.place(readinessSummary_, {24, 238, width, 80});
  place(Command::recheckPreparation, {24, 326, half, 34});
  place(Command::copyPreparationErrorOnSettings, {half + 36, 326, width - half - 12, 34});

  sheet_.place(accessHeader_, {24, 412, width, 26});
  place(Command::allowControl, {24, 444, width, 30});
  sheet_.place(unattendedNote_, {24, 478, width, 44});
  place(Command::allowClipboard, {24, 526, width, 30});
}

void SettingsPage::placeFiles(int width) {
  // Three buttons with gaps of 8, the last one taking the remainder. For width 600 they start at
  // 24, 226 and 428 with widths 194, 194 and 196, ending at 624.
  const int third = (width - 16) / 3;
  sheet_.place(filesHeader_, {24, 600, width, 26});
  sheet_.placeDropDown(control(Command::sharedLocations), {24, 634, width, 32});
  place(Command::addSharedLocation, {24, 674, third, 34});
  place(Command::openSharedLocation, {third + 32, 674, third, 34});
  place(Command::removeSharedLocation, {2 * third + 40, 674, width - 2 * third - 16, 34});
  place(Command::allowFileRead, {24, 718, width, 30});
  place(Command::allowFileWrite, {24, 754, width, 30});
  place(Command::changeReceiveFolder, {24, 796, 140, 32});
  sheet_.place(receiveFolder_, {176, 798, width - 152, 28});
}

void SettingsPage::placeWaiting(int width) {
  sheet_.place(curtainHeader_, {24, 876, width, 26});
  place(Command::curtainOnConnect, {24, 908, width, 34});
  sheet_.place(curtainStatus_, {24, 946, width, 32});
  place(Command::toggleCurtain, {24, 984, std::min(width, 220), 32});
  place(Command::toggleSharing, {24, 1024, std::min(width, 220), 32});

  // The remove button gives way first, shrinking to a quarter below a width of 352. For width 240
  // it gets 60 and the install button 172, which together with the gap of 8 fill the row exactly.
  const int removeWidth = std::min(width / 4, 88);
  const int installWidth = std::min(width - removeWidth - 8, 224);
  sheet_.place(startupHeader_, {24, 1100, width, 26});
  place(Command::loginItem, {24, 1132, width, 30});
  place(Command::startSharing, {24, 1168, width, 30});
  place(Command::keepAwake, {24, 1204, width, 30});
  place(Command::headlessDisplay, {24, 1244, width, 34});
  sheet_.place(displayStatus_, {24, 1282, width, 52});
  place(Command::installDisplay, {24, 1340, installWidth, 36});
  place(Command::removeDisplay, {installWidth + 32, 1340, removeWidth, 36});
}

void SettingsPage::placeAdvanced(int width) {
  sheet_.place(advancedHeader_, {24, 1442, width, 26});
  sheet_.place(gamepadHeader_, {24, 1476, width, 26});
  sheet_.place(gamepadStatus_, {24, 1506, width, 42});
  place(Command::gamepadComponent, {24, 1550, std::min(width, 260), 36});

  sheet_.place(fitHeader_, {24, 1652, width, 26});
  // Rows are 38 apart, at 1684, 1722 and 1760, so the last one ends at 1792, above the slider at
  // 1802. Another mode would need the slider and the cards below moved down.
  for (int mode = 0; mode < std::ssize(kFitModes); ++mode) {
    place(kFitModes[mode], {24, 1684 + 38 * mode, width, 32});
  }
  // Ends 6 units before the percentage, whose right-aligned text finishes at the card's common
  // right edge, width + 24.
  place(Command::fitScale, {24, 1802, width - 106, 32});
  sheet_.place(fitScaleValue_, {width - 76, 1806, 100, 26});

  sheet_.place(updateHeader_, {24, 1882, width - 116, 28});
  sheet_.place(version_, {width - 86, 1882, 110, 28});
  place(Command::update, {24, 1914, std::min(width, 220), 32});
  sheet_.place(updateNote_, {24, 1952, width, 42});
}

}  // namespace pelmar
