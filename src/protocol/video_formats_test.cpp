#include "base/testing.h"
#include "protocol/video_bitstream.h"
#include "protocol/video_packets.h"
#include "protocol/video_settings.h"

namespace pelmar {
namespace {

using testing::ElementsAre;

const std::string kOffer(kOfferIdBytes, 'o');

// Spaces are ignored. Zeros fill the last byte.
Bytes from_bits(std::string_view bits) {
  Bytes bytes;
  int count = 0;
  for (const char bit : bits) {
    if (bit == ' ') continue;
    if (count % 8 == 0) bytes.push_back(0);
    bytes.back() |= (bit == '1') << (7 - count++ % 8);
  }
  return bytes;
}

TEST(LengthPrefixedUnit, BecomesAnnexBAndOnlyAnIdrIsAKey) {
  Bytes output;
  EXPECT_TRUE(length_prefixed_to_annex_b(Bytes{0, 2, 39 << 1, 1, 0, 3, 20 << 1, 1, 9}, 2, output,
                                         VideoCodec::hevc));
  EXPECT_THAT(output, ElementsAre(0, 0, 0, 1, 39 << 1, 1, 0, 0, 0, 1, 20 << 1, 1, 9));
  EXPECT_FALSE(check_length_prefixed_unit(Bytes{2, 21 << 1, 1}, 1, VideoCodec::hevc));
}

TEST(LengthPrefixedUnit, IsRefusedWhenMalformed) {
  const std::tuple<Bytes, VideoCodec, const char*> cases[] = {
      {{}, VideoCodec::hevc, "Invalid HEVC access unit"},
      {{0, 1, 2}, VideoCodec::hevc, "Invalid HEVC NAL length"},
      {{0, 3, 2, 1}, VideoCodec::hevc, "Invalid HEVC NAL length"},
      {{0, 2, 2, 0}, VideoCodec::hevc, "Invalid HEVC NAL header"},
      {{0, 2, 24, 0}, VideoCodec::h264, "Invalid AVC NAL header"},
      {{0, 2, 0x67, 0}, VideoCodec::h264, "HEVC configuration must precede its video generation"},
      {{0, 2, 39 << 1, 1}, VideoCodec::hevc, "HEVC access unit contains no picture"},
      {{0, 2, 2, 1, 0}, VideoCodec::hevc, "Truncated HEVC NAL length"},
  };
  for (const auto& [unit, codec, message] : cases) {
    EXPECT_FAILS(check_length_prefixed_unit(unit, 2, codec), message);
  }
}

TEST(SequenceParameterSet, GivesTheCodedSizeAndCroppingOfProgressiveH264) {
  // Baseline, 120 by 68 macroblocks.
  const std::string head =
      "01100111 01000010 00000000 00101000 1 1 011 010 0 0000001111000 "
      "0000001000100 ";
  Bytes sps = from_bits(head + "1 1 1 1 1 1 00101 1");
  EXPECT_EQ(parse_avc_sps(sps), (SequenceFormat{.width = 1920, .height = 1088, .cropBottom = 8}));
  EXPECT_FALSE(parse_avc_sps(from_bits(head + "0 1 1 1 1 1 00101 1")));
  EXPECT_FALSE(parse_avc_sps(ByteSpan(sps).first(7)));
  sps[1] = 110;
  EXPECT_FALSE(parse_avc_sps(sps));
}

TEST(SequenceParameterSet, GivesTheBitDepthOfHevcPastEmulationPrevention) {
  Bytes sps = {0x42, 1, 1, 2, 0x20, 0, 0, 3, 0, 0x90, 0, 0, 3, 0, 0, 3, 0, 0x5D};
  append(sps, from_bits("1 010 0000001000001 00000100001 0 011 011 1"));
  EXPECT_EQ(parse_hevc_sps(sps),
            (SequenceFormat{
                .width = 64, .height = 32, .bitDepthLumaMinus8 = 2, .bitDepthChromaMinus8 = 2}));
  EXPECT_FALSE(parse_hevc_sps(ByteSpan(sps).first(20)));
}

TEST(VideoPackets, ARealtimeChunkCarriesItsPlaceInTheFrame) {
  const Bytes frame(1101, 7);
  EXPECT_EQ(realtime_chunk(kOffer, {5, true, frame}, 0).size(), realtime_probe(kOffer).size());
  const Bytes last = realtime_chunk(kOffer, {5, true, frame}, 1100);
  EXPECT_THAT(to_bytes(ByteSpan(last).subspan(kOfferIdBytes)),
              ElementsAre('R', 'V', 1, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 4, 77, 0, 0, 4, 76, 7));
}

TEST(VideoPackets, EachGroupOfS2ChunksIsFollowedByItsParity) {
  Bytes bytes(9 * 1024 + 1, 0x0F);
  bytes.back() = 0xF0;
  S2Unit unit{1, bytes.size(), false, 0.25, bytes};
  S2Chunks chunks;
  ASSERT_TRUE(split_frame_chunks(kOffer, unit, chunks));
  ASSERT_EQ(chunks.size(), 12U);
  EXPECT_EQ(chunks[10].size(), 69U);
  EXPECT_THAT(to_bytes(chunks[11].subspan(60, 10)),
              ElementsAre(0, 8, 0, 10, 0, 250, 1, 0, 0xFF, 0x0F));
  unit.deadlineSeconds = 0.3;
  EXPECT_FALSE(split_frame_chunks(kOffer, unit, chunks));
  EXPECT_TRUE(chunks.empty());
}

TEST(VideoSettings, KeepTheirDefaultsAndTheirBounds) {
  EXPECT_EQ(parse_video_settings({{"fps", 90}}, {}, kMaxVideoBitrate), VideoSettings{.fps = 90});
  for (const Json& request : {Json{{"fps", 45}}, Json{{"longEdge", 319}}, Json{{"bitrate", 2e6}},
                              Json{{"bitrate", kMaxVideoBitrate + 1}}, Json::array()}) {
    EXPECT_FALSE(parse_video_settings(request, {}, kMaxVideoBitrate)) << request;
  }
  // Defaults beyond the bounds count only where the request leaves them.
  const VideoSettings fast{.bitrate = 50'000'000};
  EXPECT_FALSE(parse_video_settings({{"fps", 30}}, fast, 30'000'000));
  EXPECT_EQ(parse_video_settings({{"bitrate", 30'000'000}}, fast, 30'000'000),
            VideoSettings{.bitrate = 30'000'000});
}

}  // namespace
}  // namespace pelmar
