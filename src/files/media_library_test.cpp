#include "files/media_library.h"

#include <gmock/gmock.h>

#include <future>

#include "base/encoding.h"
#include "base/testing.h"
#include "files/clipboard_service.h"
#include "files/folder_preparation_steps.h"
#include "files/testing.h"

namespace pelmar {
namespace {

using testing_files::TestFolder;

Bytes request(const Json& members) {
  const std::string text = members.dump();
  return Bytes(text.begin(), text.end());
}

Json json_of(const Bytes& packet) { return Json::parse(std::string(packet.begin(), packet.end())); }

const std::string kId = "0123ABCD-4567-89EF-0123-456789ABCDEF";

TEST(MediaLibrary, ListsLocationsOnceAndRefusesWhatChanged) {
  TestFolder folder;
  folder.write(L"a.bin", std::string(70'000, 'x'));
  std::wstring lower = folder.path();
  for (wchar_t& unit : lower) unit = static_cast<wchar_t>(std::towlower(unit));
  MediaLibrary library({folder.path(), lower, L"C:\\no such folder"}, [](auto&&, auto&&) {});
  ASSERT_EQ(library.locations().size(), 2U);
  EXPECT_EQ(library.locations()[1].identity, "unavailable");

  const std::vector<Bytes> roots =
      library.handle(request({{"id", kId}, {"path", ""}, {"page", 0}}));
  ASSERT_EQ(roots.size(), 1U);
  const Json reply = json_of(roots[0]);
  EXPECT_EQ(reply["entries"].size(), 2U);
  EXPECT_EQ(reply["capabilities"]["windowsRootIdentity"], library.revision());
  const std::string location = library.locations()[0].id;

  const Json page =
      json_of(library.handle(request({{"id", kId}, {"path", location}, {"page", 0}}))[0]);
  const Json entry = page["entries"][0];
  EXPECT_EQ(entry["path"], location + "/a.bin");

  const auto read = [&](Json members) {
    members["id"] = kId;
    members["path"] = location + "/a.bin";
    members["revision"] = entry["revision"];
    return library.handle(request(members));
  };
  const std::vector<Bytes> binary =
      read({{"offset", 1}, {"count", 65'478}, {"binaryReplyVersion", 1}});
  ASSERT_EQ(binary.size(), 2U);
  EXPECT_EQ(binary[0].size(), 32'768U);
  EXPECT_EQ(Bytes(binary[0].begin(), binary[0].begin() + 4), (Bytes{'P', 'S', 'M', 1}));
  EXPECT_EQ(binary[0][4], 0x01);
  EXPECT_EQ(binary[0][27], 1) << "the offset, big-endian";
  EXPECT_EQ(binary[0][28], 0);
  EXPECT_EQ(binary[1][28], 1);
  EXPECT_EQ(json_of(read({{"offset", 70'000}, {"count", 5}})[0])["bytes"], "");

  for (const Json& bad :
       {Json{{"offset", 1.5}, {"count", 1}}, Json{{"offset", 0}, {"count", 0}},
        Json{{"offset", 0}, {"count", 262'145}}, Json{{"offset", 70'001}, {"count", 1}},
        Json{{"offset", -1}, {"count", 1}}}) {
    EXPECT_TRUE(json_of(read(bad)[0]).contains("error")) << bad.dump();
  }
  const Json contract = {{"id", kId}, {"path", ""}, {"page", 0}, {"windowsIdentityVersion", 1}};
  EXPECT_TRUE(json_of(library.handle(request(contract))[0]).contains("error"));
  EXPECT_FAILS(library.handle(request({{"id", "short"}, {"path", ""}})),
               "Invalid media request identifier");
  library.deactivate();
  EXPECT_TRUE(json_of(library.handle(request({{"id", kId}, {"path", ""}, {"page", 0}}))[0])
                  .contains("error"));
}

TEST(MediaLibrary, PagesGoTwoEntriesAPacketAndAFileChangedSinceItsListingIsRefused) {
  TestFolder folder;
  for (int i = 0; i < 101; ++i) folder.write(std::format(L"{:03}.txt", i), "x");
  MediaLibrary library({folder.path()}, [](auto&&, auto&&) {});
  const std::string location = library.locations()[0].id;
  const auto page = [&](const std::string& path, int number) {
    std::vector<Json> packets;
    for (const Bytes& packet :
         library.handle(request({{"id", kId}, {"path", path}, {"page", number}})))
      packets.push_back(json_of(packet));
    return packets;
  };
  const std::vector<Json> first = page(location, 0);
  ASSERT_EQ(first.size(), 50U);
  EXPECT_EQ(first.back()["nextPage"], 1);
  EXPECT_EQ(first.back()["finished"], true);
  EXPECT_FALSE(first[48].contains("nextPage") || first[48]["finished"]);
  const std::vector<Json> last = page(location, 1);
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0]["entries"].size(), 1U);
  EXPECT_FALSE(last[0].contains("nextPage"));
  EXPECT_EQ(page(location, 2)[0]["entries"], Json::array());
  EXPECT_EQ(page("", 1)[0]["entries"], Json::array());
  EXPECT_TRUE(page("", 101)[0].contains("error"));

  const Json listed = first[0]["entries"][0];
  folder.write(L"000.txt", "changed");
  const Json stale = json_of(library.handle(request({{"id", kId},
                                                     {"path", listed["path"]},
                                                     {"revision", listed["revision"]},
                                                     {"offset", 0},
                                                     {"count", 1}}))[0]);
  // The one general error, packed without the library's revision.
  EXPECT_TRUE(stale["error"].get<std::string>().starts_with("파일이나 접근 권한이 변경됐거나"));
  EXPECT_EQ(stale["capabilities"], (Json{{"binaryVersion", 1}, {"requestLimit", 4}}));
}

TEST(MediaLibrary, RepliesFromItsWorkerAndRefusesAFifthRequest) {
  TestFolder folder;
  std::promise<std::string> answered;
  MediaLibrary library({folder.path()},
                       [&](const std::string& id, std::vector<Bytes>) { answered.set_value(id); });
  library.enqueue(request({{"id", kId}, {"path", ""}, {"page", 0}}));
  EXPECT_EQ(answered.get_future().get(), kId);
  EXPECT_FAILS(MediaLibrary({}, {}), "Invalid shared locations");
  EXPECT_FAILS(media_request_id(Bytes(8'193, ' ')), "Invalid media request size");
}

TEST(ClipboardService, WritesAndReadsUnicodeText) {
  std::promise<ClipboardService::Result> written;
  std::promise<ClipboardService::Result> read;
  int results = 0;
  ClipboardService service(std::function<bool()>([] { return true; }),
                           [&](ClipboardService::Result result) {
                             (results++ == 0 ? written : read).set_value(std::move(result));
                           });
  EXPECT_FALSE(service.request({"not an id", std::nullopt}));
  EXPECT_FALSE(service.request({kId, std::string(16'001, 'a')}));
  ASSERT_TRUE(service.request({kId, "한글 \xF0\x9F\x98\x80"}));
  EXPECT_EQ(written.get_future().get().status, "ok");
  ASSERT_TRUE(service.request({kId, std::nullopt}));
  const ClipboardService::Result result = read.get_future().get();
  EXPECT_EQ(result.status, "ok");
  EXPECT_EQ(result.text, "한글 \xF0\x9F\x98\x80");
}

TEST(ClipboardService, DeniesWithoutThePermission) {
  std::promise<ClipboardService::Result> done;
  ClipboardService service(
      std::function<bool()>([] { return false; }),
      [&](ClipboardService::Result result) { done.set_value(std::move(result)); });
  ASSERT_TRUE(service.request({kId, "x"}));
  EXPECT_EQ(done.get_future().get().status, "denied");
}

TEST(FolderPreparation, ChecksTheFoldersItIsGiven) {
  TestFolder folder;
  PreferencesSnapshot settings;
  settings.allowFileWrite = true;
  settings.receiveFolder = folder.path();
  const FilePreparationResult ready = prepare_receive_folder(settings);
  EXPECT_EQ(ready.state, PreparationState::ready);
  EXPECT_EQ(ready.folder, folder.path());

  settings.receiveFolder = folder.at(L"missing");
  const FilePreparationResult missing = prepare_receive_folder(settings);
  EXPECT_EQ(missing.state, PreparationState::failed);
  EXPECT_EQ(missing.failure.stage, SetupStage::openFolder);

  settings.allowFileWrite = false;
  EXPECT_EQ(prepare_receive_folder(settings).state, PreparationState::off);

  settings.allowFileRead = true;
  settings.sharedFolderPending = true;
  const FilePreparationResult drive = prepare_shared_folders(settings);
  EXPECT_EQ(drive.state, PreparationState::ready);
  EXPECT_EQ(drive.folder, L"C:\\");
  settings.sharedFolderPending = false;
  EXPECT_EQ(prepare_shared_folders(settings).failure.stage, SetupStage::sharedFolder);
}

}  // namespace
}  // namespace pelmar
