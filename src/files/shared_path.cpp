/*
 * Splits a relative path into checked components and converts bounded texts between UTF-8 and
 * UTF-16. A component passes a byte test, then a strict conversion, then the device test on its
 * wide form; one failure refuses the whole path. is_shared_name reuses the splitter, so a single
 * name meets the same grammar as a path. The splitter throws, while the bounded conversions return
 * nullopt.
 */
#include "files/shared_path.h"

#include <cwctype>
#include <stdexcept>

#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::size_t kMaxComponents = 128;
constexpr std::size_t kMaxClipboardUnits = 16'000;
constexpr std::size_t kMaxClipboardBytes = 16'000;

constexpr const char* kRefused = "허용되지 않은 파일 경로예요.";

bool breaks_grammar(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponentBytes) return true;
  // Windows strips trailing dots and blanks, so "a." would otherwise open "a".
  if (part.front() == '.' || part.back() == '.' || part.back() == ' ') return true;
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
    // Windows also separates at a backslash, which the split at "/" does not see, and a colon can
    // name a drive or an alternate stream.
    if (std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::wstring> widen_strictly(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
  // An empty result for text that was not empty means the conversion failed.
  if (wide.empty() && !text.empty()) return std::nullopt;
  return wide;
}

// CON, PRN, AUX, NUL, and COM or LPT with one digit or superscript, whatever follows the stem.
bool names_device(std::wstring_view component) {
  std::wstring stem(component.substr(0, component.find(L'.')));
  for (wchar_t& unit : stem) unit = static_cast<wchar_t>(std::towupper(unit));
  if (stem.size() == 3) return stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL";
  if (stem.size() != 4 || !(stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) return false;
  const wchar_t last = stem[3];
  return (last >= L'0' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' ||
         last == L'\u00B3';
}

void check_component(std::string_view part) {
  if (breaks_grammar(part)) throw std::runtime_error(kRefused);
  const std::optional<std::wstring> wide = widen_strictly(part);
  if (!wide) throw std::runtime_error("파일 경로가 올바르지 않아요.");
  if (names_device(*wide)) throw std::runtime_error("특수 장치 경로는 사용할 수 없어요.");
}

}  // namespace

std::vector<std::string> split_shared_path(std::string_view path) {
  if (path.size() > kMaxPathBytes) throw std::runtime_error("파일 경로가 너무 길어요.");
  std::vector<std::string> components;
  if (path.empty()) return components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the count is huge and substr clamps it to the rest. "a/" yields a
    // last empty part, which is refused, as is the middle of "a//b".
    const std::string_view part = path.substr(start, slash - start);
    check_component(part);
    components.emplace_back(part);
    if (components.size() > kMaxComponents) throw std::runtime_error("파일 경로가 너무 깊어요.");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

bool is_shared_name(std::string_view name) {
  try {
    // An empty name gives 0 components and "a/b" gives 2, so both are false.
    return split_shared_path(name).size() == 1;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> bounded_utf8(const wchar_t* units, std::size_t count) {
  if (count > kMaxClipboardUnits) return std::nullopt;
  if (count == 0) return std::string();
  std::string text = wide_to_utf8_or_empty(std::wstring_view(units, count));
  // The unit limit does not bound the bytes: 6,000 Hangul units become 18,000 bytes and are
  // refused.
  if (text.empty() || text.size() > kMaxClipboardBytes || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::wstring> bounded_utf16(std::string_view text) {
  // UTF-8 never widens to more units than it has bytes, so this one limit covers both.
  if (text.size() > kMaxClipboardBytes || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  return widen_strictly(text);
}

}  // namespace pelmar
