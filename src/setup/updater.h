#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "update/update_manifest.h"

namespace pelmar {

// Checks the signed feed, remembers the newest offer and stages its verified installer in a fresh
// folder; it never installs. The window thread drives it, one worker thread at a time does the
// network and file work, and every change is posted to the window.
class Updater {
 public:
  using Fetch = std::function<Bytes(const std::string& path, std::size_t maxBytes)>;

  struct Snapshot {
    bool busy = false;
    bool offered = false;
    bool staged = false;
    std::wstring statusText;
    std::wstring versionText;
    std::string stagedId;
  };

  // Without a version, the running program's file version counts; without a folder,
  // update_folder().
  Updater(HWND notifyWindow, UINT notifyMessage, std::optional<UpdateVersion> currentVersion,
          const PublicKey& publicKey, Fetch fetch, Path updateFolder);
  // Waits for the running worker, which may take as long as the download's time-outs.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // An automatic check runs at most hourly; a manual one whenever nothing else runs.
  void check(bool manual);
  void download();
  Snapshot snapshot() const;

 private:
  void checkThread(bool manual);
  void stageThread(UpdateManifest offer, std::string document);
  std::string stage(const UpdateManifest& offer, const std::string& document);
  void notify() const;
  void startWorker(std::function<void()> work);

  const HWND notifyWindow_;
  const UINT notifyMessage_;
  const UpdateVersion currentVersion_;
  mutable std::mutex lock_;
  std::thread worker_;
  bool busy_ = false;
  bool offered_ = false;
  bool staged_ = false;
  std::wstring statusText_;
  std::wstring versionText_;
  std::string stagedId_;
  std::optional<UpdateManifest> offer_;
  std::string offerDocument_;
  std::int64_t lastCheck_ = 0;
  const PublicKey publicKey_;
  const Fetch fetch_;
  const Path updateFolder_;
};

// %LocalAppData%\PelmarWindows\updates. Throws "Update folder is unavailable".
Path update_folder();

// Throws "Update executable is unavailable".
Path current_executable_path();

// Writes a new file that must not exist yet, and flushes it.
void write_stage_file(const Path& path, ByteSpan bytes);

UpdateVersion update_version_of(const Path& file);

}  // namespace pelmar
