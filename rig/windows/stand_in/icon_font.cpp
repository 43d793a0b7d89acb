// Windows' icon font, which Wine lacks. Its glyphs are drawn as the nearest ordinary symbols.
#include <windows.h>

#include <map>
#include <string_view>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

struct Symbol {
  wchar_t character;
  const wchar_t* face;
};

const std::map<wchar_t, Symbol> kSymbols = {
    {L'\uE80F', {L'⌂', L"Noto Sans Symbols"}}, {L'\uE77B', {L'☺', L"Noto Sans Symbols"}},
    {L'\uE713', {L'⚙', L"Noto Sans Symbols"}}, {L'\uE946', {L'ⓘ', L"Noto Sans Symbols"}},
    {L'\uE895', {L'↓', L"Liberation Sans"}},   {L'\uE76C', {L'›', L"Liberation Sans"}},
};

int WINAPI draw_text(HDC dc, const wchar_t* text, int length, RECT* rect, UINT format) {
  const auto symbol = length == 1 ? kSymbols.find(text[0]) : kSymbols.end();
  if (symbol == kSymbols.end()) return DrawTextW(dc, text, length, rect, format);

  LOGFONTW font{};
  GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof font, &font);
  if (std::wstring_view(font.lfFaceName) != L"Segoe MDL2 Assets") {
    return refuse(0, "An icon was drawn in a font that does not have it");
  }
  lstrcpyW(font.lfFaceName, symbol->second.face);
  font.lfHeight = font.lfHeight * 5 / 4;
  const HGDIOBJ previous = SelectObject(dc, CreateFontIndirectW(&font));
  const int height = DrawTextW(dc, &symbol->second.character, 1, rect, format | DT_NOCLIP);
  DeleteObject(SelectObject(dc, previous));
  return height;
}

void install() { replace_import("DrawTextW", draw_text); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
