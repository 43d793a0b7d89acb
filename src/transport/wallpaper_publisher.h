#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/paths.h"

namespace pelmar {

class AccountStore;
class HTTP;

// Which wallpaper the primary monitor shows.
struct WallpaperIdentity {
  bool operator==(const WallpaperIdentity&) const = default;

  // Empty when the desktop shows a colour.
  std::wstring path;
  std::int64_t fileTime = 0;
  // 0x00BBGGRR, without a file.
  std::uint32_t color = 0;
};

// Keeps the service's picture of this PC's wallpaper current: about once a minute it samples the
// wallpaper, and uploads a thumbnail only when the image changed. The slow work runs in two
// tasks on the process's thread pool. Account thread only.
class WindowsWallpaperPublisher {
 public:
  struct Sample {
    WallpaperIdentity identity;
    // Empty when the wallpaper is the one the sample started from.
    Bytes jpeg;
  };
  struct Upload {
    std::string owner;
    // Empty when the service does not hold the image.
    std::string digest;
    WallpaperIdentity identity;
  };
  struct UploadRequest {
    Upload record;
    std::string body;
    // They carry the access token; the task wipes them.
    std::wstring headers;
    bool metadataOnly = false;
  };
  using Sampler = std::function<Sample(std::optional<WallpaperIdentity> previous)>;
  using Uploader = std::function<Upload(UploadRequest request)>;

  WindowsWallpaperPublisher();
  WindowsWallpaperPublisher(Sampler sampler, Uploader uploader);
  ~WindowsWallpaperPublisher();

  // `now` is the service's second. Never throws.
  void tick(HTTP& http, AccountStore& store, std::int64_t now);

 private:
  void step(HTTP& http, AccountStore& store, std::int64_t now);
  static bool ready(const std::future<Sample>& task);
  static bool ready(const std::future<Upload>& task);

  const Sampler sampler_;
  const Uploader uploader_;
  std::future<Sample> sampleTask_;
  std::future<Upload> uploadTask_;
  std::optional<WallpaperIdentity> identity_;
  std::string owner_;
  std::string sampleOwner_;
  std::int64_t nextSampleAt_ = 0;
  std::int64_t lastTick_ = -1;
  std::int32_t backoffSeconds_ = 60;
  bool published_ = false;
};

// Reads the primary monitor's wallpaper; with a different identity than `previous`, also makes
// its thumbnail. Joins the multithreaded apartment for its work.
WindowsWallpaperPublisher::Sample sample_wallpaper(std::optional<WallpaperIdentity> previous);

// A JPEG of at most 32,768 bytes whose long side is at most 320 pixels.
Bytes wallpaper_thumbnail(const WallpaperIdentity& identity);

WindowsWallpaperPublisher::Upload upload_wallpaper(
    WindowsWallpaperPublisher::UploadRequest request);

}  // namespace pelmar
