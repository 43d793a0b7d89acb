#include "viewer/input/input_settings_window.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "base/error.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "viewer/input/key_mapping.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kClassName = L"PelmarDesktopInputSettings";
constexpr UINT_PTR kWheelSubclass = 1;
constexpr SIZE kInitialSize{690, 600};
constexpr SIZE kSmallestSize{680, 420};
constexpr int kAdvancedBase = 73;
constexpr int kLine = 36;
constexpr int kMargin = 12;
constexpr int kIconResource = 101;
enum Shown { always = 0, help = 1, advanced = 2 };

// The keys that a key list offers, in their order.
std::vector<std::uint16_t> offered_keys() {
  std::vector<std::uint16_t> keys;
  for (std::uint16_t key = 'A'; key <= 'Z'; ++key) keys.push_back(key);
  for (std::uint16_t key = '0'; key <= '9'; ++key) keys.push_back(key);
  for (std::uint16_t key = 112; key <= 135; ++key) keys.push_back(key);
  for (std::uint16_t key : {8,  9,  13,  27,  32,  33,  34,  35,  36,  37,  38,  39,  40,
                            45, 46, 186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222}) {
    keys.push_back(key);
  }
  return keys;
}

const std::vector<std::uint16_t>& keys() {
  static const std::vector<std::uint16_t> list = offered_keys();
  return list;
}

bool is_dropped_combo(HWND control) {
  wchar_t type[32] = {};
  GetClassNameW(control, type, 32);
  return std::wstring_view(type) == WC_COMBOBOXW && SendMessageW(control, CB_GETDROPPEDSTATE, 0, 0);
}

bool can_scroll_further(HWND list, int delta) {
  SCROLLINFO info{.cbSize = sizeof(info), .fMask = SIF_ALL};
  if (!GetScrollInfo(list, SB_VERT, &info)) return false;
  const int page = std::max<int>(static_cast<int>(info.nPage), 1);
  return delta > 0 ? info.nPos > info.nMin : info.nPos < info.nMax - page + 1;
}

DesktopInputSettings defaults() { return {}; }

}  // namespace

InputSettingsWindow::InputSettingsWindow(bool isMac, DesktopInputSettings settings, Save save)
    : isMac_(isMac), settings_(std::move(settings)), save_(std::move(save)) {}

InputSettingsWindow::~InputSettingsWindow() {
  if (window_) DestroyWindow(window_);
}

void InputSettingsWindow::show(HWND owner) {
  if (!window_) create(owner);
  if (!IsWindowVisible(window_)) {
    scroll_ = 0;
    layout();
  }
  ShowWindow(window_, SW_SHOWNORMAL);
  SetForegroundWindow(window_);
  SetFocus(child(4));
}

