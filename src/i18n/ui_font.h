#pragma once

#include <windows.h>

#include "base/handles.h"

// The face and direction of the interface text, which follow the interface language.
namespace pelmar {

// The face that Windows itself shows the language's script in, or null where the embedded font
// has the script's letters.
const wchar_t* script_font_face(int languageIndex);

// "Pretendard" when both embedded fonts could be loaded, else "Malgun Gothic"; for a language whose
// script the embedded font lacks, Windows' own face for that script.
const wchar_t* font_face_for_language(int languageIndex);
// The face of the interface language.
const wchar_t* ui_font_face();
// `size` is in device-independent pixels.
GdiObject<HFONT> create_ui_font(int size, int weight, UINT dpi,
                                const wchar_t* face = ui_font_face());
// Arabic, Persian and Hebrew.
bool reads_right_to_left(int languageIndex);
bool ui_reads_right_to_left();
// WS_EX_RTLREADING in a right-to-left interface language, else 0: for a window or control whose
// text is the interface's, so that its sentences read from right to left. The layout stays.
DWORD ui_reading_order_style();
// MB_RTLREADING | MB_RIGHT in a right-to-left interface language, else 0.
UINT ui_message_box_style();

// Gives the window's children the body font, which `font` then owns. A failure changes nothing.
void apply_ui_font(HWND window, UINT dpi, GdiObject<HFONT>& font);

}  // namespace pelmar
