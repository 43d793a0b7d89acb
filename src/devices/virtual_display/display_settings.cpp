#include "devices/virtual_display/display_settings.h"

#include <windows.h>

#include <format>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/handles.h"

namespace pelmar {
namespace {

constexpr std::uint64_t kLargestSettings = 65'536;
constexpr DWORD kLongestPath = 32'768;
constexpr std::string_view kClosingTag = "</resolutions>";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<std::string> read_settings(const std::filesystem::path& path) {
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kLargestSettings) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
      read != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  const bool wrote =
      file &&
      WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  return wrote && CloseHandle(file.release());
}

}  // namespace

DisplaySettingsPaths display_settings_paths(const std::filesystem::path& folder) {
  return {folder / L"vdd_settings.xml", folder / L"vdd_settings.fit-original",
          folder / L"vdd_settings.fit-pending"};
}

std::filesystem::path service_folder() {
  std::vector<wchar_t> buffer(kLongestPath);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kLongestPath);
  // A full buffer may hold a cut path.
  if (length == 0 || length >= kLongestPath)
    throw std::runtime_error("Service location unavailable");
  std::wstring path(buffer.data(), length);
  const std::size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring::npos) return path;
  std::size_t end = last;
  while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
  // The root keeps its separator.
  if (end == 0 || path[end - 1] == L':') end = last + 1;
  return path.substr(0, end);
}

std::string fitted_entry(std::uint32_t width, std::uint32_t height) {
  return std::format(
      "<resolution><width>{}</width><height>{}</height><refresh_rate>60</refresh_rate>"
      "</resolution>\n",
      width, height);
}

bool write_fitted_resolution(const DisplaySettingsPaths& paths,
                             const VirtualDisplayMessage& apply) {
  if (!is_valid_apply(apply) || !restore_display_settings(paths)) return false;
  auto content = read_settings(paths.settings);
  if (!content || content->size() < kClosingTag.size()) return false;
  const std::size_t found = content->find(kClosingTag);
  // Exactly one closing tag: otherwise the driver's list cannot be told apart.
  if (found == std::string::npos || content->find(kClosingTag, found + 1) != std::string::npos)
    return false;
  content->insert(found, fitted_entry(apply.argument >> 16, apply.argument & 0xFFFF));
  if (!write_whole(paths.pending, *content)) return false;
  return ReplaceFileW(paths.settings.c_str(), paths.pending.c_str(), paths.original.c_str(), 0,
                      nullptr, nullptr) != FALSE;
}

bool restore_display_settings(const DisplaySettingsPaths& paths) {
  if (GetFileAttributesW(paths.original.c_str()) == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  return MoveFileExW(paths.original.c_str(), paths.settings.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace pelmar
