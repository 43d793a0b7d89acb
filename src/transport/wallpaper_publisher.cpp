/*
 * Each tick moves a two-stage pipeline along: a pool task reads the wallpaper and, for a changed
 * identity, makes a JPEG; the ticking thread hashes it and compares it with the stored digest; a
 * second pool task sends the image or just its digest. The tasks work on copies and answer through
 * futures, so the publisher's state and the account store are touched on the ticking thread alone.
 * A former owner's result is dropped. A failure in either task surfaces when its future is read,
 * and tick() turns it into a longer wait before the next sample.
 */
#include "transport/wallpaper_publisher.h"

#include <windows.h>

#include <propidl.h>
#include <shobjidl.h>
#include <wincodec.h>
#include <winhttp.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>

#include "base/com.h"
#include "base/crypto.h"
#include "base/deployment.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/winhttp_handle.h"
#include "transport/account_store.h"
#include "transport/http.h"
#include "transport/service_connection.h"

namespace pelmar {
namespace {

constexpr std::int64_t kSampleIntervalSeconds = 60;
constexpr std::int32_t kFirstBackoffSeconds = 60;
constexpr std::int32_t kLongestBackoffSeconds = 3600;
constexpr UINT kLongestSide = 320;
constexpr UINT kLargestSide = 32'768;
constexpr ULONGLONG kLargestJpegBytes = 32'768;
constexpr int kTimeoutMs = 4'000;
constexpr const char* kPath = "/v1/device-wallpapers";

// Runs the work on the process's thread pool; its result, or what it threw, comes through the
// future. The task owns copies of everything it uses.
template <typename Result, typename Work, typename Input>
std::future<Result> on_thread_pool(const Work& work, Input input) {
  using Task = std::packaged_task<Result()>;
  auto task = std::make_unique<Task>(
      [work, input = std::move(input)]() mutable { return work(std::move(input)); });
  // Taken before submission, because the callback may run and delete the task at once.
  std::future<Result> result = task->get_future();
  // A packaged task keeps what its work throws for the future, so nothing reaches the pool.
  const PTP_SIMPLE_CALLBACK run = [](PTP_CALLBACK_INSTANCE, void* context) {
    const std::unique_ptr<Task> owned(static_cast<Task*>(context));
    ignore_failure([&] { (*owned)(); });
  };
  if (!TrySubmitThreadpoolCallback(run, task.get(), nullptr))
    throw WindowsOperationError(GetLastError(), "Wallpaper task");
  // The pool has accepted the callback, which now owns the task and may have deleted it already;
  // release() forgets the pointer without touching the task.
  static_cast<void>(task.release());
  return result;
}

void check_hr(HRESULT result, const char* step) {
  if (FAILED(result)) throw WindowsOperationError(static_cast<std::uint32_t>(result), step);
}

// Names whom the picture is for, as "me:pc" for user me on device pc. Empty means no usable login,
// and step() then starts no samples.
std::string owner_of(const HTTP& http, const AccountStore& store) {
  if (!store.hasCredential() || http.loginRequiredAgain()) return "";
  const Json& credential = store.record().credential;
  return json_string(credential, "userId").value_or("") + ':' +
         json_string(credential, "deviceId").value_or("");
}

std::string stored(const AccountStore& store, const char* member) {
  return json_string(store.record().wallpaper, member).value_or("");
}

WallpaperIdentity read_identity() {
  ComPtr<IDesktopWallpaper> wallpaper;
  check_hr(
      CoCreateInstance(__uuidof(DesktopWallpaper), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&wallpaper)),
      "Desktop wallpaper");
  UINT count = 0;
  check_hr(wallpaper->GetMonitorDevicePathCount(&count), "Wallpaper monitors");
  std::optional<std::wstring> primary;
  for (UINT index = 0; index < count && !primary; ++index) {
    ComMemory<wchar_t*> monitor;
    check_hr(wallpaper->GetMonitorDevicePathAt(index, monitor.put()), "Wallpaper monitor");
    RECT rect{};
    if (FAILED(wallpaper->GetMonitorRECT(monitor.get(), &rect))) continue;
    // Windows puts the primary monitor's upper left corner at (0, 0), so the rectangle that
    // contains that pixel is the one. At 1920 by 1080 it passes with 0 < 1 and 1920 > 0; a monitor
    // to its right has left = 1920 and fails.
    if (rect.left < 1 && rect.right > 0 && rect.top < 1 && rect.bottom > 0) primary = monitor.get();
  }
  require(primary.has_value(), "Primary wallpaper unavailable");
  ComMemory<wchar_t*> file;
  check_hr(wallpaper->GetWallpaper(primary->c_str(), file.put()), "Wallpaper file");
  const std::wstring path = file.get() ? file.get() : L"";
  if (!path.empty()) {
    // The write time makes a file replaced under the same path count as a new wallpaper.
    const auto time = std::filesystem::last_write_time(path);
    return {path, time.time_since_epoch().count(), 0};
  }
  COLORREF color = 0;
  check_hr(wallpaper->GetBackgroundColor(&color), "Wallpaper color");
  return {L"", 0, color};
}

// Encodes into a memory stream. Empty bytes mean that the JPEG was over the limit or could not be
// read back whole, so the caller can try a lower quality; a failed call throws.
Bytes encode_jpeg(IWICImagingFactory* factory, IWICBitmapSource* pixels, UINT width, UINT height,
                  float quality) {
  ComPtr<IStream> stream;
  check_hr(CreateStreamOnHGlobal(nullptr, TRUE, &stream), "Wallpaper stream");
  ComPtr<IWICBitmapEncoder> encoder;
  check_hr(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder),
           "Wallpaper encoder");
  check_hr(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "Initialize JPEG");
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  check_hr(encoder->CreateNewFrame(&frame, &options), "Create JPEG");
  PROPBAG2 name{};
  name.pstrName = const_cast<wchar_t*>(L"ImageQuality");
  VARIANT value;
  VariantInit(&value);
  // The JPEG encoder takes its quality as a 32-bit float, and the options must be filled before
  // the frame's Initialize() reads them.
  value.vt = VT_R4;
  value.fltVal = quality;
  check_hr(options->Write(1, &name, &value), "JPEG quality");
  check_hr(frame->Initialize(options.Get()), "Initialize JPEG frame");
  check_hr(frame->SetSize(width, height), "JPEG size");
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  check_hr(frame->SetPixelFormat(&format), "JPEG format");
  require(format == GUID_WICPixelFormat24bppBGR, "JPEG format");
  check_hr(frame->WriteSource(pixels, nullptr), "Write wallpaper pixels");
  check_hr(frame->Commit(), "Finish wallpaper frame");
  check_hr(encoder->Commit(), "Finish wallpaper JPEG");
  STATSTG status{};
  check_hr(stream->Stat(&status, STATFLAG_NONAME), "Wallpaper output size");
  const ULONGLONG size = status.cbSize.QuadPart;
  if (size < 1 || size > kLargestJpegBytes) return {};
  Bytes jpeg(static_cast<std::size_t>(size));
  const LARGE_INTEGER start{};
  check_hr(stream->Seek(start, STREAM_SEEK_SET, nullptr), "Read wallpaper");
  ULONG read = 0;
  check_hr(stream->Read(jpeg.data(), static_cast<ULONG>(jpeg.size()), &read),
           "Wallpaper JPEG bytes");
  return read == jpeg.size() ? jpeg : Bytes();
}

}  // namespace

