#include "i18n/language.h"

#include <algorithm>
#include <ranges>

#include "base/preferences.h"
#include "base/registry.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

// The build reads the tags from here to order the columns of the string tables.
constexpr LanguageTag kLanguages[] = {
    {L"en", L"English", L""},
    {L"ko", L"한국어", L""},
    {L"ja", L"日本語", L""},
    {L"vi", L"Tiếng Việt", L""},
    {L"zh-Hant", L"繁體中文", L"zh-TW zh-HK zh-MO"},
    {L"zh-Hans", L"简体中文", L"zh-CN zh-SG zh-MY zh"},
    {L"es", L"Español", L"es-ES es-MX es-419"},
    {L"pt", L"Português", L"pt-PT pt-BR"},
    {L"fr", L"Français", L"fr-FR fr-CA"},
    {L"it", L"Italiano", L"it-IT"},
    {L"id", L"Bahasa Indonesia", L"id-ID"},
    {L"nl", L"Nederlands", L"nl-NL nl-BE"},
    {L"ar", L"العربية", L"ar-SA ar-AE ar-EG"},
    {L"de", L"Deutsch", L"de-DE de-AT de-CH"},
    {L"el", L"Ελληνικά", L"el-GR el-CY"},
    {L"ru", L"Русский", L"ru-RU"},
    {L"pl", L"Polski", L"pl-PL"},
    {L"uk", L"Українська", L"uk-UA"},
    {L"fi", L"Suomi", L"fi-FI"},
    {L"cs", L"Čeština", L"cs-CZ"},
    {L"da", L"Dansk", L"da-DK"},
    {L"hu", L"Magyar", L"hu-HU"},
    {L"nb", L"Norsk bokmål", L"no no-NO nb-NO"},
    {L"th", L"ไทย", L"th-TH"},
    {L"ro", L"Română", L"ro-RO ro-MD"},
    {L"sk", L"Slovenčina", L"sk-SK"},
    {L"sl", L"Slovenščina", L"sl-SI"},
    {L"bg", L"Български", L"bg-BG"},
    {L"lt", L"Lietuvių", L"lt-LT"},
    {L"lv", L"Latviešu", L"lv-LV"},
    {L"et", L"Eesti", L"et-EE"},
    {L"sv", L"Svenska", L"sv-SE"},
    {L"tr", L"Türkçe", L"tr-TR"},
    {L"fa", L"فارسی", L"fa-IR fa-AF"},
    {L"hr", L"Hrvatski", L"hr-HR"},
    {L"sq", L"Shqip", L"sq-AL sq-XK"},
    {L"ms", L"Bahasa Melayu", L"ms-MY ms-BN"},
    {L"he", L"עברית", L"he-IL iw iw-IL"},
    {L"ca", L"Català", L"ca-ES ca-AD"},
    {L"bs", L"Bosanski (latinica)", L"bs-Latn bs-Latn-BA bs-BA"},
    {L"bs-Cyrl", L"Босански (ћирилица)", L"bs-Cyrl-BA"},
    {L"sr", L"Српски (ћирилица)", L"sr-Cyrl sr-Cyrl-RS sr-RS"},
    {L"sr-Latn", L"Srpski (latinica)", L"sr-Latn-RS sr-ME sr-Latn-ME"},
    {L"is", L"Íslenska", L"is-IS"},
    {L"mk", L"Македонски", L"mk-MK"},
};

constexpr int kEnglish = 0;
constexpr const wchar_t* kPreferenceName = L"UILanguage";
constexpr DWORD kMaxPreferenceBytes = 64;

wchar_t fold(wchar_t unit) {
  if (unit >= L'A' && unit <= L'Z') return unit - L'A' + L'a';
  return unit == L'_' ? L'-' : unit;
}

bool goes_by(const LanguageTag& language, std::wstring_view tag) {
  const auto matches = [&](auto name) { return std::ranges::equal(name, tag, {}, fold, fold); };
  return matches(language.tag) ||
         std::ranges::any_of(std::views::split(language.aliases, L' '), matches);
}

template <typename Predicate>
int menu_item_where(Predicate matches) {
  const LanguageTag* found = std::ranges::find_if(kLanguages, matches);
  return found == std::end(kLanguages) ? 0 : static_cast<int>(found - kLanguages) + 1;
}

// NUL-separated names, the most preferred first.
std::wstring windows_ui_languages() {
  ULONG count = 0;
  ULONG length = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length)) return {};
  std::wstring names(length, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) return {};
  return names;
}

}  // namespace

std::span<const LanguageTag, kLanguageCount> languages() { return kLanguages; }

int ui_language_index() {
  static const int index = choose_ui_language();
  return index;
}

int choose_ui_language() {
  if (const int item = read_ui_language_preference()) return item - 1;
  const std::wstring names = windows_ui_languages();
  for (const auto name : std::views::split(names, L'\0')) {
    if (const int item = match_language_tag({name.begin(), name.end()})) return item - 1;
  }
  return kEnglish;
}

int read_ui_language_preference() {
  const std::wstring tag = preferences_key().readString(kPreferenceName, kMaxPreferenceBytes).value;
  return menu_item_where([&](const LanguageTag& language) { return language.tag == tag; });
}

bool save_ui_language_preference(int menuItem) {
  if (menuItem < 0 || menuItem > std::ssize(kLanguages)) return false;
  const std::wstring tag(menuItem == 0 ? L"" : kLanguages[menuItem - 1].tag);
  return preferences_key().writeString(kPreferenceName, tag) == ERROR_SUCCESS;
}

int match_language_tag(std::wstring_view tag) {
  while (!tag.empty()) {
    const int item =
        menu_item_where([&](const LanguageTag& language) { return goes_by(language, tag); });
    const std::size_t separator = tag.find_last_of(L"-_");
    if (item != 0 || separator == std::wstring_view::npos) return item;
    tag = tag.substr(0, separator);
  }
  return 0;
}

std::vector<std::wstring> language_menu_items() {
  std::vector<std::wstring> items{localize(L"시스템 언어 따르기")};
  for (const LanguageTag& language : kLanguages) items.emplace_back(language.ownName);
  return items;
}

}  // namespace pelmar
