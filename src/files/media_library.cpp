#include "files/media_library.h"

#include <pthread.h>

#include <cwctype>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/unicode.h"
#include "files/shared_path.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxReplyBytes = 32'768;
constexpr std::size_t kMaxLocations = 16;
constexpr std::uint32_t kMaxRangeBytes = 262'144;
constexpr std::size_t kBinaryChunkBytes = 32'739;
// Magic and version, request id, offset, finished flag.
constexpr std::size_t kBinaryHeaderBytes = 4 + 16 + 8 + 1;
constexpr std::size_t kJsonChunkBytes = 16'384;
constexpr std::size_t kEntriesPerPacket = 2;
constexpr std::uint32_t kLastPage = 100;

constexpr const char* kGenericError =
    "파일이나 접근 권한이 변경됐거나 이 위치를 읽을 수 없어요. Windows의 공유 폴더와 권한을 확인한 뒤 "
    "목록을 새로고침해 주세요.";

}  // namespace

std::string shared_location_name(std::wstring_view text) {
  std::string name = wide_to_utf8_or_empty(text);
  if (name.empty()) throw std::runtime_error("Invalid shared location");
  return name;
}

Bytes pack_media_reply(Json reply, const std::string& revision) {
  Json capabilities = {{"binaryVersion", 1}, {"requestLimit", MediaLibrary::kRequestLimit}};
  if (!revision.empty()) {
    capabilities["windowsIdentityVersion"] = 1;
    capabilities["windowsRootIdentity"] = revision;
  }
  reply["capabilities"] = std::move(capabilities);
  const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::strict);
  if (text.size() > kMaxReplyBytes) throw std::runtime_error("Media reply exceeds packet limit");
  return to_bytes(bytes_of(text));
}

