#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <vector>

#include "shell/command.h"
#include "shell/ui/button_painter.h"
#include "shell/ui/smooth_drawing.h"
#include "shell/ui/theme.h"

namespace pelmar {

enum class Tone { primary, secondary };

// Where a switch sits. In the settings it follows its text, and is green when on.
enum class ToggleStyle { atRightEdge, afterText };

// All child controls of one top-level window. They live as long as the window; a layout pass places
// some of them and hides the rest. UI thread.
class ControlSet {
 public:
  // The content column starts here, to the right of the sidebar.
  static constexpr int kColumnLeft = 228;
  static constexpr int kSidebarWidth = 196;

  explicit ControlSet(HWND window);
  ControlSet(const ControlSet&) = delete;
  ControlSet& operator=(const ControlSet&) = delete;

  HWND window() const { return window_; }
  const Theme& theme() const { return theme_; }

  // Throws "Cannot create application control".
  HWND createControl(const wchar_t* className, const wchar_t* text, Command id, DWORD style,
                     DWORD extendedStyle = 0);
  HWND label(const wchar_t* text, Font font = Font::body, Tone tone = Tone::primary,
             DWORD style = 0, Command id = Command::none);
  HWND button(Command id, const wchar_t* text, ButtonLook look = {});
  HWND toggle(Command id, const wchar_t* text, ToggleStyle style, DWORD extraStyle = 0);
  void setFont(HWND control, Font font);
  // Marks a rail button as standing for the page that is shown.
  void setCurrent(HWND button, bool current);

  void beginLayout();
  // The sizes of the content column and the window, in device-independent pixels.
  int columnWidth() const { return columnWidth_; }
  int innerWidth() const { return columnWidth_ - 48; }
  int clientHeight() const { return clientHeight_; }
  // Shows a control directly in the window. The content column is centred beside the sidebar.
  void placeControl(HWND control, Box box);
  // Counts a control as shown in `parent`, on `surface`, for a caller that moves it there itself.
  void claim(HWND control, HWND parent, Surface surface);
  // The card behind the page's content. Set it before placing controls on it.
  void setPageCard(int top, int bottom);
  // Hides what was not placed. Tab moves through the rest in the order of their placement.
  void endLayout();

  void use_system_theme();
  void createFonts();
  void paintBackground(HDC dc) const;
  // The answer to the WM_CTLCOLOR messages.
  HBRUSH drawStatic(HDC dc, HWND control) const;
  void drawItem(const DRAWITEMSTRUCT& item) const;
  // Gives the drop-down lists the visual style of the palette.
  void themeDropDowns() const;

 private:
  struct Look {
    Font font = Font::body;
    Tone tone = Tone::primary;
    Surface surface = Surface::page;
    ButtonLook button;
    bool current = false;
  };

  Surface surfaceUnder(const Box& box) const;
  void sendFont(HWND control, Font font) const;

  HWND window_;
  Theme theme_;
  SmoothDrawing drawing_;
  std::map<HWND, Look> allControls_;
  std::vector<HWND> placedControls_;
  std::vector<HWND> tabOrder_;
  std::optional<Box> pageCard_;
  int columnWidth_ = 0;
  int columnOffset_ = 0;
  int clientHeight_ = 0;
};

}  // namespace pelmar