// Takes the file's first frame, or a single pixel of the colour, then scales it, converts it to
// 24-bit BGR and encodes it. The calling thread must already have joined a COM apartment.
Bytes wallpaper_thumbnail(const WallpaperIdentity& identity) {
  ComPtr<IWICImagingFactory> factory;
  check_hr(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                            IID_PPV_ARGS(&factory)),
           "Wallpaper image factory");
  ComPtr<IWICBitmapSource> source;
  if (!identity.path.empty()) {
    ComPtr<IWICBitmapDecoder> decoder;
    check_hr(factory->CreateDecoderFromFilename(identity.path.c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder),
             "Wallpaper decoder");
    ComPtr<IWICBitmapFrameDecode> frame;
    check_hr(decoder->GetFrame(0, &frame), "Wallpaper frame");
    source = frame;
  } else {
    // Blue comes first in the pixel, while a COLORREF keeps red in its lowest byte: 0x00336699
    // gives 0x33, 0x66, 0x99.
    const std::uint8_t pixel[3] = {GetBValue(identity.color), GetGValue(identity.color),
                                   GetRValue(identity.color)};
    ComPtr<IWICBitmap> bitmap;
    check_hr(factory->CreateBitmapFromMemory(1, 1, GUID_WICPixelFormat24bppBGR, 3, 3,
                                             const_cast<BYTE*>(pixel), &bitmap),
             "Wallpaper color image");
    source = bitmap;
  }
  UINT width = 0;
  UINT height = 0;
  check_hr(source->GetSize(&width, &height), "Wallpaper size");
  require(width >= 1 && height >= 1 && width <= kLargestSide && height <= kLargestSide,
          "Invalid wallpaper size");
  // Having kLongestSide in the maximum keeps the scale at 1 or below, so small pictures are not
  // enlarged: 4000 by 1000 gives 0.08 and 320 by 80, while 200 by 100 stays as it is.
  const double scale = static_cast<double>(kLongestSide) / std::max({width, height, kLongestSide});
  // Truncation can reach 0 on a thin picture: a side of 5 at scale 0.08 is 0.4, which is raised to
  // 1.
  const UINT scaledWidth = std::max(1u, static_cast<UINT>(width * scale));
  const UINT scaledHeight = std::max(1u, static_cast<UINT>(height * scale));
  ComPtr<IWICBitmapScaler> scaler;
  check_hr(factory->CreateBitmapScaler(&scaler), "Wallpaper scaler");
  check_hr(
      scaler->Initialize(source.Get(), scaledWidth, scaledHeight, WICBitmapInterpolationModeFant),
      "Scale wallpaper");
  ComPtr<IWICFormatConverter> converter;
  check_hr(factory->CreateFormatConverter(&converter), "Wallpaper pixels");
  check_hr(converter->Initialize(scaler.Get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone,
                                 nullptr, 0, WICBitmapPaletteTypeCustom),
           "Convert wallpaper");
  for (const float quality : {0.65f, 0.4f}) {
    Bytes jpeg = encode_jpeg(factory.Get(), converter.Get(), scaledWidth, scaledHeight, quality);
    if (!jpeg.empty()) return jpeg;
  }
  throw std::runtime_error("Wallpaper thumbnail unavailable");
}

