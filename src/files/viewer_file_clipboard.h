#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "files/file_transfer.h"

namespace pelmar {

// What the viewer window shows of the file clipboard.
struct FileClipboardStatus {
  // The copying of files is switched on.
  bool enabled = false;
  // The host lets this viewer list and receive its files.
  bool canList = false;
  // The host lets this viewer send files, and this PC's clipboard holds files to send.
  bool canSend = false;
  // A transfer is running.
  bool busy = false;
  // The host's file names; replaced, never changed in place.
  std::shared_ptr<const std::vector<std::string>> names;
  // The panel's status line, already localized.
  std::wstring status;
  // The full path of the file received last; empty when none.
  std::wstring received;
};

// The experimental copying of single files between this PC and the host it views: the switch,
// the host's list and one transfer at a time on a thread of its own. Any thread may call it.
class ViewerFileClipboard {
 public:
  enum class Action { TurnOn = 0, TurnOff = 1, List = 2, SendCopied = 3, Receive = 4, Cancel = 5 };
  // Sends one message on the session's file channel; false when it could not.
  using Send = std::function<bool(const Json&)>;

  struct Environment {
    // A fresh folder for one transfer (new_download_folder).
    std::function<std::wstring()> makeDownloadFolder;
    // The one file on this PC's clipboard, or empty (copied_file).
    std::function<std::wstring(HWND)> copiedFile;
    // Stores FileClipboardLabs; false when it could not.
    std::function<bool(bool)> storeSwitch;
    std::function<bool()> readSwitch;
    // Whether this PC's clipboard holds dropped files (Explorer's copy).
    std::function<bool()> clipboardHoldsFiles;
  };

  ViewerFileClipboard();
  explicit ViewerFileClipboard(Environment environment);
  ViewerFileClipboard(const ViewerFileClipboard&) = delete;
  ViewerFileClipboard& operator=(const ViewerFileClipboard&) = delete;
  ~ViewerFileClipboard() { stop(); }

  // The window's thread.
  void perform(Action action, HWND window, const std::string& name, Send send);
  // Every binary message of the session's file channel.
  void receive(ByteSpan bytes);
  void setPermissions(bool readAllowed, bool writeAllowed);
  // Once, when the session closes.
  void stop();
  FileClipboardStatus status() const;

 private:
  friend void run_viewer_file_transfer(ViewerFileClipboard& clipboard, std::uint64_t generation,
                                       bool upload, std::wstring localPath, std::string name,
                                       Send sender);
  // The lock is held.
  void cancel();
  void fail() { status_.status = localized(L"파일 전송 실패"); }
  void putReceivedFileOnClipboard(HWND window);
  static std::wstring localized(const wchar_t* text);

  Environment environment_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  // canList and canSend are filled by status().
  FileClipboardStatus status_;
  bool readAllowed_ = false;
  bool writeAllowed_ = false;
  std::deque<Json> inbox_;
  bool waitingForListing_ = false;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<WindowsFileTransfer> currentTransfer_;
  std::jthread worker_;
};

// What the transfer thread of the file clipboard is given.
struct FileClipboardJob {
  ViewerFileClipboard* clipboard;
  std::uint64_t generation;
  // A send of the copied file; else a receive.
  bool upload;
  // The copied file; empty for a receive.
  std::wstring localPath;
  std::string remoteName;
  ViewerFileClipboard::Send send;
};

// The body of the transfer thread.
void run_file_clipboard_job(FileClipboardJob job);

// One upload or download for the file clipboard, on its own thread; it ends with the status.
void run_viewer_file_transfer(ViewerFileClipboard& clipboard, std::uint64_t generation, bool upload,
                              std::wstring localPath, std::string name,
                              ViewerFileClipboard::Send sender);

// Downloads\Pelmar\<fresh id>, newly created.
std::wstring new_download_folder();
// The single file that Explorer copied, or empty.
std::wstring copied_file(HWND window);

}  // namespace pelmar
