/*
 * Trades access units for pictures over a codec link: the constructor names the codec in a JSON
 * message, decode then gets back a Format followed by its pixels, and copyTo spreads those over a
 * larger NV12 surface.
 */
#include "rig/windows/stand_in/graphics/decoder_link.h"

#include <windows.h>

#include <cstring>

#include "rig/windows/stand_in/steering.h"

namespace stand_in {

void DecodedPicture::copyTo(std::uint8_t* target, std::size_t pitch, std::size_t rows) const {
  std::memset(target, 230, pitch * rows * 3 / 2);
  for (std::size_t row = 0; row < format.height * 3 / 2; ++row) {
    // Chroma starts after the padded luma: with 1080 picture rows in 1088, source row 1080 lands
    // on row 1088.
    const std::size_t targetRow = row < format.height ? row : row - format.height + rows;
    std::memcpy(target + targetRow * pitch, &pixels[row * format.width], format.width);
  }
}

DecoderLink::DecoderLink(bool hevc) {
  link_.exchange(pelmar::bytes_of(Json{{"decode", hevc ? "hevc" : "h264"}}.dump()));
}

std::optional<DecodedPicture> DecoderLink::decode(pelmar::ByteSpan unit) {
  if (setting("decoder-stalled") == true) {
    report("decoder-stalled");
    while (setting("decoder-stalled") == true) Sleep(10);
  }
  auto answer = link_.exchange(unit);
  DecodedPicture picture;
  // An answer too short for a Format means no picture.
  if (!answer || answer->size() < sizeof picture.format) return std::nullopt;
  std::memcpy(&picture.format, answer->data(), sizeof picture.format);
  answer->erase(answer->begin(), answer->begin() + sizeof picture.format);
  picture.pixels = std::move(*answer);
  return picture;
}

}  // namespace stand_in
