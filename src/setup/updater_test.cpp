#include "setup/updater.h"

#include <gmock/gmock.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "update/update_download.h"

namespace pelmar {
namespace {

// A system library stands in for an installer: it carries a file version.
Path versioned_file() { return known_folder(FOLDERID_System) / L"kernel32.dll"; }

class UpdateFeed {
 public:
  UpdateFeed() : installer_(read_file(versioned_file(), 64 << 20)) {}

  UpdateVersion installerVersion() const { return update_version_of(versioned_file()); }
  const Bytes& installer() const { return installer_; }

  // Publishes a feed that offers the installer as `version`.
  std::string publish(const UpdateVersion& version, ByteSpan installer) {
    const std::string path =
        "/downloads/PelmarWindows-" + format_update_version(version) + "-x64-Setup.exe";
    const Json manifest = {{"schema", 1},
                           {"product", "pelmar-windows-x64"},
                           {"version", format_update_version(version)},
                           {"path", path},
                           {"sha256", update_digest_hex(installer)},
                           {"size", installer.size()}};
    const std::string body = dump_json(manifest);
    document = dump_json({{"body", base64_encode(bytes_of(body))},
                          {"signature", base64_encode(keys.sign(bytes_of(body)))}});
    resources[std::string(kUpdateFeedPath)] = to_bytes(bytes_of(document));
    resources[path] = to_bytes(installer);
    return path;
  }

  Updater::Fetch fetch() {
    return [this](const std::string& path, std::size_t maxBytes) {
      ++fetches;
      if (unpublished) throw WindowsUpdateUnavailable();
      const auto found = resources.find(path);
      if (found == resources.end()) throw std::runtime_error("Update service is unavailable");
      if (found->second.size() > maxBytes) throw std::runtime_error("Update download is too large");
      return found->second;
    };
  }

  KeyPair keys = KeyPair::generate();
  std::map<std::string, Bytes> resources;
  std::string document;
  std::atomic<int> fetches = 0;
  bool unpublished = false;

 private:
  Bytes installer_;
};

class UpdaterTest : public testing::Test {
 protected:
  UpdaterTest() {
    folder_ =
        known_folder(FOLDERID_LocalAppData) / L"updater-test" / utf8_to_wide(new_session_id());
  }

  std::unique_ptr<Updater> make(UpdateVersion current) {
    return std::make_unique<Updater>(nullptr, WM_APP + 5, current, feed_.keys.publicKey,
                                     feed_.fetch(), folder_);
  }

  static Updater::Snapshot settled(const Updater& updater) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Updater::Snapshot state = updater.snapshot();
    while (state.busy && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state = updater.snapshot();
    }
    EXPECT_FALSE(state.busy);
    return state;
  }

  UpdateVersion older() const {
    UpdateVersion version = feed_.installerVersion();
    version.parts[3] == 0 ? --version.parts[2] : --version.parts[3];
    return version;
  }

  std::size_t stagedFolders() const {
    if (!std::filesystem::exists(folder_)) return 0;
    return std::distance(std::filesystem::directory_iterator(folder_), {});
  }

