#include "setup/updater.h"

#include <shlobj.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/error.h"
#include "base/handles.h"
#include "base/process.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "update/update_download.h"

namespace pelmar {
namespace {

constexpr std::int64_t kAutomaticCheckMicroseconds = 3'600'000'000;
constexpr std::size_t kWriteChunkBytes = 1'048'576;

bool same_offer(const UpdateManifest& left, const UpdateManifest& right) {
  return left.version == right.version && left.sha256 == right.sha256;
}

std::wstring widen(std::string_view text) { return utf8_to_wide(text); }

}  // namespace

Path update_folder() {
  const Path local = known_folder(FOLDERID_LocalAppData);
  require(!local.empty(), "Update folder is unavailable");
  return local / L"PelmarWindows" / L"updates";
}

Path current_executable_path() {
  const Path path = executable_path();
  require(!path.empty(), "Update executable is unavailable");
  return path;
}

UpdateVersion update_version_of(const Path& file) {
  const FileVersion version = file_version_of(file);
  return {{version[0], version[1], version[2], version[3]}};
}

void write_stage_file(const Path& path, ByteSpan bytes) {
  const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  require(static_cast<bool>(file), "Update file is unavailable");
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kWriteChunkBytes));
    DWORD written = 0;
    require(WriteFile(file.get(), bytes.data(), piece, &written, nullptr) && written == piece,
            "Cannot stage update");
    bytes = bytes.subspan(piece);
  }
  // Without the flush a power cut can leave a verified name on missing bytes.
  require(FlushFileBuffers(file.get()), "Cannot flush update");
}

Updater::Updater(HWND notifyWindow, UINT notifyMessage, std::optional<UpdateVersion> currentVersion,
                 const PublicKey& publicKey, Fetch fetch, Path updateFolder)
    : notifyWindow_(notifyWindow),
      notifyMessage_(notifyMessage),
      currentVersion_(currentVersion ? *currentVersion
                                     : update_version_of(current_executable_path())),
      publicKey_(publicKey),
      fetch_(std::move(fetch)),
      updateFolder_(updateFolder.empty() ? update_folder() : std::move(updateFolder)) {}

Updater::~Updater() {
  if (worker_.joinable()) worker_.join();
}

void Updater::notify() const {
  if (notifyWindow_) PostMessageW(notifyWindow_, notifyMessage_, 0, 0);
}

void Updater::startWorker(std::function<void()> work) {
  notify();
  // The previous worker has cleared busy already, so this join is short.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::thread(std::move(work));
  } catch (...) {
    // Without a worker nothing would ever clear busy, and the button would stay disabled.
    {
      const std::lock_guard guard(lock_);
      busy_ = false;
    }
    notify();
    throw;
  }
}

void Updater::check(bool manual) {
  const std::int64_t now = monotonic_microseconds();
  {
    const std::lock_guard guard(lock_);
    if (busy_) return;
    if (!manual && lastCheck_ != 0 && now - lastCheck_ < kAutomaticCheckMicroseconds) return;
    lastCheck_ = now;
    busy_ = true;
    if (manual) statusText_ = localize(L"업데이트를 확인하고 있어요.");
  }
  startWorker([this, manual] { checkThread(manual); });
}

void Updater::checkThread(bool manual) {
  try {
    const Bytes bytes = fetch_(std::string(kUpdateFeedPath), kUpdateDocumentMaxBytes);
    std::string document(text_of(bytes));
    const UpdateManifest manifest = verify_update_envelope(document, publicKey_);
    {
      const std::lock_guard guard(lock_);
      if (manifest.version <= currentVersion_) {
        offer_.reset();
        offerDocument_.clear();
        offered_ = staged_ = false;
        stagedId_.clear();
        versionText_.clear();
        statusText_ = manual ? localize(L"최신 버전을 사용하고 있어요.") : L"";
      } else {
        const bool same = offer_ && same_offer(*offer_, manifest);
        offer_ = manifest;
        offerDocument_ = std::move(document);
        offered_ = true;
        versionText_ = widen(format_update_version(manifest.version));
        if (!same) {
          staged_ = false;
          stagedId_.clear();
        }
        statusText_ = localize(L"새 버전 ") + versionText_ + localize(L"을 사용할 수 있어요.");
      }
      busy_ = false;
    }
  } catch (...) {
    const bool unpublished = [] {
      try {
        throw;
      } catch (const WindowsUpdateUnavailable&) {
        return true;
      } catch (...) {
        return false;
      }
    }();
    const std::lock_guard guard(lock_);
    busy_ = false;
    // A failed automatic check keeps a known offer and what it says.
    if (manual || !offered_) {
      statusText_ = unpublished ? localize(L"Windows 업데이트 서버가 아직 준비되지 않았어요.")
                                : localize(L"업데이트 서버에 연결하거나 서명을 확인하지 못했어요.");
    }
  }
  notify();
}

void Updater::download() {
  UpdateManifest offer;
  std::string document;
  {
    const std::lock_guard guard(lock_);
    if (busy_ || !offer_ || staged_) return;
    offer = *offer_;
    document = offerDocument_;
    busy_ = true;
    statusText_ = localize(L"업데이트를 다운로드하고 있어요.");
  }
  startWorker([this, offer = std::move(offer), document = std::move(document)] {
    stageThread(offer, document);
  });
}

std::string Updater::stage(const UpdateManifest& offer, const std::string& document) {
  // Each step trusts nothing that an earlier one checked.
  require(verify_update_envelope(document, publicKey_) == offer, "Update selection changed");
  const Bytes installer = fetch_(offer.path, offer.size);
  verify_update_installer(offer, installer);

  std::error_code error;
  std::filesystem::create_directories(updateFolder_, error);
  const std::string id = new_session_id();
  const Path folder = updateFolder_ / widen(id);
  require(CreateDirectoryW(folder.c_str(), nullptr), "Update staging is unavailable");
  write_stage_file(folder / L"Setup.exe", installer);
  write_stage_file(folder / L"offer.json", bytes_of(document));
  require(update_version_of(folder / L"Setup.exe") == offer.version,
          "Update installer version does not match");
  return id;
}

void Updater::stageThread(UpdateManifest offer, std::string document) {
  std::optional<std::string> id;
  try {
    id = stage(offer, document);
  } catch (...) {
    // A folder that was created stays; the next staging makes a fresh one.
  }
  {
    const std::lock_guard guard(lock_);
    busy_ = false;
    if (!id) {
      statusText_ = localize(L"업데이트를 다운로드하거나 검증하지 못했어요.");
    } else if (offer_ && same_offer(*offer_, offer)) {
      staged_ = true;
      stagedId_ = *id;
      statusText_ = localize(L"업데이트가 준비됐어요. 원격 접속을 마친 뒤 설치할 수 있어요.");
    }
  }
  notify();
}

Updater::Snapshot Updater::snapshot() const {
  const std::lock_guard guard(lock_);
  return {busy_, offered_, staged_, statusText_, versionText_, stagedId_};
}

}  // namespace pelmar
