#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A language's index is its place in `languages()`. A menu item is the index plus one; item 0
// stands for "follow Windows".
namespace pelmar {

struct LanguageTag {
  std::wstring_view tag;
  std::wstring_view ownName;
  // Separated by single blanks.
  std::wstring_view aliases;
};

constexpr std::size_t kLanguageCount = 45;

std::span<const LanguageTag, kLanguageCount> languages();

// The language of this process: chosen on first use and never changed.
int ui_language_index();

// The preference, else the first of Windows' preferred languages that matches, else English.
int choose_ui_language();

// The menu item that the stored preference names exactly.
int read_ui_language_preference();
// Takes effect at the next start.
[[nodiscard]] bool save_ui_language_preference(int menuItem);

// The menu item for a tag or an alias in any letter case, dropping subtags until one matches.
int match_language_tag(std::wstring_view tag);

std::vector<std::wstring> language_menu_items();

}  // namespace pelmar
