#include "i18n/ui_font.h"

#include <algorithm>
#include <string_view>

#include "base/ui.h"
#include "i18n/language.h"

namespace pelmar {
namespace {

constexpr int kRegularFontResource = 301;
constexpr int kSemiBoldFontResource = 302;
constexpr std::wstring_view kEmbeddedFace = L"Pretendard";
constexpr const wchar_t* kEmbeddedSemiBoldFace = L"Pretendard SemiBold";

using MemoryFont = Owned<HANDLE, RemoveFontMemResourceEx>;

MemoryFont load_font(int resource) {
  const ByteSpan data = embedded_resource(resource);
  if (data.empty()) return {};
  DWORD faces = 0;
  return MemoryFont(AddFontMemResourceEx(const_cast<std::uint8_t*>(data.data()),
                                         static_cast<DWORD>(data.size()), nullptr, &faces));
}

}  // namespace

const wchar_t* script_font_face(int languageIndex) {
  // The embedded font has Hangul, kana, Latin, Greek and Cyrillic, but no Han characters and none
  // of the scripts below. Windows links no fallback fonts to a font that a program brings along,
  // so the missing letters would show as empty boxes.
  struct ScriptFace {
    std::wstring_view tag;
    const wchar_t* face;
  };
  static constexpr ScriptFace kFaces[] = {
      {L"ja", L"Yu Gothic UI"},
      {L"zh-Hant", L"Microsoft JhengHei UI"},
      {L"zh-Hans", L"Microsoft YaHei UI"},
      {L"th", L"Leelawadee UI"},
      {L"ar", L"Segoe UI"},
      {L"fa", L"Segoe UI"},
      {L"he", L"Segoe UI"},
  };
  if (languageIndex < 0 || languageIndex >= static_cast<int>(kLanguageCount)) return nullptr;
  const std::wstring_view tag = languages()[languageIndex].tag;
  for (const ScriptFace& entry : kFaces) {
    if (entry.tag == tag) return entry.face;
  }
  return nullptr;
}

const wchar_t* font_face_for_language(int languageIndex) {
  // Removed again when the process exits.
  static const MemoryFont regular = load_font(kRegularFontResource);
  static const MemoryFont semiBold = load_font(kSemiBoldFontResource);
  if (const wchar_t* face = script_font_face(languageIndex)) return face;
  return regular && semiBold ? kEmbeddedFace.data() : L"Malgun Gothic";
}

const wchar_t* ui_font_face() { return font_face_for_language(ui_language_index()); }

bool reads_right_to_left(int languageIndex) {
  constexpr std::wstring_view kRightToLeft[] = {L"ar", L"fa", L"he"};
  if (languageIndex < 0 || languageIndex >= static_cast<int>(kLanguageCount)) return false;
  return std::ranges::find(kRightToLeft, languages()[languageIndex].tag) != std::end(kRightToLeft);
}

bool ui_reads_right_to_left() { return reads_right_to_left(ui_language_index()); }

DWORD ui_reading_order_style() { return ui_reads_right_to_left() ? WS_EX_RTLREADING : 0; }

UINT ui_message_box_style() { return ui_reads_right_to_left() ? MB_RTLREADING | MB_RIGHT : 0; }

GdiObject<HFONT> create_ui_font(int size, int weight, UINT dpi, const wchar_t* face) {
  // To GDI the semibold font is a family of its own. Asked for "Pretendard", it would thicken the
  // regular one instead.
  if (weight == FW_SEMIBOLD && face == kEmbeddedFace) face = kEmbeddedSemiBoldFace;
  const int height = MulDiv(size, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  return GdiObject<HFONT>(CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                      CLEARTYPE_QUALITY, DEFAULT_PITCH, face));
}

void apply_ui_font(HWND window, UINT dpi, GdiObject<HFONT>& font) {
  constexpr int kBodySize = 14;
  if (!window) return;
  GdiObject<HFONT> body = create_ui_font(kBodySize, FW_NORMAL, dpi);
  if (!body) return;
  set_font_on_children(window, body.get());
  font = std::move(body);
}

}  // namespace pelmar
