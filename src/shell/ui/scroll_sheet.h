#pragma once

#include <windows.h>

#include <optional>
#include <span>
#include <vector>

#include "shell/ui/control_set.h"

namespace pelmar {

// A page that is taller than the window: a viewport with a scroll bar, and inside it one sheet that
// holds the controls, so that scrolling moves a single window. UI thread.
class ScrollSheet {
 public:
  struct Options {
    // For screen readers.
    const wchar_t* name;
    int cardRadius;
    // How far from the viewport's edges a focused control is kept.
    int focusMargin;
    const char* panelFailure;
    const char* itemFailure;
  };

  // A rounded card across the sheet.
  struct Card {
    bool operator==(const Card&) const = default;

    int top;
    int bottom;
    Surface surface = Surface::card;
  };

  ScrollSheet(ControlSet& controls, const Options& options);
  ScrollSheet(const ScrollSheet&) = delete;
  ScrollSheet& operator=(const ScrollSheet&) = delete;

  HWND viewport() const { return viewport_; }
  HWND sheet() const { return sheet_; }

  // Makes a control scroll into view when it takes the focus while it is on this sheet.
  HWND adopt(HWND control);
  // Draws a rounded frame around a borderless input.
  void frame(HWND input) { framed_ = input; }

  // A layout pass. Returns the width between the cards' margins. Lengths are device-independent.
  int beginLayout(const Box& viewportBox, int contentHeight, std::span<const Card> cards);
  void place(HWND control, const Box& box);
  // A drop-down list keeps its own height; the box's is that of the open list.
  void placeDropDown(HWND control, const Box& box);
  void endLayout();

  // Takes effect with the next layout pass.
  void setScroll(int dips) { scroll_ = controls_.theme().pixels(dips); }

 private:
  struct Move {
    HWND control;
    RECT target;
    UINT flags;
  };

  std::optional<LRESULT> onViewportMessage(UINT message, WPARAM wparam, LPARAM lparam);
  std::optional<LRESULT> onSheetMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void onScrollBar(int request);
  void onWheel(int delta);
  void scrollTo(int position);
  void updateScrollBar();
  void apply_sheet_scroll(bool redraw);
  void place_page_control(HWND control, const Box& box, bool keepsHeight);
  void applyMoves();
  void paintSheet(HDC dc, const RECT& dirty) const;

  ControlSet& controls_;
  Options options_;
  HWND viewport_;
  HWND sheet_;
  HWND framed_ = nullptr;
  std::vector<Card> cards_;
  std::vector<Move> moves_;
  bool cardsChanged_ = false;
  // In pixels.
  int contentHeight_ = 0;
  int scroll_ = 0;
  int wheelRemainder_ = 0;
};

}  // namespace pelmar
