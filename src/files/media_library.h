#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "files/media_packets.h"
#include "files/shared_root.h"

namespace pelmar {

// One shared folder of the library. Without a root it failed to open and serves nothing.
struct SharedLocation {
  std::string id;
  std::string name;
  std::string identity;
  std::unique_ptr<SharedRoot> root;
};

// The shared folders, read-only, as pages of entries and byte ranges of files. Requests are
// served one at a time on the library's own thread; replies go to the sink from that thread.
class MediaLibrary {
 public:
  using ReplySink = std::function<void(const std::string& requestID, std::vector<Bytes> replies)>;
  static constexpr std::size_t kRequestLimit = 4;

  // Throws "Invalid shared locations" for no folder or more than 16.
  MediaLibrary(const std::vector<std::wstring>& folders, ReplySink sink);
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;
  ~MediaLibrary();

  // Throws "Media queue full" with four requests waiting.
  void enqueue(Bytes packet);
  // For good: requests in progress fail at their next check; waiting ones are dropped.
  void deactivate();

  // One request's replies. Throws only when the request has no usable id.
  std::vector<Bytes> handle(ByteSpan packet);

  // A page of a folder below a location, or of the locations themselves for the empty path.
  FolderListing folderPage(const std::string& mediaPath, std::uint32_t page,
                           const std::optional<std::string>& expected) const;

  const std::string& revision() const { return revision_; }
  const std::vector<SharedLocation>& locations() const { return locations_; }
  bool isActive() const { return active_; }

 private:
  friend void run_media_channel(MediaLibrary& library, std::stop_token stop);

  void loadLocations(const std::vector<std::wstring>& folders);
  std::vector<Bytes> rangeReplies(const Json& request, const std::string& id);
  std::vector<Bytes> pageReplies(const Json& request, const std::string& id,
                                 const std::optional<std::string>& expected);

  std::vector<SharedLocation> locations_;
  std::string revision_;
  // What the last range read, kept for the next so that its pages stay mapped.
  std::string readBuffer_;
  std::atomic<bool> active_ = false;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Bytes> queue_;
  ReplySink sink_;
  std::jthread worker_;
};

// The body of the library's thread: one request after another until the stop.
void run_media_channel(MediaLibrary& library, std::stop_token stop);
// Throws "Shared locations changed" when the library is no longer active or is not the expected
// one.
void shared_locations_check(const MediaLibrary& library,
                            const std::optional<std::string>& expected);
// The location that a media path names; `rest` is the path below it.
const SharedLocation& shared_location_open(const MediaLibrary& library,
                                           const std::string& mediaPath, std::string& rest);
// Bytes of a file below a location, checked against the library's revision before and after.
// They go into `bytes`, whose memory is reused.
void file_read_range(const MediaLibrary& library, const std::string& mediaPath,
                     const std::string& revision, std::uint64_t offset, std::uint32_t count,
                     const std::optional<std::string>& expected, std::string& bytes);
// Strict: throws "Invalid shared location" for what is not valid UTF-16.
std::string shared_location_name(std::wstring_view text);

// With "capabilities"; at most 32,768 bytes.
Bytes pack_media_reply(Json reply, const std::string& revision);
// The binary form of one chunk of a byte range.
Bytes pack_binary_chunk(const std::array<std::uint8_t, 16>& id, std::uint64_t offset, bool finished,
                        ByteSpan bytes);

}  // namespace pelmar
