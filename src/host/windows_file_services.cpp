/*
 * Serves the viewer's file transfers, media library and clipboard on the host. Incoming messages
 * are checked against the session state and handed to a worker, a library or a clipboard service.
 * File and media answers come back as posted tasks, wait in the intake's queues and leave in
 * flushFiles and flushMedia, while clipboard answers are sent directly. The refresh methods
 * rebuild the worker or library when folders or rights change, under a new generation number that
 * travels with the replies. attach must come first, because the refresh, handler and flush methods
 * use the session, channels and intake without checking them.
 */
#include "host/windows_file_services.h"

#include "base/error.h"
#include "base/process.h"
#include "base/session_id.h"
#include "files/clipboard_service.h"
#include "files/file_transfer_worker.h"
#include "files/media_library.h"
#include "host/channel_set.h"
#include "host/file_intake.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxFileMessageBytes = 16'384;
constexpr std::size_t kMaxQueuedFileMessages = 32;
constexpr std::uint64_t kFullFileBuffer = 65'536;
// Without a packet leaving for this long, while something is pending, the viewer has stopped
// reading.
constexpr Seconds kLongestStall{10};
constexpr std::size_t kMaxMediaRequestBytes = 8'192;
constexpr std::uint64_t kMediaBufferBytes = 262'144;
constexpr const char* kTooManyRequests = "파일 요청이 많아요. 잠시 후 다시 시도해 주세요.";
constexpr const char* kNoLibrary = "Windows에서 공유 폴더와 파일 보기 권한을 확인해 주세요.";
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
    const bool usable =
        session_->features.files && intake_->isAvailable(ChannelKind::files) && !folder.empty();
    const bool read = usable && preferences.allowFileRead;
    const bool write = usable && preferences.allowFileWrite;
    // Compared with the rights in force, not the last preferences, so a channel that becomes
    // unavailable also leads to a rebuild.
    if (folder == currentFolder_ && read == appliedRead_ && write == appliedWrite_) return false;

    // Only a new folder or a right taken away abandons the transfer; otherwise it stays resumable.
    const bool withdraw = folder != currentFolder_ ||
                          (appliedRead_ && !preferences.allowFileRead) ||
                          (appliedWrite_ && !preferences.allowFileWrite);
    const std::uint64_t generation = intake_->replaceFileWorker();
    // Cleared first, so rights() reports none if no worker follows or its constructor throws.
    appliedRead_ = appliedWrite_ = false;
    // Granting write to a worker that could read leaves withdraw false; revoking its read right
    // sets it.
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
      // With the channel unavailable, the next refresh computes no rights, finds them equal to the
      // cleared ones and returns false for the same folder, so a failing folder is not tried again
      // and again.
      intake_->markUnavailable(ChannelKind::files);
      return true;
    }
    appliedRead_ = read;
    appliedWrite_ = write;
    return true;
  }

  bool refreshMedia(const HostPreferences& preferences) override {
    const std::vector<std::wstring> folders = preferences.sharedLocations();
    const bool enabled = channels_->isOpen(ChannelKind::media) &&
                         intake_->isAvailable(ChannelKind::media) && preferences.allowFileRead &&
                         !folders.empty();
    // mediaEnabled_ holds what was asked for, not what succeeded: after a failed build, the
    // library is tried again once the folders or the enabled state change.
    if (folders == mediaFolders_ && enabled == mediaEnabled_) return false;
    const bool wasReady = library_ != nullptr;
    mediaGeneration_ = intake_->replaceMediaLibrary();
    library_.reset();
    mediaFolders_ = folders;
    mediaEnabled_ = enabled;
    if (enabled) {
      try {
        library_ = std::make_unique<MediaLibrary>(
            folders, [this, generation = mediaGeneration_, tasks = tasks_](
                         const std::string& id, std::vector<Bytes> replies) {
              tasks->post([this, generation, id, replies = std::move(replies)]() mutable {
                intake_->queueMediaChunks(generation, id, std::move(replies));
              });
            });
      } catch (const std::exception&) {
        library_.reset();
      }
    }
    // Reports a library appearing or disappearing; replacing one working library with another for
    // new folders returns false.
    return wasReady != (library_ != nullptr);
  }

  // Admits at most four requests; the rest get a refusal of the session's own, or nothing.
  void handle_media_library_message(ByteSpan bytes) override {
    const SessionView& session = *session_;
    if (!channels_->isOpen(ChannelKind::media) || !session.life.isLive() ||
        !session.life.readyAnnounced() || bytes.size() > kMaxMediaRequestBytes ||
        !onUserDesktop()) {
      return;
    }
    ignore_failure([&] {
      const std::string id = media_request_id(bytes);
      std::set<std::string>& inFlight = intake_->mediaRequestsInFlight();
      // A repeated id gets no second answer while the first request is in flight.
      if (inFlight.contains(id)) return;
      if (library_ && inFlight.size() < MediaLibrary::kRequestLimit) {
        // The id takes its slot before the work is handed over and gives it back if enqueue fails;
        // otherwise the failed request would keep counting against the limit and block its id.
        inFlight.insert(id);
        intake_->noteMediaAdmitted();
        if (!ignore_failure([&] { library_->enqueue(Bytes(bytes.begin(), bytes.end())); }))
          inFlight.erase(id);
        return;
      }
      const std::string text = dump_json(
          {{"id", id}, {"finished", true}, {"error", library_ ? kTooManyRequests : kNoLibrary}});
      intake_->queueMediaRefusal(id, Bytes(text.begin(), text.end()));
    });
  }

  void flushMedia() override {
    const SessionView& session = *session_;
    if (!session.life.isLive() || session.screen.paused || flushingMedia_ ||
        !channels_->isOpen(ChannelKind::media) ||
        (!intake_->mediaQueue().empty() && !onUserDesktop())) {
      return;
    }
    DataLink* link = channels_->find(ChannelKind::media);
    // The front packet is popped after its send, so without this flag a nested flush could send it
    // twice.
    flushingMedia_ = true;
    while (!intake_->mediaQueue().empty()) {
      // The packet's own size counts towards the limit: with 200,000 bytes buffered, a packet of
      // 62,144 still goes out and one of 62,145 stays queued.
      const Bytes& packet = intake_->mediaQueue().front().bytes;
      // A failed send keeps the packet for the next flush.
      if (link->bufferedBytes() + packet.size() > kMediaBufferBytes || !link->send(packet)) break;
      intake_->popMediaChunk();
    }
    flushingMedia_ = false;
    // An empty queue is not enough: while a request is in flight the progress time stays, and the
    // stall check below still applies.
    if (intake_->mediaQueue().empty() && intake_->mediaRequestsInFlight().empty())
      intake_->clearMediaProgress();
    if (stalled(intake_->mediaProgressAt())) failChannel(ChannelKind::media);
  }

  bool startClipboard() override {
    const SessionView& session = *session_;
    clipboard_.reset();
    try {
      clipboard_ = std::make_unique<ClipboardService>(
          std::function<bool()>([this] {
            // Evaluated when the service asks, not when it is built, so a later pause or lost
            // right counts.
            const SessionView& view = *session_;
            return view.allowed.clipboard && !view.screen.paused && view.life.isLive();
          }),
          [this, tasks = tasks_](ClipboardService::Result result) {
            tasks->post([this, result = std::move(result)] { sendClipboardResult(result); });
          });
    } catch (const std::exception&) {
      return false;
    }
    return session.features.clipboard;
  }

  void handleClipboard(const Json& message) override {
    const SessionView& session = *session_;
    if (!session.features.clipboard || !clipboard_ || !session.life.isLive() ||
        !session.life.readyAnnounced() || message.size() != 1) {
      return;
    }
    // The one member is named after the message kind and holds the id in _0; clipboardText also
    // carries its text in _1, and for other kinds request.text stays empty.
    const Json& fields = message.begin().value();
    const Json* id = json_member(fields, "_0");
    if (!id || !id->is_string()) return;
    ClipboardRequest request{id->get<std::string>(), std::nullopt};
    if (message.contains("clipboardText")) {
      const Json* text = json_member(fields, "_1");
      if (!text || !text->is_string()) return;
      request.text = text->get<std::string>();
    }
    if (!is_uuid(request.id)) return;
    // Malformed messages are dropped silently, but a well-formed request is answered: denied here,
    // or busy below if the service does not take it.
    if (!session.allowed.clipboard || session.screen.paused) {
      return replyClipboard(request.id, "denied", std::nullopt);
    }
    const std::string replyTo = request.id;
    if (!clipboard_->request(std::move(request))) replyClipboard(replyTo, "busy", std::nullopt);
  }

  FileRights rights() const override {
    // Tells what the running worker was built with, which may differ from the preferences until
    // refreshFiles runs.
    return {.read = appliedRead_,
            .write = appliedWrite_,
            .resumesTransfers = worker_ && worker_->engine().keepsCheckpoints()};
  }

  void handle_files_message(ByteSpan bytes) override {
    const SessionView& session = *session_;
    if (!session.life.isLive() || !session.features.files || !onUserDesktop()) return;
    try {
      require(!bytes.empty() && bytes.size() <= kMaxFileMessageBytes, "File message size");
      Json message =
          Json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // A cancel or failure is offered to the worker even while the screen is paused, so a
      // transfer can still be ended; other messages then get the failure reply below.
      const bool ending =
          message.is_object() && (message.contains("cancel") || message.contains("failure"));
      if (worker_ && (ending || !session.screen.paused) && worker_->admit(std::move(message)))
        return;
      // With 32 entries already waiting this throws and the channel is closed, so refusals cannot
      // pile up without end.
      require(intake_->fileQueue().size() < kMaxQueuedFileMessages, "File queue full");
      intake_->queueFileEntries(intake_->fileGeneration(),
                                {{{"failure", {{"_0", kNoFileWorker}}}}});
    } catch (const std::exception&) {
      failChannel(ChannelKind::files);
    }
  }

  void flushFiles() override {
    const SessionView& session = *session_;
    if (!session.life.isLive() || session.screen.paused || flushingFiles_ ||
        (!intake_->fileQueue().empty() && !onUserDesktop())) {
      return;
    }
    DataLink* link = channels_->find(ChannelKind::files);
    if (!link || link->state() != DataLink::State::open) return;
    flushingFiles_ = true;
    // Checked without the next message's size, so the buffer may pass 65,536 bytes by less than
    // one message.
    while (!intake_->fileQueue().empty() && link->bufferedBytes() < kFullFileBuffer) {
      const std::string& text = intake_->fileQueue().front();
      // Unlike a media packet, a file message that cannot be sent costs the whole channel.
      if (!link->send(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        flushingFiles_ = false;
        return failChannel(ChannelKind::files);
      }
      intake_->popFileEntry();
    }
    flushingFiles_ = false;
    // Also waits for the link's buffer to drain, since bytes handed to the link may not have left
    // yet.
    if (intake_->fileQueue().empty() && link->bufferedBytes() == 0) intake_->clearFilesProgress();
    if (stalled(intake_->filesProgressAt())) failChannel(ChannelKind::files);
  }

  void discountPause(Microseconds length) override { intake_->discountPause(length); }

  void stop() override {
    clipboard_.reset();
    library_.reset();
    // Not withdrawn: an unfinished upload can be resumed by the next session of this viewer.
    worker_.reset();
  }

 private:
  void sendClipboardResult(const ClipboardService::Result& result) {
    const SessionView& session = *session_;
    if (!session.life.isLive()) return;
    // Checked again because rights may have changed while the service worked; a denied result
    // carries no text.
    bool allowed = session.allowed.clipboard && !session.screen.paused;
    if (session.features.protectedPause) allowed = allowed && session.system.onOwnDesktop();
    replyClipboard(result.id, allowed ? result.status : "denied",
                   allowed ? result.text : std::nullopt);
  }

  // The text of a read goes first, on the same ordered channel.
  void replyClipboard(const std::string& id, const std::string& status,
                      const std::optional<std::string>& text) {
    if (text)
      channels_->send(ChannelKind::clipboard, {{"clipboardText", {{"_0", id}, {"_1", *text}}}});
    channels_->send(ChannelKind::clipboard,
                    {{"windowsClipboardResult", {{"_0", {{"id", id}, {"status", status}}}}}});
  }

  // With the desktop-bound pause, file and media traffic waits while Windows shows another
  // desktop.
  bool onUserDesktop() const {
    const SessionView& session = *session_;
    return !session.features.protectedPause ||
           (!session.screen.withheld && session.system.onOwnDesktop());
  }

  bool stalled(std::optional<TimePoint> progressAt) const {
    // Without a progress time nothing is pending and there is no stall; exactly ten seconds is
    // still accepted.
    return progressAt && session_->system.now() - *progressAt > kLongestStall;
  }

  // For the rest of the session: the viewer is told through its permissions.
  void failChannel(ChannelKind kind) {
    // The mark outlasts the link: refreshFiles and refreshMedia read it and build nothing more for
    // this channel.
    intake_->markUnavailable(kind);
    if (DataLink* link = channels_->find(kind)) link->close();
  }

  std::optional<SessionView> session_;
  ChannelSet* channels_ = nullptr;
  FileIntake* intake_ = nullptr;
  std::shared_ptr<TaskQueue> tasks_;

  std::wstring currentFolder_;
  bool appliedRead_ = false;
  bool appliedWrite_ = false;
  std::unique_ptr<FileTransferWorker> worker_;
  bool flushingFiles_ = false;

  std::vector<std::wstring> mediaFolders_;
  bool mediaEnabled_ = false;
  std::uint64_t mediaGeneration_ = 0;
  std::unique_ptr<MediaLibrary> library_;
  bool flushingMedia_ = false;

  std::unique_ptr<ClipboardService> clipboard_;
};

}  // namespace

std::unique_ptr<FileServices> make_windows_file_services() {
  return std::make_unique<WindowsFileServices>();
}

}  // namespace pelmar