void InputSettingsWindow::create(HWND owner) {
  const HINSTANCE program = GetModuleHandleW(nullptr);
  const WNDCLASSW type{.lpfnWndProc = windowProc,
                       .hInstance = program,
                       // The application's own icon, as on the viewer window that owns this one.
                       .hIcon = LoadIconW(program, MAKEINTRESOURCEW(kIconResource)),
                       .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                       .hbrBackground = GetSysColorBrush(COLOR_WINDOW),
                       .lpszClassName = kClassName};
  require(RegisterClassW(&type) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS,
          "Input settings class");
  dpi_ = owner ? GetDpiForWindow(owner) : 96;
  window_ =
      CreateWindowExW(WS_EX_COMPOSITED | WS_EX_CONTROLPARENT | ui_reading_order_style(), kClassName,
                      localize(L"키보드·마우스"), WS_OVERLAPPEDWINDOW | WS_VSCROLL, CW_USEDEFAULT,
                      CW_USEDEFAULT, scaled(kInitialSize.cx), scaled(kInitialSize.cy), owner,
                      nullptr, GetModuleHandleW(nullptr), this);
  require(window_ != nullptr, "Input settings window");
  try {
    makeFonts();
    add(L"STATIC", localize(L"키보드·마우스"), 1, 24, 18, 600, 32, always);
    add(L"STATIC", localize(L"평소 쓰던 키보드와 마우스로 조작하세요."), 2, 24, 58, 600, 24,
        always);
    add(L"STATIC", localize(L"입력 상태를 확인하고 있어요."), 3, 24, 88, 600, 24, always);
    add(L"STATIC", L"", 6, 24, 124, 600, 48, always);
    add(L"BUTTON", localize(L"한/영 키가 안 되나요?"), 4, 24, 186, 600, 38, always);
    add(L"BUTTON", localize(L"내 한/영 키로 다시 맞추기"), 8, 24, 236, 600, 38, help);
    add(L"STATIC",
        localize(
            L"버튼을 누른 뒤 평소 쓰는 한/영 키를 한 번 누르세요.\n원격 화면 위의 한/영 버튼으로도 "
            L"바꿀 수 있어요."),
        7, 24, 286, 600, 48, help);
    add(L"BUTTON", localize(L"고급 설정 펼치기"), 5, 24, kAdvancedBase, 600, 38, always);
    const std::pair<int, std::vector<const wchar_t*>> combos[] = {
        {11, {L"익숙한 단축키 (추천)", L"원격 컴퓨터의 키 그대로"}},
        {13, {L"원격 컴퓨터에서 한/영 전환 (추천)", L"이 PC의 입력기로 문자 입력"}},
        {15,
         {L"키보드 종류에 맞게 자동", L"전용 한/영 키만", L"오른쪽 Alt", L"오른쪽 Ctrl",
          L"Shift + Space", L"Caps Lock", L"사용 안 함"}},
        {17, {L"전체화면에서", L"원격 화면을 선택한 동안", L"이 PC에서 처리"}},
        {19, {L"화면 위치에 맞춰 이동 (추천)", L"상대 이동 · 게임 / 3D"}},
    };
    const wchar_t* labels[] = {L"단축키 방식", L"문자 입력 / 입력기", L"한/영 전환 키",
                               L"시스템 단축키 보내기", L"마우스 이동"};
    for (int i = 0; i < 5; ++i) {
      const int y = 132 + 48 * i;
      add(L"STATIC", localize(labels[i]), 10 + 2 * i, 24, y, 194, 24, advanced);
      const HWND combo = add(WC_COMBOBOXW, L"", combos[i].first, 224, y - 5, 400, 300, advanced,
                             CBS_DROPDOWNLIST | WS_VSCROLL);
      for (const wchar_t* text : combos[i].second) {
        const std::wstring item = std::wstring_view(text).starts_with(L"Shift") ||
                                          std::wstring_view(text).starts_with(L"Caps")
                                      ? std::wstring(text)
                                      : std::wstring(localize(text));
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
      }
    }
    add(L"STATIC",
        isMac_ ? localize(L"복사·붙여넣기 등 왼쪽 Ctrl 조합만 Command로 맞춰요. 터미널에서는\n‘키 "
                          L"그대로’를 선택하거나 한/영 키로 쓰지 않는 오른쪽 Ctrl을 쓰세요.\n휠과 "
                          L"마우스 버튼은 그대로 전달해요.")
               : localize(L"원격 입력기는 상대 Windows의 한/영 키로 전환해요. 로컬 문자 입력은\n이 "
                          L"PC에서 완성한 글자를 보내요. 휠과 마우스 버튼은 그대로 전달해요."),
        30, 24, 368, 600, 62, advanced);
    add(L"STATIC", localize(L"이 PC에서 전체화면 전환"), 20, 24, 440, 600, 24, advanced);
    addChordRow(21, 469, false);
    add(L"STATIC", localize(L"이 PC로 키보드·마우스 돌려받기"), 23, 24, 512, 600, 24, advanced);
    addChordRow(24, 541, false);
    add(L"BUTTON", localize(L"화면 / 입력 해제 단축키 저장"), 28, 24, 584, 600, 34, advanced);
    add(L"STATIC", localize(L"사용자 단축키 · 선택한 행은 수정, ‘새로 추가’는 새 규칙"), 39, 24,
        648, 600, 24, advanced);
    add(L"LISTBOX", localize(L"사용자 단축키 목록"), 40, 24, 678, 600, 118, advanced,
        LBS_NOTIFY | WS_BORDER | WS_VSCROLL);
    add(L"STATIC", localize(L"이 PC에서 누를 키"), 41, 24, 810, 600, 24, advanced);
    addChordRow(42, 839, false);
    add(L"STATIC", localize(L"원격 컴퓨터에 보낼 키"), 44, 24, 880, 600, 24, advanced);
    addChordRow(45, 909, true);
    add(L"BUTTON", localize(L"추가 / 수정"), 48, 24, 958, 190, 34, advanced);
    add(L"BUTTON", localize(L"선택 삭제"), 49, 224, 958, 190, 34, advanced);
    add(L"BUTTON", localize(L"새로 추가"), 50, 424, 958, 200, 34, advanced);
    add(L"STATIC", localize(L"변경한 설정은 이 컴퓨터에만 저장돼요."), 90, 24, 0, 600, 24, always);
    add(L"BUTTON", localize(L"기본 설정으로 돌리기"), 91, 24, 50, 300, 36, always);
    add(L"BUTTON", localize(L"완료"), 92, 454, 50, 170, 36, always);
    makeFonts();
    showProfile();
    setChordRow(42, {'C', kChordCtrl});
    setChordRow(45, {'C', isMac_ ? kChordWin : kChordCtrl});
    // On a small screen at a large scale the window scrolls within what the screen can show.
    keep_within_work_area(window_);
    layout();
  } catch (...) {
    DestroyWindow(window_);
    window_ = nullptr;
    children_.clear();
    throw;
  }
}

