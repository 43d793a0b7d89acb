/*
 * Checks the pointer shapes a remote host describes, decides which one applies at a given time,
 * and builds Windows cursors from them. HostCursor refuses messages until updateCapabilities has
 * seen a usable description, then takes them in rising sequence order, and current() answers for a
 * given time. CursorIcon owns one native cursor and rebuilds it through host_cursor_icon when the
 * appearance or the DPI changes. Both receive and host_cursor_icon go through parse_host_cursor,
 * so the same rules hold when a message arrives and when it is drawn.
 */
#include "viewer/input/host_cursor.h"

#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/bitmap_info.h"
#include "base/com.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {
namespace {

// The PNG signature, then the length (13) and type of the IHDR chunk, which must come first in a
// PNG. With these 16 bytes matched, the width and height are known to follow at offsets 16 and 20.
constexpr std::uint8_t kPngStart[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                      0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
constexpr double kArrowWidth = 20;
constexpr double kArrowHeight = 28;
constexpr double kArrowHotspotX = 0.1;
constexpr double kArrowHotspotY = 1.0 / 14;
// 1/14 has no exact binary or decimal form, so a hot spot that travelled as text may differ in its
// last digits.
constexpr double kHotspotTolerance = 1e-10;

const char* const kKinds[] = {"arrow", "openHand", "closedHand", "system"};

void check(HRESULT result, const char* step) {
  if (FAILED(result)) throw WindowsOperationError(static_cast<std::uint32_t>(result), step);
}

}  // namespace

// Both bounds are allowed values. A missing member, a non-number, an infinity or a NaN gives false
// rather than an exception.
bool json_number_in_range(const Json& object, std::string_view key, double low, double high) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_number()) return false;
  const double number = value->get<double>();
  return std::isfinite(number) && number >= low && number <= high;
}

bool is_unit_point(const Json& value) {
  return value.is_object() && json_number_in_range(value, "x", 0, 1) &&
         json_number_in_range(value, "y", 0, 1);
}

// Checks the common fields first, then takes one of two ways: with a PNG, its header is checked
// and the bytes are returned; without one, only the exact built-in arrow passes. The image data
// itself is not decoded here, so a PNG that passes can still fail in host_cursor_icon.
std::optional<Bytes> parse_host_cursor(const HostAppearance& appearance) {
  const Json* hotspot = json_member(appearance, "hotspot");
  require(appearance.is_object() && json_string(appearance, "kind") &&
              json_number_in_range(appearance, "width", 0.001, 96) &&
              json_number_in_range(appearance, "height", 0.001, 96) && hotspot &&
              is_unit_point(*hotspot),
          "Invalid host cursor appearance");
  const std::string kind = *json_string(appearance, "kind");
  require(std::ranges::find(kKinds, kind) != std::end(kKinds), "Invalid host cursor kind");
  const Json* png = json_member(appearance, "png");
  if (png && !png->is_null()) {
    require(png->is_string(), "Invalid cursor PNG type");
    Bytes bytes = decode_viewer_packet(png->get<std::string>(), kMaxCursorPngBytes);
    // 33 bytes are the signature (8) and a whole IHDR chunk (25), so the two reads below stay
    // inside the buffer.
    require(
        bytes.size() > 32 && std::equal(std::begin(kPngStart), std::end(kPngStart), bytes.begin()),
        "Invalid cursor PNG header");
    const auto width = read_big_endian<std::uint32_t>(bytes, 16);
    const auto height = read_big_endian<std::uint32_t>(bytes, 20);
    require(width >= 1 && width <= kMaxCursorPngSide && height >= 1 && height <= kMaxCursorPngSide,
            "Cursor PNG dimensions exceed bound");
    return bytes;
  }
  const double x = hotspot->at("x").get<double>();
  const double y = hotspot->at("y").get<double>();
  // Without an image there is nothing to draw but the arrow, so any other kind, size or hot spot
  // is an error. The hot spot works out at pixel (2, 2) of 20 by 28.
  require(kind == "arrow" && appearance.at("width").get<double>() == kArrowWidth &&
              appearance.at("height").get<double>() == kArrowHeight &&
              std::abs(x - kArrowHotspotX) <= kHotspotTolerance &&
              std::abs(y - kArrowHotspotY) <= kHotspotTolerance,
          "Invalid cursor fallback");
  return std::nullopt;
}

HostCursor::HostCursor(std::string_view sessionId) : sessionId_(normalize_session_id(sessionId)) {}

