#include "video/encode/access_unit.h"

#include "base/testing.h"
#include "protocol/access_unit_record.h"

namespace pelmar {
namespace {

TEST(AccessUnitPacker, PutsTheStoredParameterSetsBeforeEachKeyFrame) {
  AccessUnitPacker packer(VideoCodec::h264);
  const Bytes idr = {0, 0, 1, 0x65, 1, 0, 0};
  EXPECT_FAILS(packer.packAccessUnit(idr, 0), "Video IDR missing parameter sets");
  packer.readSequenceHeader(Bytes{0, 0, 0, 1, 0x67, 8, 0, 0, 0, 1, 0x68, 9});

  const PelmarStreamAccessUnit key = packer.packAccessUnit(idr, 2000);
  EXPECT_TRUE(key.key);
  // clang-format off
  EXPECT_EQ(to_bytes(key.records), (Bytes{
      0, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10,   4, 2, 0, 2, 0x67, 8, 0, 2, 0x68, 9,
      1, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 6,    0, 0, 0, 2, 0x65, 1}));
  EXPECT_EQ(to_bytes(packer.packAccessUnit(Bytes{0, 0, 1, 6, 5, 0, 0, 1, 0x41, 1}, 0).records), (Bytes{
      1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12,   0, 0, 0, 2, 6, 5, 0, 0, 0, 2, 0x41, 1}));
  // clang-format on
}

// The search for start codes looks at 64 bytes at once, so they are put at every place of a
// block, and between two blocks.
TEST(AccessUnitPacker, FindsEveryStartCodeWhereverItLies) {
  for (std::size_t first = 2; first < 140; ++first) {
    for (const std::size_t startCode : {3, 4}) {
      Bytes annexB = {0, 0, 1, 0x41};
      for (std::size_t at = 1; at < first; ++at) annexB.push_back((first - at) % 2 ? 0x80 : 0);
      annexB.insert(annexB.end(), startCode - 3, 0);
      append(annexB, Bytes{0, 0, 1, 0x41, 0, 0, 3, 0, 0, 2});
      const PelmarStreamAccessUnit unit =
          AccessUnitPacker(VideoCodec::h264).packAccessUnit(annexB, 0);

      const ByteSpan payload = ByteSpan(unit.records).subspan(kRecordHeaderBytes);
      ASSERT_EQ(payload.size(), 2 * kNalLengthBytes + first + 7) << first << " " << startCode;
      EXPECT_EQ(read_big_endian<std::uint32_t>(payload), first);
      EXPECT_EQ(read_big_endian<std::uint32_t>(payload, kNalLengthBytes + first), 7);
    }
  }
}

TEST(AccessUnitPacker, RefusesWhatIsNotAPicture) {
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "Invalid video output size"},
      {{0, 0, 0, 2, 2, 1}, "Hardware video output is not Annex B"},
      {{0, 0, 1, 2, 1, 0, 0, 1}, "Invalid video NAL"},
      {{0, 0, 1, 0x82, 1}, "Invalid video NAL header"},
      {{0, 0, 1, 39 << 1, 1}, "video output has no picture"},
  };
  for (const auto& [output, message] : cases) {
    EXPECT_FAILS(AccessUnitPacker(VideoCodec::hevc).packAccessUnit(output, 0), message);
  }
}

}  // namespace
}  // namespace pelmar
