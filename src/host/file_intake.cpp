#include "host/file_intake.h"

namespace pelmar {
namespace {

// Together these keep the file queue within 512 KiB.
constexpr std::size_t kMaxFileMessageBytes = 16'384;
constexpr std::size_t kMaxFileMessages = 32;

constexpr std::size_t kMaxMediaBytes = 2'097'152;

}  // namespace

FileIntake::FileIntake(const SessionView& session, FileServices& services,
                       std::function<void()> onUnavailable)
    : session_(session), services_(services), onUnavailable_(std::move(onUnavailable)) {}

void FileIntake::markUnavailable(ChannelKind kind) {
  unavailable_.insert(kind);
  onUnavailable_();
}

std::uint64_t FileIntake::replaceFileWorker() {
  fileQueue_.clear();
  filesQueuedAt_.reset();
  return ++filesGeneration_;
}

std::uint64_t FileIntake::replaceMediaLibrary() {
  mediaInFlight_.clear();
  mediaQueue_.clear();
  mediaBytes_ = 0;
  return ++mediaGeneration_;
}

void FileIntake::queueFileEntries(std::uint64_t generation, const std::vector<Json>& messages) {
  if (!session_.life.isLive() || generation != filesGeneration_) return;
  for (const Json& message : messages) {
    std::string text = message.dump();
    if (text.size() > kMaxFileMessageBytes || fileQueue_.size() >= kMaxFileMessages) {
      return markUnavailable(ChannelKind::files);
    }
    fileQueue_.push_back(std::move(text));
  }
  if (!fileQueue_.empty() && !filesQueuedAt_) filesQueuedAt_ = session_.system.now();
  services_.pumpFiles();
}

void FileIntake::queueMediaChunks(std::uint64_t generation, const std::string& requestID,
                                  std::vector<Bytes> chunks) {
  if (!session_.life.isLive() || generation != mediaGeneration_ ||
      !mediaInFlight_.contains(requestID)) {
    return;
  }
  std::size_t total = mediaBytes_;
  for (const Bytes& chunk : chunks) total += chunk.size();
  if (total > kMaxMediaBytes) return markUnavailable(ChannelKind::media);

  mediaBytes_ = total;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    mediaQueue_.push_back({requestID, std::move(chunks[i]), i + 1 == chunks.size()});
  services_.pumpMedia();
}

void FileIntake::popFileEntry() {
  fileQueue_.pop_front();
  filesQueuedAt_ = fileQueue_.empty() ? std::nullopt : std::optional(session_.system.now());
}

void FileIntake::popMediaChunk() {
  const MediaOutgoingPacket& sent = mediaQueue_.front();
  mediaBytes_ -= sent.bytes.size();
  if (sent.last) mediaInFlight_.erase(sent.requestID);
  mediaQueue_.pop_front();
}

}  // namespace pelmar
