/*
 * Pins down how shared paths, clipboard-sized text and the shared folder behave at their limits.
 * The path and text tests call plain functions with values on each side of a limit. The folder
 * tests build a TestFolder on disk, open it with open_shared_root and then list, open or read
 * through the SharedRoot. Most expected failures are compared by their Korean message, so a change
 * of wording breaks these tests too; folder setup errors are also compared as SetupFailure
 * records, which failure_of extracts.
 */
#include "files/shared_root.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "base/setup_error.h"
#include "base/testing.h"
#include "files/shared_path.h"
#include "files/testing.h"

namespace pelmar {
namespace {

using testing_files::TestFolder;

// Device names are matched without regard to case, in later components too, and with extensions
// cut off: "dir/Aux.tar.gz" counts as AUX, and "lpt" followed by a superscript one is refused like
// COM1.
TEST(SharedPath, RefusesWhatCouldLeaveOrHideTheRoot) {
  constexpr const char* kRefused = "허용되지 않은 파일 경로예요.";
  constexpr const char* kDevice = "특수 장치 경로는 사용할 수 없어요.";
  const struct {
    std::string path;
    const char* failure;
  } cases[] = {
      {"a/../b", kRefused},
      {"..", kRefused},
      {"/a", kRefused},
      {"a//b", kRefused},
      {"a/", kRefused},
      {".ssh", kRefused},
      {"a.", kRefused},
      {"a ", kRefused},
      {"a\\b", kRefused},
      {"a:stream", kRefused},
      {"a*", kRefused},
      {"a\x01", kRefused},
      {"a\x7f", kRefused},
      {"con", kDevice},
      {"NUL.txt", kDevice},
      {"dir/Aux.tar.gz", kDevice},
      {"COM1", kDevice},
      {"lpt\xc2\xb9", kDevice},
      {"\xff", "파일 경로가 올바르지 않아요."},
      {std::string(4097, 'a'), "파일 경로가 너무 길어요."},
      {std::string(256, 'a'), kRefused},
  };
  for (const auto& [path, failure] : cases) {
    // Cut to 40 bytes so that the cases of 256 and 4097 letters do not flood the output of a
    // failing run.
    SCOPED_TRACE(path.substr(0, 40));
    EXPECT_FAILS(split_shared_path(path), failure);
  }
  // A device name must match the whole name before the dot. COM10 and CONSOLE merely begin with
  // one, so they pass as ordinary components.
  EXPECT_THAT(split_shared_path("COM10/CONSOLE/a.b"),
              testing::ElementsAre("COM10", "CONSOLE", "a.b"));
  EXPECT_TRUE(split_shared_path("").empty());
  // The longest component that passes; the 256-letter case above is the first that does not.
  EXPECT_EQ(split_shared_path(std::string(255, 'a')).size(), 1U);

  std::string deep = "a";
  // Starts from one component and adds 127, which makes 128. The text is then 1 + 127 * 2 = 255
  // bytes, far below the length limit, so the refusal of one more level can come from the depth
  // check alone.
  for (int i = 1; i < 128; ++i) deep += "/a";
  EXPECT_EQ(split_shared_path(deep).size(), 128U);
  EXPECT_FAILS(split_shared_path(deep + "/a"), "파일 경로가 너무 깊어요.");
}

TEST(BoundedText, KeepsWithinSixteenThousand) {
  EXPECT_EQ(bounded_utf8(std::wstring(16'000, L'a').c_str(), 16'000)->size(), 16'000U);
  EXPECT_FALSE(bounded_utf8(std::wstring(16'001, L'a').c_str(), 16'001));
  // Korean takes three bytes a character.
  EXPECT_FALSE(bounded_utf8(std::wstring(6'000, L'\uD55C').c_str(), 6'000));
  // The first half of a surrogate pair with nothing after it has no valid UTF-8 form, so the
  // conversion must fail rather than substitute a character.
  const wchar_t lone[] = {L'a', 0xD800};
  EXPECT_FALSE(bounded_utf8(lone, 2));
  // The count of 3 carries the null in the middle into the function; text with a null is refused,
  // not cut short.
  EXPECT_FALSE(bounded_utf8(L"a\0b", 3));
  EXPECT_EQ(*bounded_utf16("한글 \xF0\x9F\x98\x80"), L"한글 \U0001F600");
  EXPECT_FALSE(bounded_utf16(std::string("a\0b", 3)));
  // The first byte of a two-byte sequence whose second byte is absent.
  EXPECT_FALSE(bounded_utf16("\xC3"));
  // Empty text is a valid result and differs from the empty optional that reports a failure.
  EXPECT_EQ(*bounded_utf16(""), L"");
}

TEST(SharedRoot, RefusesPathsThatAreNotLocalFolders) {
  EXPECT_FAILS(open_shared_root(L"C:"), "공유 폴더를 다시 선택해 주세요.");
  EXPECT_FAILS(open_shared_root(L"relative\\path"), "공유 폴더를 다시 선택해 주세요.");
  EXPECT_FAILS(open_shared_root(L""), "공유 폴더를 다시 선택해 주세요.");
  EXPECT_FAILS(open_shared_root(L"C:\\" + std::wstring(30'000, L'a')),
               "공유 폴더를 다시 선택해 주세요.");
  // Written out instead of using EXPECT_FAILS because the stage and the reason are checked, not
  // the message. Reaching ADD_FAILURE means that the network path was accepted.
  try {
    open_shared_root(L"\\\\server\\share\\folder");
    ADD_FAILURE();
  } catch (const SetupError& error) {
    EXPECT_EQ(error.failure(),
              (SetupFailure{SetupStage::openFolder, SetupReason::unsupportedDrive}));
  }
  TestFolder folder;
  EXPECT_FAILS(open_shared_root(folder.path() + L"\\..\\x"), "공유 폴더 경로가 올바르지 않아요.");
  folder.write(L"file", "x");
  EXPECT_FAILS(open_shared_root(folder.at(L"file")), "파일 형식이 변경됐어요.");
}

// The failure record names the stage, the cause, the Windows error and the depth.
SetupFailure failure_of(const std::function<void()>& call) {
  // An exception of another type derived from std::exception is reported as a test failure. In
  // that case, and when nothing is thrown, the caller gets a default SetupFailure to compare.
  try {
    call();
  } catch (const SetupError& error) {
    return error.failure();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  return {};
}

TEST(SharedRoot, RecordsWhereAFolderWalkFailed) {
  TestFolder folder;
  const std::wstring missing = folder.at(L"missing");
  // Gives the one-based position of the last component. Skipping the three characters of "C:\"
  // leaves, for "C:\a\b\missing", the text "a\b\missing": two separators, plus one, is component
  // 3. The parents exist, so the walk must fail at that last one.
  const auto depth = static_cast<std::uint32_t>(
      std::ranges::count_if(missing.substr(3), [](wchar_t unit) { return unit == L'\\'; }) + 1);
  const SetupFailure walk = failure_of([&] { open_shared_root(missing); });
  EXPECT_EQ(walk.stage, SetupStage::openFolder);
  EXPECT_EQ(walk.reason, SetupReason::system);
  EXPECT_EQ(walk.code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(walk.component, depth);

  // The same missing folder fails in the other stage here, and the component stays 0 because no
  // position in the path is recorded.
  const SetupFailure chosen = failure_of([&] { real_folder_path(missing); });
  EXPECT_EQ(chosen, (SetupFailure{SetupStage::resolveFolder, SetupReason::system,
                                  static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND), 0}));
  EXPECT_EQ(failure_of([] { real_folder_path(L"\\\\server\\share"); }),
            (SetupFailure{SetupStage::resolveFolder, SetupReason::unsupportedDrive}));
  EXPECT_EQ(failure_of([] { real_folder_path(L"relative"); }),
            (SetupFailure{SetupStage::resolveFolder, SetupReason::unsupportedDrive}));

  // The real location is the same folder, reached by its own name.
  folder.makeFolder(L"chosen");
  // The trailing backslash checks that a path ending in a separator resolves as well.
  const std::wstring real = real_folder_path(folder.at(L"chosen") + L"\\");
  EXPECT_FALSE(real.starts_with(L"\\\\?\\"));
  EXPECT_EQ(open_shared_root(real).storedIdentity(),
            open_shared_root(folder.at(L"chosen")).storedIdentity());
}

TEST(SharedRoot, OpensItemsBelowItOnly) {
  TestFolder folder;
  folder.makeFolder(L"sub");
  folder.write(L"sub\\a.txt", "hello");
  folder.makeFolder(L".ssh");
  folder.write(L".ssh\\id_rsa", "secret");
  folder.write(L"twice", "x");
  // Gives one file two names, so its link count becomes 2; opening it by "linked" must then be
  // refused.
  CreateHardLinkW(folder.at(L"linked").c_str(), folder.at(L"twice").c_str(), nullptr);

  SharedRoot root = open_shared_root(folder.path());
  EXPECT_EQ(root.storedIdentity().size(), 64U);
  EXPECT_NO_THROW(root.verify(root.storedIdentity()));
  EXPECT_FAILS(root.verify(std::string(64, '0')),
               "공유 폴더가 변경됐어요. 저장된 위치에 다시 연결할 수 없어요.");

  // Kept alive to the end of the test, since the two failed moves below depend on the handles that
  // the item and the root hold.
  const OpenedItem item = root.openItem("sub/a.txt", false, true);
  EXPECT_EQ(item.information.nFileSizeLow, 5U);
  // One parent for "sub/a.txt": the folder "sub" between the root and the file.
  EXPECT_EQ(item.parents.size(), 1U);
  // While it is open, nobody can move the folders on its way or the shared folder itself.
  EXPECT_FALSE(MoveFileW(folder.at(L"sub").c_str(), folder.at(L"moved").c_str()));
  EXPECT_FALSE(MoveFileW(folder.path().c_str(), (folder.path() + L".moved").c_str()));
  EXPECT_FAILS(root.openItem("sub", false, false), "파일 형식이 변경됐어요.");
  EXPECT_FAILS(root.openItem("sub/a.txt", true, false), "파일 형식이 변경됐어요.");
  EXPECT_FAILS(root.openItem("", false, false), "파일을 선택해 주세요.");
  EXPECT_FAILS(root.openItem("linked", false, false), "다른 위치와 연결된 파일은 열 수 없어요.");
  // An empty path stands for the shared folder itself, so it opens as a folder although it was
  // refused as a file above.
  EXPECT_NO_THROW(root.openItem("", true, false));

  // The short alias of a dot-name reaches it by name; its real name gives it away.
  wchar_t alias[MAX_PATH]{};
  ASSERT_GT(GetShortPathNameW(folder.at(L".ssh").c_str(), alias, MAX_PATH), 0U);
  const std::wstring aliasPath(alias);
  const std::wstring shortName = aliasPath.substr(aliasPath.find_last_of(L'\\') + 1);
  // The rest needs a volume that creates short names. Without them the alias equals the real name
  // and the test stops here.
  ASSERT_NE(shortName, L".ssh");
  // Shows that Windows itself reaches the file through the alias, so the refusals below come from
  // the check in openItem and not from a missing file.
  ASSERT_NE(GetFileAttributesW((aliasPath + L"\\id_rsa").c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string narrow(shortName.begin(), shortName.end());
  EXPECT_FAILS(root.openItem(narrow + "/id_rsa", false, true), "허용되지 않은 파일 경로예요.");
  EXPECT_FAILS(root.openItem(narrow, true, false), "허용되지 않은 파일 경로예요.");

  // The path that opened earlier in this test must now fail, which shows that the permission is
  // looked at on each openItem call and not just when the root is opened.
  root.deactivate();
  EXPECT_FAILS(root.openItem("sub/a.txt", false, true), "Windows의 파일 보기 권한이 해제됐어요.");
}

TEST(SharedRoot, ListsPagesSortedByBytes) {
  TestFolder folder;
  // 101 files from f1000 to f1100, with Zed, dir and the Korean name, make 104 visible entries.
  // The dot folder and the file with the hidden attribute must not be counted.
  for (int i = 0; i < 101; ++i) folder.write(L"f" + std::to_wstring(1000 + i), "x");
  folder.write(L"Zed", "");
  folder.write(L"\uD55C", "");
  folder.makeFolder(L"dir");
  folder.makeFolder(L".hidden");
  folder.write(L"secret", "");
  SetFileAttributesW(folder.at(L"secret").c_str(), FILE_ATTRIBUTE_HIDDEN);

  SharedRoot root = open_shared_root(folder.path());
  const FolderListing first = root.listFolder("", 0, std::nullopt);
  ASSERT_EQ(first.entries.size(), 100U);
  EXPECT_EQ(first.nextPage, 1U);
  // Byte order puts "Z" (0x5A) before "d" (0x64) and "f" (0x66), so upper case comes first and
  // folders are not grouped ahead of files. The Korean name starts with 0xED and ends the list.
  EXPECT_EQ(first.entries[0].at("name"), "Zed");
  EXPECT_EQ(first.entries[1].at("name"), "dir");
  EXPECT_EQ(first.entries[1].at("directory"), true);
  EXPECT_EQ(first.entries[1].at("size"), 0);
  EXPECT_EQ(first.entries[2].at("path"), "f1000");
  EXPECT_EQ(first.entries[2].at("size"), 1);
  EXPECT_EQ(first.entries[2].at("windowsItemIdentity").get<std::string>().size(), 64U);

  const FolderListing second = root.listFolder("", 1, root.storedIdentity());
  // The first page holds Zed, dir and f1000 to f1097; f1098, f1099, f1100 and the Korean name
  // remain.
  ASSERT_EQ(second.entries.size(), 4U);
  EXPECT_EQ(second.entries.back().at("name"), "\xED\x95\x9C");
  EXPECT_FALSE(second.nextPage);
  // A page past the end is empty rather than an error, up to page 100; page 101 is refused
  // whatever the folder holds.
  EXPECT_TRUE(root.listFolder("", 100, std::nullopt).entries.empty());
  EXPECT_FAILS(root.listFolder("", 101, std::nullopt), "폴더 페이지가 올바르지 않아요.");
  EXPECT_TRUE(root.listFolder("dir", 0, std::nullopt).entries.empty());
}

TEST(SharedRoot, ReadsRangesOfAnUnchangedFile) {
  TestFolder folder;
  folder.write(L"data", "0123456789");
  const SharedRoot root = open_shared_root(folder.path());
  const std::string revision = item_revision(root.openItem("data", false, false).information);
  EXPECT_EQ(root.readRange("data", revision, 3, 4, std::nullopt), "3456");
  // Asks for 100 bytes from offset 8 of a 10-byte file and gets the two that are left.
  EXPECT_EQ(root.readRange("data", revision, 8, 100, std::nullopt), "89");
  // An offset equal to the size is still valid and yields nothing; 11 is the first one refused.
  EXPECT_EQ(root.readRange("data", revision, 10, 1, std::nullopt), "");
  EXPECT_FAILS(root.readRange("data", revision, 11, 1, std::nullopt),
               "파일의 요청 구간이 올바르지 않아요.");
  // A count above the limit is refused outright, not shortened to the end of the file as the 100
  // above was.
  EXPECT_FAILS(root.readRange("data", revision, 0, 262'145, std::nullopt),
               "파일의 요청 구간이 올바르지 않아요.");
  // The revision has to match the file as it is now, so a reader cannot mix bytes of two versions.
  EXPECT_FAILS(root.readRange("data", "1:2:3", 0, 1, std::nullopt),
               "파일이 변경됐어요. 목록을 새로고침해 주세요.");

  // A buffer kept from a longer range holds only the new one.
  std::string kept = "from an earlier range";
  root.readRange("data", revision, 8, 100, std::nullopt, kept);
  EXPECT_EQ(kept, "89");
}

}  // namespace
}  // namespace pelmar
