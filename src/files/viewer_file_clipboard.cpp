#include "files/viewer_file_clipboard.h"

#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/preferences.h"
#include "base/registry.h"
#include "base/session_id.h"
#include "base/text.h"
#include "files/shared_path.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxMessageBytes = 32'768;
constexpr std::size_t kInboxLimit = 32;
constexpr std::size_t kMaxListedNames = 1'024;
constexpr std::size_t kMaxListingEntries = 32;
constexpr std::chrono::seconds kLongestSilence{60};
constexpr std::size_t kMaxDropPath = 32'766;

bool is_transfer_name(const std::string& name) {
  return name.size() <= kMaxTransferNameBytes && is_shared_name(name);
}

std::string narrow_name(const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                        0, nullptr, nullptr);
  if (bytes <= 0) throw std::runtime_error("Unsupported name");
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, result.data(), bytes,
                      nullptr, nullptr);
  return result;
}

// Values nested this deep or deeper are dropped while parsing, not refused.
constexpr int kDiscardedDepth = 20;

std::optional<Json> parse_shallow_json(std::string_view text) {
  // The callback keeps the parser from building anything deeper, so nothing that copies or
  // compares the value later recurses further than this.
  const Json::parser_callback_t shallow = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start ||
                       event == Json::parse_event_t::array_start ||
                       event == Json::parse_event_t::value;
    return !opens || depth < kDiscardedDepth;
  };
  Json value = Json::parse(text, shallow, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::wstring ViewerFileClipboard::localized(const wchar_t* text) { return localize(text); }

ViewerFileClipboard::ViewerFileClipboard()
    : ViewerFileClipboard(Environment{
          .makeDownloadFolder = new_download_folder,
          .copiedFile = copied_file,
          .storeSwitch =
              [](bool on) {
                return preferences_key().writeDword(L"FileClipboardLabs", on ? 1 : 0) ==
                       ERROR_SUCCESS;
              },
          .readSwitch =
              [] { return preferences_key().readDword(L"FileClipboardLabs").valueOr(0) == 1; },
          // Asking needs no open clipboard, so the window may ask on every refresh.
          .clipboardHoldsFiles = [] { return IsClipboardFormatAvailable(CF_HDROP) != 0; },
      }) {}

ViewerFileClipboard::ViewerFileClipboard(Environment environment)
    : environment_(std::move(environment)) {
  status_.enabled = environment_.readSwitch && environment_.readSwitch();
  status_.names = empty_shared_list();
}

FileClipboardStatus ViewerFileClipboard::status() const {
  const std::scoped_lock lock(mutex_);
  FileClipboardStatus status = status_;
  status.canList = readAllowed_;
  status.canSend =
      writeAllowed_ && environment_.clipboardHoldsFiles && environment_.clipboardHoldsFiles();
  return status;
}

void ViewerFileClipboard::cancel() {
  ++generation_;
  waitingForListing_ = false;
  inbox_.clear();
  if (currentTransfer_) currentTransfer_->stopping = true;
  wake_.notify_all();
}

void ViewerFileClipboard::perform(Action action, HWND window, const std::string& name, Send send) {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  if (action == Action::TurnOn || action == Action::TurnOff) {
    const bool on = action == Action::TurnOn;
    if (!environment_.storeSwitch || !environment_.storeSwitch(on)) return;
    cancel();
    status_.enabled = on;
    status_.names = empty_shared_list();
    status_.received.clear();
    status_.status.clear();
    return;
  }
  if (action == Action::Cancel) {
    cancel();
    status_.status.clear();
    return;
  }
  if (!status_.enabled || status_.busy) return;
  try {
    std::wstring localPath;
    std::string remoteName;
    if (action == Action::List) {
      if (!readAllowed_) return;
      status_.names = empty_shared_list();
      waitingForListing_ = true;
      lock.unlock();
      bool sent = false;
      try {
        sent = send({{"list", Json::object()}});
      } catch (const std::exception&) {
      }
      lock.lock();
      if (!sent) {
        waitingForListing_ = false;
        fail();
      }
      return;
    }
    if (action == Action::Receive && name.empty()) {
      if (readAllowed_) putReceivedFileOnClipboard(window);
      return;
    }
    if (action == Action::SendCopied && writeAllowed_) {
      localPath = environment_.copiedFile ? environment_.copiedFile(window) : std::wstring();
      if (localPath.empty() || !std::filesystem::path(localPath).is_absolute())
        throw std::runtime_error("Copy one file");
      remoteName = narrow_name(std::filesystem::path(localPath).filename().wstring());
    } else if (action == Action::Receive && readAllowed_ &&
               std::ranges::find(*status_.names, name) != status_.names->end()) {
      remoteName = name;
    } else {
      return;
    }
    if (!is_transfer_name(remoteName)) throw std::runtime_error("Unsupported name");
    status_.status = localized(L"파일 전송 중");
    status_.received.clear();
    waitingForListing_ = false;
    inbox_.clear();
    const std::uint64_t generation = ++generation_;
    status_.busy = true;
    // The previous job has ended: busy was clear.
    worker_ = {};
    worker_ = std::jthread(run_file_clipboard_job,
                           FileClipboardJob{.clipboard = this,
                                            .generation = generation,
                                            .upload = action == Action::SendCopied,
                                            .localPath = std::move(localPath),
                                            .remoteName = std::move(remoteName),
                                            .send = std::move(send)});
  } catch (const std::exception&) {
    status_.busy = false;
    fail();
  }
}

void ViewerFileClipboard::putReceivedFileOnClipboard(HWND window) {
  const std::wstring& path = status_.received;
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !OpenClipboard(window)) {
    return fail();
  }
  const std::size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  bool placed = false;
  if (auto* drop = block ? static_cast<DROPFILES*>(GlobalLock(block)) : nullptr) {
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<std::uint8_t*>(drop) + sizeof(DROPFILES), path.c_str(),
                path.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    placed = EmptyClipboard() && SetClipboardData(CF_HDROP, block);
  }
  if (!placed && block) GlobalFree(block);
  CloseClipboard();
  if (!placed) fail();
}