WindowsWallpaperPublisher::Sample sample_wallpaper(std::optional<WallpaperIdentity> previous) {
  const ComApartment apartment(COINIT_MULTITHREADED);
  WindowsWallpaperPublisher::Sample sample{read_identity(), {}};
  if (previous != sample.identity) sample.jpeg = wallpaper_thumbnail(sample.identity);
  return sample;
}

// Returns the record for the publisher to remember; its digest is cleared when a digest-only
// request was not confirmed. Any other failure throws.
WindowsWallpaperPublisher::Upload upload_wallpaper(
    WindowsWallpaperPublisher::UploadRequest request) {
  struct Wipe {
    std::wstring& headers;
    ~Wipe() { wipe(headers); }
  } wipeHeaders{request.headers};
  const WinHttpHandle session(WinHttpOpen(L"PelmarWindows/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  require(static_cast<bool>(session), kNetworkUnavailable);
  require(WinHttpSetTimeouts(session.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs),
          "Wallpaper connection");
  const std::wstring& host = deployment_settings().serviceHost;
  const WinHttpHandle connection(
      WinHttpConnect(session.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
  require(!host.empty() && static_cast<bool>(connection), kNetworkUnavailable);
  const WinHttpHandle http(WinHttpOpenRequest(
      connection.get(), request.metadataOnly ? L"POST" : L"PUT", L"/v1/device-wallpapers", nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  require(static_cast<bool>(http), kNetworkUnavailable);
  require(forbid_redirects(http.get()) && exchange(http.get(), request.headers, request.body),
          "Wallpaper upload");
  const std::optional<int> status = response_status(http.get());
  require(status == 200, "Wallpaper acknowledgement");
  const Json reply = parse_json(read_response_body(http.get()), kMaxResponseBytes);
  if (!json_string_equals(reply, "digest", request.record.digest)) {
    require(request.metadataOnly, "Wallpaper digest mismatch");
    // The service does not hold the image: the next sample sends it whole.
    request.record.digest.clear();
  }
  return request.record;
}

WindowsWallpaperPublisher::WindowsWallpaperPublisher()
    : WindowsWallpaperPublisher(sample_wallpaper, upload_wallpaper) {}

WindowsWallpaperPublisher::WindowsWallpaperPublisher(Sampler sampler, Uploader uploader)
    : sampler_(std::move(sampler)), uploader_(std::move(uploader)) {}

// A packaged task's future does not wait in its own destructor, so without these waits a task
// could still use objects that are gone.
WindowsWallpaperPublisher::~WindowsWallpaperPublisher() {
  // A running upload is let finish, within its time-outs, before the account thread goes on.
  if (sampleTask_.valid()) sampleTask_.wait();
  if (uploadTask_.valid()) uploadTask_.wait();
}

bool WindowsWallpaperPublisher::ready(const std::future<Sample>& task) {
  return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}
bool WindowsWallpaperPublisher::ready(const std::future<Upload>& task) {
  return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void WindowsWallpaperPublisher::tick(HTTP& http, AccountStore& store, std::int64_t now) {
  if (now == lastTick_) return;
  lastTick_ = now;
  try {
    step(http, store, now);
  } catch (...) {
    // The current delay is used and then doubled: 60, 120, 240 and so on to 1920, then 3600. A
    // confirmed upload or a new owner sets it back to 60.
    nextSampleAt_ = now + backoffSeconds_;
    backoffSeconds_ = std::min(backoffSeconds_ * 2, kLongestBackoffSeconds);
  }
}

// Handles a finished upload, then a finished sample, and only then starts a new sample, so the two
// tasks never overlap. Called again while a task runs, it returns without waiting.
void WindowsWallpaperPublisher::step(HTTP& http, AccountStore& store, std::int64_t now) {
  const std::string owner = owner_of(http, store);
  // A login, logout or other account forgets what was published and makes a new sample due at
  // once. A running task is not stopped; its owner is compared when it ends.
  if (owner != owner_) {
    owner_ = owner;
    identity_.reset();
    published_ = false;
    nextSampleAt_ = 0;
    backoffSeconds_ = kFirstBackoffSeconds;
  }
  if (uploadTask_.valid()) {
    if (!ready(uploadTask_)) return;
    // get() leaves the future invalid even when it throws, so a failure is handled once.
    const Upload upload = uploadTask_.get();
    if (upload.owner == owner_ && !owner_.empty()) {
      published_ = true;
      if (upload.digest.empty()) {
        // In memory alone: a save that failed here would leave the digest that the service has
        // just disowned, and the picture would never be sent again.
        store.changeUnsaved([](AccountRecord& record) { record.wallpaper = Json::object(); });
        // published_ is now true and the stored digest gone, so the next tick's sample goes out as
        // a whole image. identity_ is still empty here after a digest-only request, which makes
        // the sampler produce the JPEG again.
        nextSampleAt_ = 0;
        return;
      }
      if (stored(store, "owner") != owner_ || stored(store, "digest") != upload.digest) {
        store.change([&](AccountRecord& record) {
          record.wallpaper = {{"owner", owner_}, {"digest", upload.digest}};
        });
      }
      // Set only after the save: if that throws, the next sample still makes a JPEG to compare.
      identity_ = upload.identity;
      backoffSeconds_ = kFirstBackoffSeconds;
    }
  }
  if (sampleTask_.valid()) {
    if (!ready(sampleTask_)) return;
    Sample sample = sampleTask_.get();
    if (sampleOwner_ != owner_ || owner_.empty() || sample.jpeg.empty()) return;
    const std::string digest = hex_lower(sha256(sample.jpeg));
    const bool known = stored(store, "owner") == owner_ && stored(store, "digest") == digest;
    // The identity changed but the bytes did not, as with a file saved again unchanged: nothing
    // needs sending.
    if (known && published_) {
      identity_ = sample.identity;
      return;
    }
    http.refresh();
    // The first contact in this run asks about a digest remembered from before; a digest that is
    // not known needs the image.
    const bool metadataOnly = known && !published_;
    const char* method = metadataOnly ? "POST" : "PUT";
    const Json body =
        metadataOnly
            ? Json{{"deviceId", store.deviceId()}, {"known", digest}, {"metadataOnly", true}}
            : Json{{"jpeg", base64_encode(sample.jpeg)}};
    UploadRequest request{{owner_, digest, sample.identity}, dump_json(body), L"", metadataOnly};
    request.headers = http.headers(method, kPath, request.body, Credentials::account);
    uploadTask_ = on_thread_pool<Upload>(uploader_, std::move(request));
    return;
  }
  if (!owner_.empty() && now >= nextSampleAt_) {
    nextSampleAt_ = now + kSampleIntervalSeconds;
    sampleOwner_ = owner_;
    sampleTask_ = on_thread_pool<Sample>(sampler_, identity_);
  }
}

}  // namespace pelmar