// Opens or closes the gate for receive(). Call it with each new description; a repeated one for
// the same epoch and restart keeps the shape and the sequence count.
void HostCursor::updateCapabilities(const Json& description, std::uint64_t restart, bool enabled) {
  const Json* capabilities = json_member(description, "capabilities");
  const Json* geometry = json_member(description, "geometry");
  const Json* epochMember = geometry ? json_member(*geometry, "epoch") : nullptr;
  // A description without an epoch to hold the cursor messages to cannot be used either.
  const bool usable = enabled && description.is_object() && restart != 0 &&
                      json_bool(description, "screenLocked") != true && capabilities &&
                      json_bool(*capabilities, "view") == true && epochMember &&
                      epochMember->is_string();
  // The epoch, restart number and last sequence survive, so if the same stream becomes usable
  // again, messages it already counted are still refused.
  if (!usable) {
    initialized_ = false;
    embedded_ = false;
    current_ = pending_ = nullptr;
    pendingSince_ = 0;
    return;
  }
  const std::string epoch = normalize_session_id(epochMember->get<std::string>());
  // Another epoch or restart is a new stream whose numbers begin again, so the old count would
  // refuse its first messages.
  if (epoch != epoch_ || restart != restart_) {
    epoch_ = epoch;
    restart_ = restart;
    lastSequence_ = 0;
    current_ = pending_ = nullptr;
    pendingSince_ = 0;
  }
  // The description sets the embedded flag only when the gate opens. Later descriptions leave it
  // alone, since a message may have changed it meanwhile.
  if (!initialized_) {
    current_ = pending_ = nullptr;
    pendingSince_ = 0;
    embedded_ = json_bool(description, "embeddedCursor") == true;
  }
  initialized_ = true;
}

// Every check comes before the first change of state, so a refused message uses up no sequence
// number and leaves the shown shape as it was.
bool HostCursor::receive(const Json& message, std::int64_t nowUs) {
  if (!initialized_) return false;
  try {
    // The message arrives already parsed, so its size is measured by writing it out again.
    if (!message.is_object() || dump_json(message).size() > kMaxCursorMessageBytes) return false;
    const auto sequence = json_unsigned(message, "sequence");
    // A missing or wrongly typed ID throws and ends in the handler below, which also answers
    // false.
    if (normalize_session_id(message.at("sessionID").get<std::string>()) != sessionId_ ||
        normalize_session_id(message.at("epoch").get<std::string>()) != epoch_ || !sequence ||
        *sequence == 0 || *sequence <= lastSequence_) {
      return false;
    }
    const Json* point = json_member(message, "point");
    const Json* embedded = json_member(message, "embeddedCursor");
    const Json* cursor = json_member(message, "cursor");
    if ((point && !point->is_null() && !is_unit_point(*point)) ||
        (embedded && !embedded->is_boolean())) {
      return false;
    }
    const bool hasCursor = cursor && !cursor->is_null();
    // An invalid shape throws here, before lastSequence_ moves.
    const bool withPng = hasCursor && parse_host_cursor(*cursor).has_value();
    lastSequence_ = *sequence;
    if (hasCursor) {
      // current_ keeps the PNG shape even after the delay has run out; current() makes the switch.
      // Further arrows therefore still come through the waiting branch.
      const Json* shownPng = current_.is_object() ? json_member(current_, "png") : nullptr;
      if (!withPng && shownPng && !shownPng->is_null()) {
        // A PNG shape gives way to the plain arrow only once the arrow has held for a while.
        pending_ = *cursor;
        // A repeated arrow must not restart the wait, or a steady run of them would put it off for
        // ever. Zero means that no arrow is waiting.
        if (pendingSince_ == 0) pendingSince_ = nowUs;
      } else {
        // A new PNG shape applies at once and cancels a waiting arrow. An arrow also applies at
        // once when no PNG shape is shown.
        current_ = *cursor;
        pending_ = nullptr;
        pendingSince_ = 0;
      }
    }
    if (embedded) embedded_ = embedded->get<bool>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<Json, bool> HostCursor::current(std::int64_t nowUs) const {
  if (!initialized_) return {nullptr, false};
  // A time before the start of the wait means the clock went back; the arrow then shows at once
  // instead of waiting for the clock to catch up.
  const bool waited =
      pendingSince_ != 0 && (nowUs < pendingSince_ || nowUs - pendingSince_ >= kArrowDelayUs);
  return {waited ? pending_ : current_, embedded_};
}

// The caller owns the result and must destroy it, and COM must be initialized on the calling
// thread. Decoder, scaler and converter form a chain that CopyPixels pulls the image through.
HCURSOR host_cursor_icon(const HostAppearance& appearance, UINT dpi) {
  const std::optional<Bytes> png = parse_host_cursor(appearance);
  if (!png) return nullptr;
  ComPtr<IWICImagingFactory> factory;
  check(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                         IID_PPV_ARGS(&factory)),
        "Cursor image decoder");
  ComPtr<IWICStream> stream;
  check(factory->CreateStream(&stream), "Cursor image stream");
  // The stream reads from the buffer of png without copying it, so png must outlive the whole
  // chain.
  check(
      stream->InitializeFromMemory(const_cast<BYTE*>(png->data()), static_cast<DWORD>(png->size())),
      "Cursor image bytes");
  ComPtr<IWICBitmapDecoder> decoder;
  check(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder), "Cursor PNG decoder");
  check(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnLoad), "Cursor PNG decode");
  UINT frames = 0;
  check(decoder->GetFrameCount(&frames), "Cursor image frames");
  require(frames == 1, "Invalid cursor frame count");
  ComPtr<IWICBitmapFrameDecode> frame;
  check(decoder->GetFrame(0, &frame), "Cursor PNG frame");
  UINT rasterWidth = 0;
  UINT rasterHeight = 0;
  check(frame->GetSize(&rasterWidth, &rasterHeight), "Cursor image size");
  require(rasterWidth >= 1 && rasterWidth <= kMaxCursorPngSide && rasterHeight >= 1 &&
              rasterHeight <= kMaxCursorPngSide,
          "Invalid cursor raster size");
  // Sizes are given at 96 DPI: 32 at 144 DPI becomes 48. A size of 0.001 rounds to 0 and is raised
  // to 1, since a bitmap needs at least one pixel.
  const auto side = [&](const char* key) {
    const double value = appearance.at(key).get<double>() * dpi / 96;
    return static_cast<int>(std::clamp<long>(std::lround(value), 1, kMaxCursorSide));
  };
  const int width = side("width");
  const int height = side("height");
  ComPtr<IWICBitmapScaler> scaler;
  check(factory->CreateBitmapScaler(&scaler), "Cursor image scale");
  check(scaler->Initialize(frame.Get(), width, height, WICBitmapInterpolationModeFant),
        "Cursor DPI scale");
  ComPtr<IWICFormatConverter> converter;
  check(factory->CreateFormatConverter(&converter), "Cursor pixel format");
  check(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0, WICBitmapPaletteTypeCustom),
        "Cursor alpha conversion");
  // Four bytes a pixel keep each row a multiple of four, as a DIB needs, so the pixels can be
  // copied below in one piece.
  const UINT stride = static_cast<UINT>(width) * 4;
  std::vector<BYTE> pixels(static_cast<std::size_t>(stride) * height);
  check(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data()),
        "Cursor image pixels");

  const BITMAPINFO info = top_down_bitmap_info(width, height);
  void* bits = nullptr;
  const GdiObject<HBITMAP> colour(
      CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  require(colour && bits, "Cursor bitmap allocation");
  std::ranges::copy(pixels, static_cast<BYTE*>(bits));
  // Mask rows hold one bit a pixel, padded to 16-bit words: a width of 20 takes 4 bytes. The mask
  // stays zero because the alpha channel carries the transparency.
  const std::vector<BYTE> maskBits(static_cast<std::size_t>((width + 15) / 16 * 2) * height, 0);
  const GdiObject<HBITMAP> mask(CreateBitmap(width, height, 1, 1, maskBits.data()));
  require(mask.get() != nullptr, "Cursor mask allocation");
  const Json& hotspot = appearance.at("hotspot");
  // A hot spot of 1 would land one past the edge, so it is held to the last pixel.
  ICONINFO icon{.fIcon = FALSE,
                .xHotspot = static_cast<DWORD>(
                    std::min<long>(std::lround(hotspot.at("x").get<double>() * width), width - 1)),
                .yHotspot = static_cast<DWORD>(std::min<long>(
                    std::lround(hotspot.at("y").get<double>() * height), height - 1)),
                .hbmMask = mask.get(),
                .hbmColor = colour.get()};
  // Windows copies both bitmaps, so they can be freed on return.
  const HCURSOR cursor = CreateIconIndirect(&icon);
  require(cursor != nullptr, "Native cursor creation");
  return cursor;
}