void ViewerFileClipboard::receive(ByteSpan bytes) {
  if (bytes.size() > kMaxMessageBytes) return;
  const std::scoped_lock lock(mutex_);
  if (stopped_ || !status_.enabled || !(status_.busy || waitingForListing_)) return;
  const std::optional<Json> message = parse_shallow_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!message || !message->is_object() || message->size() != 1) return;
  const std::string& kind = message->begin().key();
  if (kind != "listing") {
    if (status_.busy) {
      if (inbox_.size() >= kInboxLimit) {
        cancel();
        return fail();
      }
      inbox_.push_back(*message);
      wake_.notify_one();
    } else if (kind == "failure" && waitingForListing_) {
      waitingForListing_ = false;
      fail();
    }
    return;
  }
  if (!waitingForListing_ || !readAllowed_) return;
  const Json* entries = json_member(message->begin().value(), "_0");
  if (!entries || !entries->is_array() || entries->size() > kMaxListingEntries) return;
  auto files = std::make_shared<std::vector<std::string>>(*status_.names);
  for (const Json& entry : *entries) {
    const Json* id = json_member(entry, "id");
    if (!id || !id->is_string()) return;
    const std::string& name = id->get_ref<const std::string&>();
    if (name.size() > kMaxTransferNameBytes) continue;
    std::size_t components = 0;
    try {
      components = split_shared_path(name).size();
    } catch (const std::exception&) {
      // A name that the grammar refuses makes the whole message suspect.
      return;
    }
    // A path into a sub-folder is not a file of the list.
    if (components != 1) continue;
    if (files->size() < kMaxListedNames && std::ranges::find(*files, name) == files->end())
      files->push_back(name);
  }
  status_.names = std::move(files);
}

void ViewerFileClipboard::setPermissions(bool readAllowed, bool writeAllowed) {
  const std::scoped_lock lock(mutex_);
  if ((readAllowed_ && !readAllowed) || (writeAllowed_ && !writeAllowed)) {
    cancel();
    status_.received.clear();
    status_.names = empty_shared_list();
    status_.status.clear();
  }
  readAllowed_ = readAllowed;
  writeAllowed_ = writeAllowed;
}

void ViewerFileClipboard::stop() {
  {
    const std::scoped_lock lock(mutex_);
    cancel();
    stopped_ = true;
  }
  if (worker_.joinable()) worker_.join();
}

