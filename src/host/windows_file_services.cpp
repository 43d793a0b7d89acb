#include "host/windows_file_services.h"

#include "base/error.h"
#include "files/file_transfer_worker.h"
#include "host/channel_set.h"
#include "host/file_intake.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxFileMessageBytes = 16'384;
constexpr std::size_t kMaxQueuedFileMessages = 32;
constexpr std::uint64_t kFullFileBuffer = 65'536;
constexpr Seconds kLongestFileStall{10};
constexpr const char* kNoFileWorker = "Windows의 파일 공유 폴더와 접근 권한을 확인해 주세요.";

// Peer thread only, but for the worker's send function, which only posts.
class WindowsFileServices final : public FileServices {
 public:
  ~WindowsFileServices() override { stop(); }

  void attach(const SessionView& session, ChannelSet& channels, FileIntake& intake,
              std::shared_ptr<TaskQueue> tasks) override {
    session_.emplace(session);
    channels_ = &channels;
    intake_ = &intake;
    tasks_ = std::move(tasks);
  }

  bool refreshFiles(const HostPreferences& preferences) override {
    const std::wstring folder = preferences.effectiveReceiveFolder();
    const bool usable = session_->features.files && intake_->isAvailable(ChannelKind::files) &&
                        !folder.empty();
    const bool read = usable && preferences.allowFileRead;
    const bool write = usable && preferences.allowFileWrite;
    if (folder == currentFolder_ && read == appliedRead_ && write == appliedWrite_) return false;

    // Only a new folder or a right taken away abandons the transfer; otherwise it stays resumable.
    const bool withdraw = folder != currentFolder_ || (appliedRead_ && !preferences.allowFileRead) ||
                          (appliedWrite_ && !preferences.allowFileWrite);
    const std::uint64_t generation = intake_->replaceFileWorker();
    appliedRead_ = appliedWrite_ = false;
    if (worker_ && withdraw) worker_->withdraw();
    worker_.reset();
    currentFolder_ = folder;
    if (!read && !write) return true;

    try {
      worker_ = std::make_unique<FileTransferWorker>(
          folder, read, write,
          [this, generation, tasks = tasks_](std::vector<Json> replies) {
            tasks->post([this, generation, replies = std::move(replies)] {
              intake_->queueFileEntries(generation, replies);
            });
          },
          session_->features.viewerKeyID);
    } catch (const std::exception&) {
      worker_.reset();
      intake_->markUnavailable(ChannelKind::files);
      return true;
    }
    appliedRead_ = read;
    appliedWrite_ = write;
    return true;
  }

  FileRights rights() const override {
    return {.read = appliedRead_,
            .write = appliedWrite_,
            .resumesTransfers = worker_ && worker_->engine().keepsCheckpoints()};
  }

  void handleFileMessage(ByteSpan bytes) override {
    const SessionView& session = *session_;
    if (!session.life.isLive() || !session.features.files || session.screen.withheld) return;
    try {
      require(!bytes.empty() && bytes.size() <= kMaxFileMessageBytes, "File message size");
      Json message = Json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      const bool ending = message.is_object() && (message.contains("cancel") || message.contains("failure"));
      if (worker_ && (ending || !session.screen.paused) && worker_->admit(std::move(message))) return;
      require(intake_->fileQueue().size() < kMaxQueuedFileMessages, "File queue full");
      intake_->queueFileEntries(intake_->fileGeneration(), {{{"failure", {{"_0", kNoFileWorker}}}}});
    } catch (const std::exception&) {
      failChannel();
    }
  }

  void pumpFiles() override {
    const SessionView& session = *session_;
    if (!session.life.isLive() || session.screen.paused || pumping_) return;
    DataLink* link = channels_->find(ChannelKind::files);
    if (!link || !link->isOpen()) return;
    pumping_ = true;
    while (!intake_->fileQueue().empty() && link->bufferedBytes() < kFullFileBuffer) {
      const std::string& text = intake_->fileQueue().front();
      if (!link->send(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        pumping_ = false;
        return failChannel();
      }
      intake_->popFileEntry();
    }
    pumping_ = false;
    const std::optional<TimePoint> queuedAt = intake_->filesQueuedAt();
    if (queuedAt && session.system.now() - *queuedAt > kLongestFileStall) failChannel();
  }

  void stop() override {
    // Not withdrawn: an unfinished upload can be resumed by the next session of this viewer.
    worker_.reset();
  }

 private:
  void failChannel() {
    intake_->markUnavailable(ChannelKind::files);
    if (DataLink* link = channels_->find(ChannelKind::files)) link->close();
  }

  std::optional<SessionView> session_;
  ChannelSet* channels_ = nullptr;
  FileIntake* intake_ = nullptr;
  std::shared_ptr<TaskQueue> tasks_;

  std::wstring currentFolder_;
  bool appliedRead_ = false;
  bool appliedWrite_ = false;
  std::unique_ptr<FileTransferWorker> worker_;
  bool pumping_ = false;
};

}  // namespace

std::unique_ptr<FileServices> make_windows_file_services() {
  return std::make_unique<WindowsFileServices>();
}

}  // namespace pelmar