  UpdateFeed feed_;
  Path folder_;
};

TEST_F(UpdaterTest, OffersANewerVersionAndStagesItsVerifiedInstaller) {
  feed_.publish(feed_.installerVersion(), feed_.installer());
  const auto updater = make(older());
  updater->check(false);
  Updater::Snapshot state = settled(*updater);
  EXPECT_TRUE(state.offered);
  EXPECT_FALSE(state.staged);
  EXPECT_EQ(state.versionText, utf8_to_wide(format_update_version(feed_.installerVersion())));
  EXPECT_EQ(state.statusText,
            localize(L"새 버전 ") + state.versionText + localize(L"을 사용할 수 있어요."));

  updater->download();
  state = settled(*updater);
  ASSERT_TRUE(state.staged);
  EXPECT_TRUE(is_uuid(state.stagedId));
  const Path staged = folder_ / utf8_to_wide(state.stagedId);
  EXPECT_EQ(read_file(staged / L"Setup.exe", 64 << 20), feed_.installer());
  EXPECT_EQ(text_of(read_file(staged / L"offer.json", 1 << 20)), feed_.document);
  EXPECT_EQ(state.statusText,
            localize(L"업데이트가 준비됐어요. 원격 접속을 마친 뒤 설치할 수 있어요."));

  // Staged already: nothing more to download.
  const int fetches = feed_.fetches;
  updater->download();
  EXPECT_EQ(feed_.fetches, fetches);
}

TEST_F(UpdaterTest, OffersNothingForTheSameOrAnOlderVersion) {
  feed_.publish(feed_.installerVersion(), feed_.installer());
  for (const UpdateVersion current : {feed_.installerVersion(), UpdateVersion{{65535, 0, 0, 0}}}) {
    const auto updater = make(current);
    updater->check(true);
    const Updater::Snapshot state = settled(*updater);
    EXPECT_FALSE(state.offered);
    EXPECT_EQ(state.statusText, localize(L"최신 버전을 사용하고 있어요."));
    updater->download();
    EXPECT_FALSE(updater->snapshot().busy);
  }
  const auto automatic = make(feed_.installerVersion());
  automatic->check(false);
  EXPECT_EQ(settled(*automatic).statusText, L"");
}

TEST_F(UpdaterTest, ChecksAutomaticallyAtMostHourlyButManuallyAlways) {
  feed_.publish(feed_.installerVersion(), feed_.installer());
  const auto updater = make(older());
  updater->check(true);
  settled(*updater);
  updater->check(false);
  settled(*updater);
  EXPECT_EQ(feed_.fetches, 1);
  updater->check(true);
  settled(*updater);
  EXPECT_EQ(feed_.fetches, 2);
}

TEST_F(UpdaterTest, KeepsTheStagingForTheSameOfferAndDropsItForAnother) {
  feed_.publish(feed_.installerVersion(), feed_.installer());
  const auto updater = make(older());
  updater->check(true);
  settled(*updater);
  updater->download();
  const std::string id = settled(*updater).stagedId;
  ASSERT_FALSE(id.empty());

  updater->check(true);
  Updater::Snapshot state = settled(*updater);
  EXPECT_TRUE(state.staged);
  EXPECT_EQ(state.stagedId, id);

  UpdateVersion newer = feed_.installerVersion();
  ++newer.parts[3];
  feed_.publish(newer, feed_.installer());
  updater->check(true);
  state = settled(*updater);
  EXPECT_TRUE(state.offered);
  EXPECT_FALSE(state.staged);
  EXPECT_EQ(state.stagedId, "");
  EXPECT_EQ(stagedFolders(), 1u);

  // The installer's own version is not the one offered: both files are written, then refused.
  updater->download();
  state = settled(*updater);
  EXPECT_FALSE(state.staged);
  EXPECT_EQ(state.statusText, localize(L"업데이트를 다운로드하거나 검증하지 못했어요."));
  EXPECT_EQ(stagedFolders(), 2u);
}

TEST_F(UpdaterTest, StagesNothingThatFailsVerification) {
  const std::string path = feed_.publish(feed_.installerVersion(), feed_.installer());
  const auto updater = make(older());
  updater->check(true);
  ASSERT_TRUE(settled(*updater).offered);
  feed_.resources[path][100] ^= 1;
  updater->download();
  Updater::Snapshot state = settled(*updater);
  EXPECT_FALSE(state.staged);
  EXPECT_EQ(state.statusText, localize(L"업데이트를 다운로드하거나 검증하지 못했어요."));
  EXPECT_EQ(stagedFolders(), 0u);

  // A longer body than the manifest's size is never accepted.
  feed_.resources[path] = feed_.installer();
  feed_.resources[path].push_back(0);
  updater->download();
  EXPECT_FALSE(settled(*updater).staged);
  EXPECT_EQ(stagedFolders(), 0u);
}

TEST_F(UpdaterTest, RefusesAnInstallerWhoseOwnVersionDiffersFromTheFeed) {
  UpdateVersion claimed = feed_.installerVersion();
  ++claimed.parts[3];
  feed_.publish(claimed, feed_.installer());
  const auto updater = make(older());
  updater->check(true);
  ASSERT_TRUE(settled(*updater).offered);
  updater->download();
  const Updater::Snapshot state = settled(*updater);
  EXPECT_FALSE(state.staged);
  EXPECT_EQ(state.stagedId, "");
  EXPECT_EQ(state.statusText, localize(L"업데이트를 다운로드하거나 검증하지 못했어요."));
  // Both files were written before the version could be read; the folder stays.
  ASSERT_EQ(stagedFolders(), 1u);
  const Path staged = std::filesystem::directory_iterator(folder_)->path();
  EXPECT_TRUE(std::filesystem::exists(staged / L"Setup.exe"));
  EXPECT_TRUE(std::filesystem::exists(staged / L"offer.json"));
}

TEST_F(UpdaterTest, ReportsFailedChecksAndKeepsAKnownOfferOnAnAutomaticOne) {
  feed_.unpublished = true;
  const auto updater = make(older());
  updater->check(false);
  EXPECT_EQ(settled(*updater).statusText,
            localize(L"Windows 업데이트 서버가 아직 준비되지 않았어요."));

  feed_.unpublished = false;
  feed_.publish(feed_.installerVersion(), feed_.installer());
  Json forged = Json::parse(feed_.document);
  forged["signature"] = base64_encode(KeyPair::generate().sign(bytes_of("x")));
  feed_.resources[std::string(kUpdateFeedPath)] = to_bytes(bytes_of(dump_json(forged)));
  updater->check(true);
  Updater::Snapshot state = settled(*updater);
  EXPECT_FALSE(state.offered);
  EXPECT_EQ(state.statusText, localize(L"업데이트 서버에 연결하거나 서명을 확인하지 못했어요."));

  // A manual check that fails says so, but keeps what is offered.
  feed_.publish(feed_.installerVersion(), feed_.installer());
  updater->check(true);
  ASSERT_TRUE(settled(*updater).offered);
  feed_.resources.clear();
  updater->check(true);
  state = settled(*updater);
  EXPECT_TRUE(state.offered);
  EXPECT_EQ(state.statusText, localize(L"업데이트 서버에 연결하거나 서명을 확인하지 못했어요."));
}

}  // namespace
}  // namespace pelmar