void run_viewer_file_transfer(ViewerFileClipboard& clipboard, std::uint64_t generation, bool upload,
                              std::wstring localPath, std::string name,
                              ViewerFileClipboard::Send sender) {
  std::wstring root;
  std::string id;
  bool succeeded = false;
  std::shared_ptr<WindowsFileTransfer> engine;
  try {
    root = clipboard.environment_.makeDownloadFolder();
    engine = std::make_shared<WindowsFileTransfer>(root, "", L"");
    {
      const std::scoped_lock lock(engine->mutex());
      engine->canSend = upload;
      engine->canReceive = !upload;
    }
    {
      const std::scoped_lock lock(clipboard.mutex_);
      if (clipboard.generation_ != generation) throw std::runtime_error("Cancelled");
      clipboard.currentTransfer_ = engine;
    }
    // The gate is checked under the lock, but the message goes out without it: the session's send
    // waits for its session thread, which hands the host's messages to receive() under this lock,
    // and the session takes this lock while holding its own, which its send takes.
    const auto send = [&](const Json& message) {
      bool open = false;
      {
        const std::scoped_lock lock(clipboard.mutex_);
        open = clipboard.generation_ == generation && !clipboard.stopped_;
      }
      if (!open || !sender(message)) throw std::runtime_error("Channel unavailable");
    };
    if (upload) {
      const Json offer = engine->prepareOffer(localPath);
      id = offer.at("offer").at("_0").at("id").get<std::string>();
      send(offer);
    } else {
      send({{"get", {{"_0", name}}}});
    }
    while (!succeeded) {
      Json message;
      {
        std::unique_lock lock(clipboard.mutex_);
        const bool woken = clipboard.wake_.wait_for(lock, kLongestSilence, [&] {
          return !clipboard.inbox_.empty() || clipboard.generation_ != generation;
        });
        if (!woken || clipboard.generation_ != generation) throw std::runtime_error("Cancelled");
        message = std::move(clipboard.inbox_.front());
        clipboard.inbox_.pop_front();
      }
      if (!message.is_object()) throw std::runtime_error("File transfer failed");
      if (message.contains("failure") || message.contains("cancel"))
        throw std::runtime_error("File transfer failed");
      const std::string kind = message.begin().key();
      const Json& body = message.begin().value();
      if (!upload && id.empty()) {
        if (kind != "offer") continue;
        if (body.at("_0").at("name") != Json(name)) throw std::runtime_error("Unexpected file");
        try {
          id = parse_transfer_id(body.at("_0").at("id"));
        } catch (const std::exception&) {
          throw std::runtime_error("Unexpected transfer");
        }
      } else {
        const bool wanted = upload ? kind == "ready" || kind == "ack" || kind == "complete"
                                   : kind == "chunk" || kind == "finish";
        const Json* transfer = json_member(body, "_0");
        if (!wanted || !transfer || *transfer != Json(id)) continue;
      }
      const std::vector<Json> replies = engine->receive(message);
      if (replies.size() == 1 && replies[0].contains("failure"))
        throw std::runtime_error("File transfer failed");
      for (const Json& reply : replies) send(reply);
      succeeded = upload
                      ? kind == "complete"
                      : kind == "finish" && replies.size() == 1 && replies[0].contains("complete");
    }
  } catch (const std::exception&) {
    succeeded = false;
  }
  engine.reset();
  if (!succeeded && !id.empty()) {
    try {
      sender({{"cancel", {{"_0", id}}}});
    } catch (...) {
    }
  }
  {
    const std::scoped_lock lock(clipboard.mutex_);
    // Destroying the engine deletes an unfinished partial download.
    clipboard.currentTransfer_.reset();
  }
  // Before the outcome shows: once the status says that the transfer is over, the folder made for
  // it must be as it stays. Only an empty folder goes.
  if (!root.empty() && (upload || !succeeded)) RemoveDirectoryW(root.c_str());
  {
    const std::scoped_lock lock(clipboard.mutex_);
    clipboard.status_.busy = false;
    clipboard.inbox_.clear();
    if (clipboard.generation_ == generation) {
      clipboard.status_.status =
          ViewerFileClipboard::localized(succeeded ? L"파일 전송 완료" : L"파일 전송 실패");
      if (succeeded && !upload) {
        clipboard.status_.received =
            (std::filesystem::path(root) / std::filesystem::path(widen_transfer_text(name)))
                .wstring();
      }
    }
  }
}

void run_file_clipboard_job(FileClipboardJob job) {
  run_viewer_file_transfer(*job.clipboard, job.generation, job.upload, std::move(job.localPath),
                           std::move(job.remoteName), std::move(job.send));
}

std::wstring new_download_folder() {
  wchar_t* found = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &found);
  const std::wstring downloads = found ? found : L"";
  CoTaskMemFree(found);
  if (FAILED(result) || downloads.empty()) throw std::runtime_error("Download folder unavailable");
  const std::wstring pelmar = downloads + L"\\Pelmar";
  if (!CreateDirectoryW(pelmar.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("Download folder unavailable");
  const std::string id = new_session_id();
  const std::wstring folder = pelmar + L"\\" + std::wstring(id.begin(), id.end());
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    throw std::runtime_error("Download folder unavailable");
  return folder;
}

std::wstring copied_file(HWND window) {
  if (!OpenClipboard(window)) return {};
  std::wstring path;
  if (const auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
      drop && DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
    const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
    if (length >= 1 && length <= kMaxDropPath) {
      path.resize(length + 1);
      path.resize(DragQueryFileW(drop, 0, path.data(), length + 1));
    }
  }
  CloseClipboard();
  return path;
}

}  // namespace pelmar