Bytes pack_binary_chunk(const std::array<std::uint8_t, 16>& id, std::uint64_t offset, bool finished,
                        ByteSpan bytes) {
  Bytes packet;
  packet.reserve(kBinaryHeaderBytes + bytes.size());
  packet.insert(packet.end(), {'P', 'S', 'M', 1});
  packet.insert(packet.end(), id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    packet.push_back(static_cast<std::uint8_t>(offset >> shift));
  packet.push_back(finished ? 1 : 0);
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  return packet;
}

MediaLibrary::MediaLibrary(const std::vector<std::wstring>& folders, ReplySink sink)
    : sink_(std::move(sink)) {
  loadLocations(folders);
  worker_ = std::jthread([this](std::stop_token stop) { run_media_channel(*this, stop); });
}

MediaLibrary::~MediaLibrary() {
  deactivate();
  worker_.request_stop();
  ready_.notify_all();
  if (worker_.joinable()) {
    // A slow read fails at once rather than holding the peer thread.
    CancelSynchronousIo(pthread_gethandle(worker_.native_handle()));
    worker_.join();
  }
}

void MediaLibrary::loadLocations(const std::vector<std::wstring>& folders) {
  if (folders.empty() || folders.size() > kMaxLocations)
    throw std::runtime_error("Invalid shared locations");
  std::string text = "pelmar.windows.roots.v1\n";
  for (const std::wstring& folder : folders) {
    const std::wstring normal = std::filesystem::path(folder).lexically_normal().wstring();
    std::wstring upper = normal;
    for (wchar_t& unit : upper) unit = static_cast<wchar_t>(std::towupper(unit));
    SharedLocation location{.id = "root-" + sha256_hex(bytes_of(shared_location_name(upper)))};
    bool repeated = false;
    for (const SharedLocation& earlier : locations_)
      repeated = repeated || earlier.id == location.id;
    if (repeated) continue;
    location.name = shared_location_name(normal);
    location.identity = "unavailable";
    try {
      location.root = std::make_unique<SharedRoot>(open_shared_root(normal));
      location.root->verify(std::nullopt);
      location.identity = location.root->storedIdentity();
    } catch (const std::exception&) {
      // Listed, but every use of it fails.
    }
    text += location.id + "\n" + location.identity + "\n";
    locations_.push_back(std::move(location));
  }
  revision_ = sha256_hex(bytes_of(text));
  active_ = true;
}

void MediaLibrary::enqueue(Bytes packet) {
  media_request_id(packet);
  const std::scoped_lock lock(mutex_);
  if (queue_.size() >= kRequestLimit) throw std::runtime_error("Media queue full");
  queue_.push_back(std::move(packet));
  ready_.notify_one();
}

void MediaLibrary::deactivate() {
  active_ = false;
  for (SharedLocation& location : locations_)
    if (location.root) location.root->deactivate();
  const std::scoped_lock lock(mutex_);
  queue_.clear();
}

void run_media_channel(MediaLibrary& library, std::stop_token stop) {
  while (true) {
    Bytes packet;
    {
      std::unique_lock lock(library.mutex_);
      library.ready_.wait(lock, stop, [&] { return !library.queue_.empty(); });
      if (stop.stop_requested()) return;
      packet = std::move(library.queue_.front());
      library.queue_.pop_front();
    }
    ignore_failure([&] {
      const std::string id = media_request_id(packet);
      std::vector<Bytes> replies = library.handle(packet);
      if (!stop.stop_requested()) library.sink_(id, std::move(replies));
    });
  }
}

void shared_locations_check(const MediaLibrary& library,
                            const std::optional<std::string>& expected) {
  if (!library.isActive() || (expected && *expected != library.revision()))
    throw std::runtime_error("Shared locations changed");
}

const SharedLocation& shared_location_open(const MediaLibrary& library,
                                           const std::string& mediaPath, std::string& rest) {
  const std::vector<std::string> components = split_shared_path(mediaPath);
  if (components.empty()) throw std::runtime_error("Choose a shared location");
  for (const SharedLocation& location : library.locations()) {
    if (location.id != components.front()) continue;
    if (!location.root) break;
    rest = components.size() == 1 ? std::string() : mediaPath.substr(components.front().size() + 1);
    return location;
  }
  throw std::runtime_error("Shared location unavailable");
}

void file_read_range(const MediaLibrary& library, const std::string& mediaPath,
                     const std::string& revision, std::uint64_t offset, std::uint32_t count,
                     const std::optional<std::string>& expected, std::string& bytes) {
  shared_locations_check(library, expected);
  std::string rest;
  const SharedLocation& location = shared_location_open(library, mediaPath, rest);
  location.root->readRange(rest, revision, offset, count, location.identity, bytes);
  shared_locations_check(library, expected);
}

std::vector<Bytes> MediaLibrary::handle(ByteSpan packet) {
  const std::string id = media_request_id(packet);
  try {
    const Json request =
        Json::parse(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    const std::optional<std::string> expected = media_identity_contract(request);
    shared_locations_check(*this, expected);
    const Json& path = request.at("path");
    if (!path.is_string()) throw std::runtime_error("Invalid media path");
    split_shared_path(path.get_ref<const std::string&>());
    const Json* offset = json_member(request, "offset");
    std::vector<Bytes> replies = offset && !offset->is_null() ? rangeReplies(request, id)
                                                              : pageReplies(request, id, expected);
    shared_locations_check(*this, expected);
    return replies;
  } catch (const std::exception&) {
    return {pack_media_reply({{"id", id}, {"finished", true}, {"error", kGenericError}}, "")};
  }
}

std::vector<Bytes> MediaLibrary::rangeReplies(const Json& request, const std::string& id) {
  const Json& offset = request.at("offset");
  const Json* count = json_member(request, "count");
  if (!offset.is_number_integer() || !count || !count->is_number_integer())
    throw std::runtime_error("파일 요청 구간이 올바르지 않아요.");
  const std::int64_t wanted = count->get<std::int64_t>();
  if (wanted <= 0 || wanted > kMaxRangeBytes) throw std::runtime_error("파일 요청이 너무 커요.");
  const std::string revision = request.at("revision").get<std::string>();
  const Json* version = json_member(request, "binaryReplyVersion");
  if (version && !version->is_number()) throw std::runtime_error("Invalid binary reply version");
  const bool binary = version && *version == 1;

  const auto first = static_cast<std::uint64_t>(offset.get<std::int64_t>());
  std::string& bytes = readBuffer_;
  file_read_range(*this, request.at("path").get<std::string>(), revision, first,
                  static_cast<std::uint32_t>(wanted), media_identity_contract(request), bytes);

  const std::size_t piece = binary ? kBinaryChunkBytes : kJsonChunkBytes;
  const std::array<std::uint8_t, 16> binaryId = parse_request_uuid(id);
  std::vector<Bytes> replies;
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(piece, bytes.size() - at);
    const ByteSpan part(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, size);
    const bool finished = at + size == bytes.size();
    replies.push_back(binary ? pack_binary_chunk(binaryId, first + at, finished, part)
                             : pack_media_reply({{"id", id},
                                                 {"offset", first + at},
                                                 {"bytes", base64_encode(part)},
                                                 {"finished", finished}},
                                                ""));
    at += size;
  } while (at < bytes.size());
  return replies;
}

FolderListing MediaLibrary::folderPage(const std::string& mediaPath, std::uint32_t page,
                                       const std::optional<std::string>& expected) const {
  shared_locations_check(*this, expected);
  FolderListing listing;
  if (!mediaPath.empty()) {
    std::string rest;
    const SharedLocation& location = shared_location_open(*this, mediaPath, rest);
    listing = location.root->listFolder(rest, page, location.identity);
    for (Json& entry : listing.entries)
      entry["path"] = location.id + "/" + entry.at("path").get<std::string>();
  } else {
    if (page > kLastPage) throw std::runtime_error("Invalid page");
    if (page == 0) {
      for (const SharedLocation& location : locations_) {
        listing.entries.push_back(
            {{"path", location.id},
             {"name", location.name},
             {"directory", true},
             {"size", 0},
             {"revision", location.identity},
             {"windowsItemIdentity", sha256_hex(bytes_of(location.id + location.identity))}});
      }
    }
  }
  shared_locations_check(*this, expected);
  return listing;
}

std::vector<Bytes> MediaLibrary::pageReplies(const Json& request, const std::string& id,
                                             const std::optional<std::string>& expected) {
  const Json* pageMember = json_member(request, "page");
  if (!pageMember || !pageMember->is_number_integer() || pageMember->get<std::int64_t>() < 0 ||
      pageMember->get<std::int64_t>() > kLastPage) {
    throw std::runtime_error("폴더 페이지가 올바르지 않아요.");
  }
  const auto page = static_cast<std::uint32_t>(pageMember->get<std::int64_t>());
  const FolderListing listing = folderPage(request.at("path").get<std::string>(), page, expected);
  if (!active_) throw std::runtime_error("Shared locations changed");

  std::vector<Bytes> replies;
  const std::size_t total = listing.entries.size();
  std::size_t at = 0;
  do {
    Json entries = Json::array();
    for (std::size_t i = at; i < std::min(at + kEntriesPerPacket, total); ++i)
      entries.push_back(listing.entries[i]);
    at += kEntriesPerPacket;
    const bool finished = at >= total;
    Json reply = {{"id", id}, {"entries", std::move(entries)}, {"finished", finished}};
    if (finished && listing.nextPage) reply["nextPage"] = *listing.nextPage;
    replies.push_back(pack_media_reply(std::move(reply), revision_));
  } while (at < total);
  return replies;
}

}  // namespace pelmar