HWND InputSettingsWindow::add(const wchar_t* type, const std::wstring& text, int id, int x, int y,
                              int width, int height, int shown, DWORD style) {
  const bool isStatic = std::wstring_view(type) == L"STATIC";
  // Typed keys and names keep their own order.
  const DWORD order = std::wstring_view(type) == L"EDIT" ? 0 : ui_reading_order_style();
  const HWND control =
      CreateWindowExW(order, type, text.c_str(), WS_CHILD | (isStatic ? 0 : WS_TABSTOP) | style, 0,
                      0, 1, 1, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                      GetModuleHandleW(nullptr), nullptr);
  require(control != nullptr, "Input settings control");
  if (std::wstring_view(type) == WC_COMBOBOXW || std::wstring_view(type) == L"LISTBOX") {
    require(SetWindowSubclass(control, input_settings_wheel_proc, kWheelSubclass,
                              reinterpret_cast<DWORD_PTR>(this)),
            "Input settings wheel");
  }
  children_.push_back({id, control, {x, y, width, height}, shown});
  return control;
}

void InputSettingsWindow::addChordRow(int id, int y, bool remote) {
  const HWND modifiers =
      add(WC_COMBOBOXW, L"", id, 24, y, 282, 320, advanced, CBS_DROPDOWNLIST | WS_VSCROLL);
  for (std::uint32_t set = 0; set < 16; ++set) {
    const std::wstring text = modifier_text(set, remote, isMac_);
    SendMessageW(modifiers, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  const HWND list =
      add(WC_COMBOBOXW, L"", id + 1, 318, y, 306, 360, advanced, CBS_DROPDOWNLIST | WS_VSCROLL);
  for (const std::uint16_t key : keys()) {
    const std::wstring text = key_display_name(key);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
}

void InputSettingsWindow::makeFonts() {
  bodyFont_ = create_ui_font(14, FW_NORMAL, dpi_);
  titleFont_ = create_ui_font(23, FW_SEMIBOLD, dpi_);
  for (const Child& control : children_) {
    const HFONT font = control.id == 1 ? titleFont_.get() : bodyFont_.get();
    SendMessageW(control.handle, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

void InputSettingsWindow::layout() {
  if (!window_) return;
  const int a = helpShown_ ? 346 : 244;
  const int b = advancedShown_ ? a + 939 : a + 60;
  const int content = scaled(b + 116);
  const RECT area = client_rect(window_);
  scroll_ = std::clamp(scroll_, 0, std::max(0, content - static_cast<int>(area.bottom)));
  const SCROLLINFO info{.cbSize = sizeof(info),
                        .fMask = SIF_RANGE | SIF_PAGE | SIF_POS,
                        .nMin = 0,
                        .nMax = content - 1,
                        .nPage = static_cast<UINT>(std::max<LONG>(area.bottom, 0)),
                        .nPos = scroll_};
  SetScrollInfo(window_, SB_VERT, &info, TRUE);
  const int widen = std::max(0, static_cast<int>(area.right) - scaled(648));
  HDWP batch = BeginDeferWindowPos(static_cast<int>(children_.size()));
  for (const Child& control : children_) {
    RECT place = control.place;
    if (control.id == 5) place.top = a;
    if (control.id == 90) place.top = b;
    if (control.id == 91 || control.id == 92) place.top = b + 50;
    if (control.shown == advanced) place.top += a - kAdvancedBase;
    const bool shown = control.shown == always || (control.shown == help && helpShown_) ||
                       (control.shown == advanced && advancedShown_);
    int width = scaled(place.right);
    if (place.left == 24 && place.right > 579) width += widen;
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (shown ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
    if (batch) {
      batch = DeferWindowPos(batch, control.handle, nullptr, scaled(place.left),
                             scaled(place.top) - scroll_, width, scaled(place.bottom), flags);
    }
  }
  if (batch) EndDeferWindowPos(batch);
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_ERASE);
}

void InputSettingsWindow::scrollTo(int position) {
  scroll_ = position;
  layout();
}

void InputSettingsWindow::setStatus(const wchar_t* text) {
  set_window_text_if_changed(child(90), localize(text));
}

void InputSettingsWindow::setChordRow(int id, const InputChord& chord) {
  SendMessageW(child(id), CB_SETCURSEL, chord.modifiers < 16 ? chord.modifiers : 0, 0);
  const auto found = std::ranges::find(keys(), chord.key);
  SendMessageW(child(id + 1), CB_SETCURSEL, found == keys().end() ? 0 : found - keys().begin(), 0);
}

InputChord InputSettingsWindow::chordRow(int id) const {
  const auto modifiers = SendMessageW(child(id), CB_GETCURSEL, 0, 0);
  const auto key = SendMessageW(child(id + 1), CB_GETCURSEL, 0, 0);
  if (modifiers < 0 || key < 0 || static_cast<std::size_t>(key) >= keys().size()) return {};
  return {keys()[static_cast<std::size_t>(key)], static_cast<std::uint32_t>(modifiers)};
}

void InputSettingsWindow::fillRules() {
  const HWND list = child(40);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const InputRule& rule : settings_.rules) {
    const std::wstring line = input_chord_text(rule.from, false, isMac_) + L"  →  " +
                              input_chord_text(rule.to, true, isMac_);
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  }
}

void InputSettingsWindow::showProfile() {
  const std::pair<int, int> values[] = {{11, settings_.profile},
                                        {13, settings_.ime},
                                        {15, settings_.hangul},
                                        {17, settings_.capture},
                                        {19, settings_.relativeMouse ? 1 : 0}};
  for (const auto& [id, value] : values) SendMessageW(child(id), CB_SETCURSEL, value, 0);
  EnableWindow(child(15), settings_.ime == 0);
  setChordRow(21, settings_.fullscreen);
  setChordRow(24, settings_.release);
  fillRules();
  set_window_text_if_changed(
      child(6),
      settings_ == defaults()
          ? localize(L"기본 설정으로 사용 중이에요.\n한/영 키와 복사·붙여넣기, 마우스는 "
                     L"평소처럼 사용하세요.")
          : localize(L"이 컴퓨터에 저장한 설정을 사용 중이에요.\n설정을 바꾸려면 고급 설정을 "
                     L"열어 주세요."));
}

bool InputSettingsWindow::apply(const DesktopInputSettings& candidate) {
  if (!candidate.valid()) {
    setStatus(L"단축키가 겹치거나 운영체제가 예약한 키예요. 다른 조합을 선택해 주세요.");
    return false;
  }
  if (isMac_ && std::ranges::any_of(candidate.rules, [](const InputRule& rule) {
        return !mac_key_code(rule.to.key, 0, false);
      })) {
    setStatus(L"이 대상 키는 Mac에서 지원하지 않아요. 다른 키를 선택해 주세요.");
    return false;
  }
  if (!save_(candidate)) {
    setStatus(L"설정을 저장하지 못했어요. 이전 설정을 유지했어요.");
    return false;
  }
  settings_ = candidate;
  showProfile();
  setStatus(L"이 컴퓨터의 입력 설정을 저장했어요.");
  return true;
}

void InputSettingsWindow::setInputState(const std::wstring& text, bool extendedInput) {
  extendedInput_ = extendedInput;
  if (window_ && text != inputState_) {
    inputState_ = text;
    SetWindowTextW(child(3), text.c_str());
  }
}

void InputSettingsWindow::startCapture() {
  capturing_ = true;
  capturedKey_.reset();
  SetWindowTextW(child(8), localize(L"한/영 키를 한 번 눌러 주세요"));
  setStatus(L"다른 키를 입력하지 말고 한/영 키를 눌러 주세요. Esc로 취소할 수 있어요.");
  SetFocus(child(8));
}

void InputSettingsWindow::stopCapture() {
  capturing_ = false;
  SetWindowTextW(child(8), localize(L"내 한/영 키로 다시 맞추기"));
}

void InputSettingsWindow::command(int id, int notification) {
  const auto selection = [&] {
    return static_cast<int>(SendMessageW(child(40), LB_GETCURSEL, 0, 0));
  };
  const auto validSelection = [&] {
    const int index = selection();
    return index >= 0 && static_cast<std::size_t>(index) < settings_.rules.size() ? index : -1;
  };
  switch (id) {
    case 11:
    case 13:
    case 15:
    case 17:
    case 19: {
      if (notification != CBN_SELCHANGE) return;
      DesktopInputSettings candidate = settings_;
      const auto read = [&](int combo) {
        return static_cast<int>(SendMessageW(child(combo), CB_GETCURSEL, 0, 0));
      };
      candidate.profile = read(11);
      candidate.ime = read(13);
      candidate.hangul = read(15);
      candidate.capture = read(17);
      candidate.relativeMouse = read(19) == 1;
      if (id == 19 && candidate.relativeMouse && !extendedInput_) {
        setStatus(L"상대 마우스를 사용하려면 원격 앱을 업데이트해 주세요.");
        showProfile();
      } else if (!apply(candidate)) {
        showProfile();
      }
      EnableWindow(child(15), settings_.ime == 0);
      return;
    }
    case 40:
      if (notification == LBN_SELCHANGE && validSelection() >= 0) {
        const InputRule& rule = settings_.rules[static_cast<std::size_t>(validSelection())];
        setChordRow(42, rule.from);
        setChordRow(45, rule.to);
      }
      return;
    case 28: {
      DesktopInputSettings candidate = settings_;
      candidate.fullscreen = chordRow(21);
      candidate.release = chordRow(24);
      if (!apply(candidate)) {
        setChordRow(21, settings_.fullscreen);
        setChordRow(24, settings_.release);
      }
      return;
    }
    case 48: {
      DesktopInputSettings candidate = settings_;
      const InputRule rule{chordRow(42), chordRow(45)};
      if (const int index = validSelection(); index >= 0) {
        candidate.rules[static_cast<std::size_t>(index)] = rule;
      } else {
        candidate.rules.push_back(rule);
      }
      if (apply(candidate)) SendMessageW(child(40), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
      return;
    }
    case 49:
      if (const int index = validSelection(); index >= 0) {
        DesktopInputSettings candidate = settings_;
        candidate.rules.erase(candidate.rules.begin() + index);
        apply(candidate);
      }
      return;
    case 50:
      SendMessageW(child(40), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
      setChordRow(42, {'C', kChordCtrl});
      setChordRow(45, {'C', isMac_ ? kChordWin : kChordCtrl});
      setStatus(L"새 단축키를 선택한 뒤 추가 / 수정을 누르세요.");
      return;
    case 91:
      stopCapture();
      apply(defaults());
      return;
    case 92:
    case IDCANCEL:
      stopCapture();
      ShowWindow(window_, SW_HIDE);
      if (const HWND owner = GetWindow(window_, GW_OWNER)) SetForegroundWindow(owner);
      return;
    case 4:
      stopCapture();
      helpShown_ = !helpShown_;
      SetWindowTextW(child(4),
                     localize(helpShown_ ? L"한/영 도움말 닫기" : L"한/영 키가 안 되나요?"));
      layout();
      return;
    case 5:
      stopCapture();
      advancedShown_ = !advancedShown_;
      SetWindowTextW(child(5), localize(advancedShown_ ? L"고급 설정 접기" : L"고급 설정 펼치기"));
      scroll_ = 0;
      layout();
      return;
    case 8:
      startCapture();
      return;
    default:
      return;
  }
}

bool InputSettingsWindow::captureHangulKey(const MSG& message) {
  const bool press = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
  const bool release = message.message == WM_KEYUP || message.message == WM_SYSKEYUP;
  if (!press && !release) return false;
  const auto key = static_cast<std::uint32_t>(message.wParam);
  const auto scan = static_cast<std::uint32_t>((message.lParam >> 16) & 0xFF);
  const bool extended = (message.lParam & (1 << 24)) != 0;
  const std::uint32_t identity = scan != 0 ? scan | (extended ? 0x100 : 0) : key + 65536;
  if (capturedKey_ == identity) {
    if (release) capturedKey_.reset();
    return true;
  }
  if (!capturing_) return false;
  const bool hangulKey = key == 21 || scan == 0x72 || scan == 0xF2;
  const bool repeat = (message.lParam & (1 << 30)) != 0;
  if (!(press && !repeat) && !(release && hangulKey)) return true;
  if (key == VK_ESCAPE) {
    stopCapture();
    setStatus(L"키 설정을 취소했어요. 이전 설정을 유지해요.");
    return true;
  }
  int choice = 0;
  const std::uint32_t side = side_specific_modifier(key, scan, extended);
  if (hangulKey) {
    choice = 1;
  } else if (side == VK_RMENU) {
    choice = 2;
  } else if (side == VK_RCONTROL) {
    choice = 3;
  } else if (key == VK_CAPITAL) {
    choice = 5;
  } else if (key == VK_SPACE && (GetKeyState(VK_SHIFT) & 0x8000)) {
    choice = 4;
  } else if (side == VK_LSHIFT || side == VK_RSHIFT) {
    return true;
  } else {
    setStatus(L"키보드의 한/영 키를 눌러 주세요. Esc를 누르면 취소돼요.");
    return true;
  }
  DesktopInputSettings candidate = settings_;
  candidate.hangul = choice;
  candidate.ime = 0;
  if (press) {
    capturedKey_ = identity;
  } else {
    capturedKey_.reset();
  }
  stopCapture();
  if (apply(candidate)) setStatus(L"한/영 키를 저장했어요. 원격 화면에서 평소처럼 눌러 보세요.");
  return true;
}

bool InputSettingsWindow::preTranslate(MSG& message) {
  if (!window_) return false;
  if (captureHangulKey(message)) return true;
  if (!IsWindowVisible(window_) || !owns(message.hwnd)) return false;
  if (message.message == WM_MOUSEWHEEL) {
    if (is_dropped_combo(message.hwnd)) return false;
    POINT cursor{GET_X_LPARAM(message.lParam), GET_Y_LPARAM(message.lParam)};
    const HWND list = child(40);
    RECT place;
    GetWindowRect(list, &place);
    const int delta = GET_WHEEL_DELTA_WPARAM(message.wParam);
    const HWND target =
        PtInRect(&place, cursor) && can_scroll_further(list, delta) ? list : window_;
    SendMessageW(target, WM_MOUSEWHEEL, message.wParam, message.lParam);
    return true;
  }
  const HWND before = GetFocus();
  if (!IsDialogMessageW(window_, &message)) return false;
  const HWND after = GetFocus();
  if ((message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) && after != before &&
      after && IsChild(window_, after)) {
    const RECT area = client_rect(window_);
    const RECT place = rect_within(after, window_);
    const int margin = scaled(kMargin);
    if (place.top < margin) {
      scrollTo(scroll_ - (margin - place.top));
    } else if (place.bottom > area.bottom - margin) {
      scrollTo(scroll_ + place.bottom - area.bottom + margin);
    }
  }
  return true;
}

LRESULT CALLBACK InputSettingsWindow::input_settings_wheel_proc(HWND control, UINT message,
                                                                WPARAM wParam, LPARAM lParam,
                                                                UINT_PTR, DWORD_PTR data) {
  if (message == WM_NCDESTROY)
    RemoveWindowSubclass(control, input_settings_wheel_proc, kWheelSubclass);
  if (message == WM_MOUSEWHEEL) {
    auto* self = reinterpret_cast<InputSettingsWindow*>(data);
    wchar_t type[32] = {};
    GetClassNameW(control, type, 32);
    const bool list =
        std::wstring_view(type) == L"ListBox" || std::wstring_view(type) == L"LISTBOX";
    if (!is_dropped_combo(control) &&
        !(list && can_scroll_further(control, GET_WHEEL_DELTA_WPARAM(wParam)))) {
      return SendMessageW(self->window_, WM_MOUSEWHEEL, wParam, lParam);
    }
  }
  return DefSubclassProc(control, message, wParam, lParam);
}

LRESULT CALLBACK InputSettingsWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const void* owner = reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  auto* self = reinterpret_cast<InputSettingsWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  try {
    if (!self->window_) self->window_ = window;
    return self->handleMessage(message, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

LRESULT InputSettingsWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {scaled(kSmallestSize.cx),
                                                               scaled(kSmallestSize.cy)};
      return 0;
    case WM_SIZE:
      if (!children_.empty()) layout();
      return 0;
    case WM_VSCROLL: {
      if (lParam != 0) break;
      SCROLLINFO info{.cbSize = sizeof(info), .fMask = SIF_ALL};
      GetScrollInfo(window_, SB_VERT, &info);
      int position = scroll_;
      switch (LOWORD(wParam)) {
        case SB_LINEUP:
          position -= scaled(kLine);
          break;
        case SB_LINEDOWN:
          position += scaled(kLine);
          break;
        case SB_PAGEUP:
          position -= static_cast<int>(info.nPage);
          break;
        case SB_PAGEDOWN:
          position += static_cast<int>(info.nPage);
          break;
        case SB_TOP:
          position = 0;
          break;
        case SB_BOTTOM:
          position = info.nMax;
          break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
          position = info.nTrackPos;
          break;
        default:
          break;
      }
      wheelRemainder_ = 0;
      scrollTo(position);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      const int distance =
          GET_WHEEL_DELTA_WPARAM(wParam) * static_cast<int>(dpi_) + wheelRemainder_;
      wheelRemainder_ = distance % 120;
      if (distance / 120 != 0) scrollTo(scroll_ - distance / 120);
      return 0;
    }
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      move_to_suggested_place(window_, lParam);
      makeFonts();
      layout();
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      return plain_static_colours(wParam);
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE && capturing_) {
        stopCapture();
        setStatus(L"키 설정을 취소했어요. 이전 설정을 유지해요.");
      }
      break;
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_CLOSE:
      command(92, 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace pelmar
