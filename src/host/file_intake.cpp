#include "host/file_intake.h"

namespace pelmar {
namespace {

// Together these keep the file queue within 512 KiB.
constexpr std::size_t kMaxFileMessageBytes = 16'384;
constexpr std::size_t kMaxFileMessages = 32;

constexpr std::size_t kMaxMediaBytes = 2'097'152;
// Refusals stop short of the bound of replies, so that they never switch the library off.
constexpr std::size_t kMaxRefusalPackets = 256;
constexpr std::size_t kMaxRefusalBytes = 2'093'056;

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
  filesProgressAt_.reset();
  return ++filesGeneration_;
}

std::uint64_t FileIntake::replaceMediaLibrary() {
  mediaInFlight_.clear();
  mediaQueue_.clear();
  mediaBytes_ = 0;
  mediaProgressAt_.reset();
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
  if (!fileQueue_.empty() && !filesProgressAt_) filesProgressAt_ = session_.system.now();
  services_.flushFiles();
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
  services_.flushMedia();
}

bool FileIntake::queueMediaRefusal(const std::string& requestID, Bytes reply) {
  if (mediaQueue_.size() >= kMaxRefusalPackets || mediaBytes_ > kMaxRefusalBytes) return false;
  mediaBytes_ += reply.size();
  mediaQueue_.push_back({requestID, std::move(reply), true, false});
  services_.flushMedia();
  return true;
}

void FileIntake::noteMediaAdmitted() {
  if (!mediaProgressAt_) mediaProgressAt_ = session_.system.now();
}

void FileIntake::discountPause(Microseconds length) {
  if (mediaProgressAt_) *mediaProgressAt_ += length;
  if (filesProgressAt_) *filesProgressAt_ += length;
}

void FileIntake::popFileEntry() {
  fileQueue_.pop_front();
  filesProgressAt_ = session_.system.now();
}

void FileIntake::popMediaChunk() {
  const MediaOutgoingPacket& sent = mediaQueue_.front();
  mediaBytes_ -= sent.bytes.size();
  if (sent.last && sent.admitted) mediaInFlight_.erase(sent.requestID);
  mediaQueue_.pop_front();
  mediaProgressAt_ = session_.system.now();
}

}  // namespace pelmar