// Returns true when the held cursor matches the appearance. On failure the previous cursor stays
// in place.
bool CursorIcon::update(const HostAppearance& appearance, UINT dpi) {
  // Clamped before the comparisons, so that 400 and 500 DPI count as the same and cause no
  // rebuild.
  dpi = std::clamp<UINT>(dpi, 96, 384);
  if (valid_ && appearance == appearance_ && dpi == dpi_) return true;
  // Remembers the last failure, so that a broken image is not decoded again on each call.
  if (hasFailed_ && appearance == failed_ && dpi == failedDpi_) return false;
  HCURSOR made = nullptr;
  try {
    made = appearance.is_null() ? nullptr : host_cursor_icon(appearance, dpi);
  } catch (const std::exception&) {
    failed_ = appearance;
    failedDpi_ = dpi;
    hasFailed_ = true;
    return false;
  }
  // A cursor must not be destroyed while it is in use, so the replacement is set first.
  if (cursor_ && GetCursor() == cursor_) SetCursor(made ? made : LoadCursorW(nullptr, IDC_ARROW));
  if (cursor_) DestroyCursor(cursor_);
  cursor_ = made;
  appearance_ = appearance;
  dpi_ = dpi;
  valid_ = true;
  hasFailed_ = false;
  return true;
}

// Clearing valid_ makes the next update build the cursor again, even for the same appearance. For
// the built-in arrow there is no handle to free, and nothing changes.
void CursorIcon::release() {
  if (!cursor_) return;
  if (GetCursor() == cursor_) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  DestroyCursor(cursor_);
  cursor_ = nullptr;
  valid_ = false;
  appearance_ = nullptr;
}

}  // namespace pelmar
