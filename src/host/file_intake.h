#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/channel_set.h"
#include "host/file_services.h"

namespace pelmar {

// Takes the output of the file and media workers and bounds what waits for the channels. Past a
// bound the whole service is switched off, so that the viewer is told instead of left with a gap.
// Peer thread only.
class FileIntake {
 public:
  struct MediaOutgoingPacket {
    std::string requestID;
    Bytes bytes;
    // Of its reply.
    bool last = false;
    // False for a refusal, whose id never entered the in-flight set.
    bool admitted = true;
  };

  // `onUnavailable` reports the permissions again.
  FileIntake(const SessionView& session, FileServices& services,
             std::function<void()> onUnavailable);

  // Of the clipboard, media or files channel.
  bool isAvailable(ChannelKind kind) const { return !unavailable_.contains(kind); }
  void markUnavailable(ChannelKind kind);

  // Both drop what waits and return the generation that the new worker's output has to carry.
  std::uint64_t replaceFileWorker();
  std::uint64_t replaceMediaLibrary();
  std::uint64_t fileGeneration() const { return filesGeneration_; }
  // Only their replies are taken. One stays in flight until the last packet of its reply is sent.
  std::set<std::string>& mediaRequestsInFlight() { return mediaInFlight_; }

  void queueFileEntries(std::uint64_t generation, const std::vector<Json>& messages);
  void queueMediaChunks(std::uint64_t generation, const std::string& requestID,
                        std::vector<Bytes> chunks);
  // A one-packet error reply of the session's own. Dropped, and false, once refusals crowd the
  // queue.
  bool queueMediaRefusal(const std::string& requestID, Bytes reply);

  // Since when the oldest pending work of each channel has waited without anything being sent:
  // from a request's admission or a file message's queueing to the next packet that leaves.
  std::optional<TimePoint> mediaProgressAt() const { return mediaProgressAt_; }
  std::optional<TimePoint> filesProgressAt() const { return filesProgressAt_; }
  void noteMediaAdmitted();
  // Once nothing of the channel is pending any more.
  void clearMediaProgress() { mediaProgressAt_.reset(); }
  void clearFilesProgress() { filesProgressAt_.reset(); }
  // A paused screen sends nothing, and that time is nobody's stall.
  void discountPause(Microseconds length);

  // For the pumps.
  const std::deque<std::string>& fileQueue() const { return fileQueue_; }
  const std::deque<MediaOutgoingPacket>& mediaQueue() const { return mediaQueue_; }
  void popFileEntry();
  void popMediaChunk();

 private:
  SessionView session_;
  FileServices& services_;
  const std::function<void()> onUnavailable_;
  std::set<ChannelKind> unavailable_;

  std::uint64_t filesGeneration_ = 0;
  std::deque<std::string> fileQueue_;
  std::optional<TimePoint> filesProgressAt_;

  std::uint64_t mediaGeneration_ = 0;
  std::set<std::string> mediaInFlight_;
  std::deque<MediaOutgoingPacket> mediaQueue_;
  std::size_t mediaBytes_ = 0;
  std::optional<TimePoint> mediaProgressAt_;
};

}  // namespace pelmar
