// A bare window with a ViewerVideoWorker in it, for tests/test_decode.py.
#include <windows.h>

#include <mfapi.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include "base/check.h"
#include "base/com.h"
#include "decode/stream/video_fragment.h"
#include "decode/viewer_video_worker.h"
#include "rig/windows/agent/serve.h"

namespace {

using namespace pelmar;

constexpr std::uint64_t kEpoch = 7;

HWND open_window() {
  std::promise<HWND> promise;
  auto opened = promise.get_future();
  std::thread([promise = std::move(promise)]() mutable {
    const WNDCLASSW type{.lpfnWndProc = DefWindowProcW, .lpszClassName = L"DecodeProbe"};
    RegisterClassW(&type);
    promise.set_value(CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"", WS_POPUP | WS_VISIBLE,
                                      0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    for (MSG message; GetMessageW(&message, nullptr, 0, 0) > 0;) DispatchMessageW(&message);
  }).detach();
  return opened.get();
}

Bytes read_stream() {
  std::ifstream file(R"(C:\stream)", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Pieces of 1 to `longest` bytes.
void feed_in_pieces(ViewerVideo& video, ByteSpan bytes, std::size_t longest) {
  static std::minstd_rand random;
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), 1 + random() % longest);
    video.feed(kEpoch, bytes.first(size));
    bytes = bytes.subspan(size);
  }
}

// From the last byte of the stream's one picture until it has been presented.
double milliseconds_to_present(ViewerVideo& video) {
  const Bytes stream = read_stream();
  const std::uint64_t before = video.statistics().presentedFrames;
  video.feed(kEpoch, ByteSpan(stream).first(stream.size() - 1));
  const TimePoint start = monotonic_now();
  video.feed(kEpoch, ByteSpan(stream).last(1));
  while (video.statistics().presentedFrames == before) {
    require(monotonic_now() - start < Seconds(30), "The picture was not presented");
    SwitchToThread();
  }
  return std::chrono::duration<double, std::milli>(monotonic_now() - start).count();
}

// In MB/s, for 64 KiB pictures that arrive in pieces of 16 KiB. The best of several runs.
// Reassembly takes the pieces as the host's channel carries them, each with the stream's identity.
Json framing_speeds() {
  constexpr std::size_t kPicture = 64 << 10;
  constexpr std::size_t kPiece = kMaxVideoFragmentBytes;
  constexpr std::string_view kStream = "0b7e6c1e-95a4-4a4e-9f43-3f8f1d2a6c55";
  Bytes stream;
  for (int count = 0; count < 512; ++count) {
    write_access_unit_record(stream, {.payloadBytes = kPicture});
    stream.resize(stream.size() + kPicture, 0x55);
  }
  std::vector<Bytes> fragments;
  for (std::size_t at = 0; at < stream.size(); at += kPiece - kOfferIdBytes) {
    Bytes& fragment = fragments.emplace_back(kStream.begin(), kStream.end());
    const ByteSpan part =
        ByteSpan(stream).subspan(at, std::min(kPiece - kOfferIdBytes, stream.size() - at));
    fragment.insert(fragment.end(), part.begin(), part.end());
  }
  const auto speed = [&](const std::function<void(ByteSpan)>& take) {
    Microseconds best = Seconds(60);
    for (int run = 0; run < 15; ++run) {
      const TimePoint start = monotonic_now();
      for (std::size_t at = 0; at < stream.size(); at += kPiece) {
        take(ByteSpan(stream).subspan(at, std::min(kPiece, stream.size() - at)));
      }
      best = std::min(best, monotonic_now() - start);
    }
    return static_cast<double>(stream.size()) / static_cast<double>(best.count());
  };
  VideoPacketFramer framer;
  Bytes target(kPiece);
  void* (*volatile copy)(void*, const void*, std::size_t) = std::memcpy;
  Microseconds bestReassembly = Seconds(60);
  std::size_t packets = 0;
  for (int run = 0; run < 15; ++run) {
    const TimePoint start = monotonic_now();
    for (const Bytes& fragment : fragments) {
      framer.feed(video_fragment_payload(kStream, fragment, true),
                  [&](ReceiverPacket packet) { packets += packet.payload.size() == kPicture; });
    }
    bestReassembly = std::min(bestReassembly, monotonic_now() - start);
  }
  require(packets == 15 * 512, "Reassembly lost pictures");
  return {
      {"reassembly",
       static_cast<double>(stream.size()) / static_cast<double>(bestReassembly.count())},
      {"framing", speed([&](ByteSpan piece) { framer.feed(piece, [](ReceiverPacket) {}); })},
      {"memcpy", speed([&](ByteSpan piece) { copy(target.data(), piece.data(), piece.size()); })}};
}

Json describe(const ViewerVideoStatistics& state) {
  const ViewerPlacement& place = state.placement;
  return {{"decoded", state.decodedFrames},
          {"presented", state.presented},
          {"restart", state.decodedRestart},
          {"size", {state.decodedSize.width, state.decodedSize.height}},
          {"placement", {place.x, place.y, place.width, place.height}},
          {"decodeMilliseconds", state.rates.averageDecodeMilliseconds},
          {"failed", state.failed}};
}

}  // namespace

int main() {
  const ComApartment apartment;
  check_hr(MFStartup(MF_VERSION), "Media Foundation");
  const HWND window = open_window();
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> keyFrameRequests = 0;
  std::unique_ptr<ViewerVideo> video;

  const auto resize = [&](const Json& request) {
    const PixelSize size{request.at("size").at(0), request.at("size").at(1)};
    if (!size.isEmpty()) MoveWindow(window, 0, 0, size.width, size.height, FALSE);
    return size;
  };
  const auto action = [](auto function) {
    return [function](const Json& request) {
      function(request);
      return Json();
    };
  };

  rig::serve({
      {"open", action([&](const Json& request) {
         video = std::make_unique<ViewerVideoWorker>(ViewerVideoWorker::Options{
             .epoch = kEpoch,
             .adapter =
                 request.value("otherAdapter", false) ? std::optional(LUID{1, 99}) : std::nullopt,
             .window = window,
             .size = resize(request),
             .requestKeyFrame = [&] { ++keyFrameRequests; },
             .failed =
                 [&](std::string text) {
                   const std::scoped_lock lock(mutex);
                   failures.push_back(std::move(text));
                 }});
       })},
      {"viewport", action([&](const Json& request) {
         const Json zoom = request.value("zoom", Json{1, 0.5, 0.5});
         video->setViewport(resize(request), {zoom[0], zoom[1], zoom[2]});
       })},
      {"feed", action([&](const Json& request) {
         feed_in_pieces(*video, read_stream(), request.at("longest"));
       })},
      {"codec", action([&](const Json& request) { video->setCodec(request); })},
      {"invalidate", action([&](const Json& request) { video->invalidate(request.at("stale")); })},
      {"stop", action([&](const Json&) { video->stop(); })},
      {"restart", [&](const Json&) { return video->restart(kEpoch); }},
      {"time_picture", [&](const Json&) { return milliseconds_to_present(*video); }},
      {"time_framing", [](const Json&) { return framing_speeds(); }},
      {"state",
       [&](const Json&) {
         Json state = describe(video->statistics());
         const std::scoped_lock lock(mutex);
         state["failures"] = failures;
         state["keyFrameRequests"] = keyFrameRequests.load();
         return state;
       }},
  });
}
