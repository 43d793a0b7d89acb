/*
 * Gives each test its own folder on the real disk and removes it with all its contents when the
 * object goes out of scope. The helpers take names relative to that folder and go straight to
 * Windows or the standard library, so tests can prepare and inspect files without the code under
 * test.
 */
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/session_id.h"

// For the unit tests: a fresh folder under the temporary folder, and files in it.
namespace pelmar::testing_files {

class TestFolder {
 public:
  TestFolder() {
    wchar_t temporary[MAX_PATH + 1]{};
    GetTempPathW(MAX_PATH, temporary);
    const std::string id = new_session_id();
    path_ = std::wstring(temporary) + L"files-" + std::wstring(id.begin(), id.end());
    if (!CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("Test folder");
  }
  // A copy would delete the folder while the original still uses it.
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, which would end the
    // program inside a destructor.
    std::filesystem::remove_all(path_, ignored);
  }

  const std::wstring& path() const { return path_; }
  std::wstring at(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }
  // The stream is a temporary, so the file is closed again when the statement ends and the next
  // line of a test can open it.
  void write(std::wstring_view name, std::string_view contents) const {
    std::ofstream(std::filesystem::path(at(name)), std::ios::binary) << contents;
  }
  std::string read(std::wstring_view name) const {
    std::ifstream file(std::filesystem::path(at(name)), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  bool exists(std::wstring_view name) const {
    return GetFileAttributesW(at(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // Creates the last level only; parents have to be made first.
  void makeFolder(std::wstring_view name) const { CreateDirectoryW(at(name).c_str(), nullptr); }
  // Names in the folder, "." and ".." left out.
  std::size_t count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::wstring path_;
};

}  // namespace pelmar::testing_files
