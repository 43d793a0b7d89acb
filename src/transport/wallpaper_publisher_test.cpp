/*
 * Checks the thumbnail with real bitmap files and the Windows imaging component, and the
 * publisher's schedule with a fake sampler and uploader. The fixture stores a login, counts
 * samples and keeps the requests that the fakes receive. It passes its own second to each tick and
 * sleeps briefly in real time between ticks, so the pool tasks can finish; the expected counts
 * rest on each task ending within that sleep.
 */
#include "transport/wallpaper_publisher.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <wincodec.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/com.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "base/unicode.h"
#include "transport/account_store.h"
#include "transport/http.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A 24-bit bottom-up bitmap file of one colour.
Path bitmap_file(std::uint32_t width, std::uint32_t height) {
  // Bitmap rows are padded to four bytes: a width of 1 has 3 bytes and takes 4.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = stride * height;
  // The 54 bytes are the 14-byte file header and the 40-byte info header; the pixels follow.
  std::string file(54 + pixels, '\x40');
  const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    // Lowest byte first, as the format wants: 4000 becomes A0 0F 00 00.
    for (int index = 0; index < bytes; ++index) file[at + index] = char(value >> (8 * index));
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, 54 + pixels, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(30, 0, 4);
  put(34, pixels, 4);
  const Path path =
      std::filesystem::temp_directory_path() / (utf8_to_wide(new_session_id()) + L".bmp");
  // The temporary stream closes at the end of the statement, so the file is complete when its path
  // is returned.
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

std::pair<UINT, UINT> jpeg_size(const Bytes& jpeg) {
  ComPtr<IWICImagingFactory> factory;
  EXPECT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_PPV_ARGS(&factory)));
  ComPtr<IWICStream> stream;
  factory->CreateStream(&stream);
  // The stream reads the caller's bytes in place, so they must stay alive until the size is known.
  stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size()));
  ComPtr<IWICBitmapDecoder> decoder;
  EXPECT_HRESULT_SUCCEEDED(factory->CreateDecoderFromStream(
      stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder));
  ComPtr<IWICBitmapFrameDecode> frame;
  decoder->GetFrame(0, &frame);
  UINT width = 0;
  UINT height = 0;
  frame->GetSize(&width, &height);
  return {width, height};
}

TEST(WallpaperThumbnail, KeepsTheLongSideWithin320Pixels) {
  // wallpaper_thumbnail() and jpeg_size() create COM objects but join no apartment themselves.
  const ComApartment apartment(COINIT_MULTITHREADED);
  const Bytes wide = wallpaper_thumbnail({bitmap_file(4000, 1000).wstring(), 1, 0});
  EXPECT_LE(wide.size(), 32'768u);
  EXPECT_EQ(jpeg_size(wide), (std::pair<UINT, UINT>{320, 80}));
  EXPECT_EQ(jpeg_size(wallpaper_thumbnail({bitmap_file(200, 100).wstring(), 1, 0})),
            (std::pair<UINT, UINT>{200, 100}));
  EXPECT_EQ(jpeg_size(wallpaper_thumbnail({L"", 0, 0x00336699})), (std::pair<UINT, UINT>{1, 1}));
  // A side of 40,000 is over the limit of 32,768 and is refused before any scaling.
  EXPECT_FAILS(wallpaper_thumbnail({bitmap_file(40'000, 1).wstring(), 1, 0}),
               "Invalid wallpaper size");
}

class WallpaperPublisherTest : public testing::Test {
 protected:
  using Publisher = WindowsWallpaperPublisher;

  WallpaperPublisherTest() : http_(store_) {
    store_.change([&](AccountRecord& record) {
      record.credential = {{"userId", "me"},
                           {"deviceId", "pc"},
                           {"accessToken", "token-9"},
                           {"refreshToken", "r"},
                           {"expiresAt", http_.now() + 3600}};
      record.wallpaper = Json::object();
    });
  }
  ~WallpaperPublisherTest() override {
    // Leaves neither login nor digest for the next test.
    store_.change([](AccountRecord& record) {
      record.credential = nullptr;
      record.wallpaper = Json::object();
    });
  }

  std::unique_ptr<Publisher> make() {
    // Both fakes use the fixture, which must outlive the publisher. A further publisher starts
    // without memory, as after a restart.
    return std::make_unique<Publisher>(
        [this](std::optional<WallpaperIdentity> previous) {
          ++samples_;
          if (failSample_) throw std::runtime_error("Invalid wallpaper size");
          return Publisher::Sample{current_, previous == current_ ? Bytes{} : jpeg_};
        },
        [this](Publisher::UploadRequest request) {
          // Recorded before the digest is cleared, so tests see the request as it was sent.
          uploads_.push_back(request);
          // A service that forgot the image does not confirm its digest.
          if (forgotten_ && request.metadataOnly) request.record.digest.clear();
          return request.record;
        });
  }

  // Ticks once a second until the tasks have settled.
  void run(Publisher& publisher, int seconds) {
    for (int tick = 0; tick < seconds; ++tick) {
      publisher.tick(http_, store_, ++now_);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Must stay before http_, which is built from it.
  AccountStore store_;
  HTTP http_;
  std::int64_t now_ = 1000;
  WallpaperIdentity current_{L"C:\\wall.jpg", 5, 0};
  Bytes jpeg_{1, 2, 3};
  int samples_ = 0;
  bool failSample_ = false;
  bool forgotten_ = false;
  std::vector<Publisher::UploadRequest> uploads_;
};

TEST_F(WallpaperPublisherTest, UploadsAChangedWallpaperOnceAndRemembersIt) {
  auto publisher = make();
  // Second 1001 starts the sample, 1002 the upload, and 1003 saves the digest.
  run(*publisher, 5);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_FALSE(uploads_[0].metadataOnly);
  EXPECT_EQ(uploads_[0].body, R"({"jpeg":"AQID"})");
  const std::string digest = hex_lower(sha256(jpeg_));
  EXPECT_EQ(store_.record().wallpaper, Json({{"owner", "me:pc"}, {"digest", digest}}));

  // A minute later the unchanged wallpaper costs only a sample.
  run(*publisher, 65);
  // The samples fall at 1001 and 1061; the clock stands at 1070 and the next is due at 1121.
  EXPECT_EQ(samples_, 2);
  EXPECT_EQ(uploads_.size(), 1u);

  // After a restart the known image is confirmed by its digest alone.
  publisher = make();
  run(*publisher, 5);
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_TRUE(uploads_[1].metadataOnly);
  EXPECT_EQ(Json::parse(uploads_[1].body),
            Json({{"deviceId", store_.deviceId()}, {"known", digest}, {"metadataOnly", true}}));
}

TEST_F(WallpaperPublisherTest, SendsTheWholeImageWhenTheServiceForgotIt) {
  store_.change([&](AccountRecord& record) {
    record.wallpaper = {{"owner", "me:pc"}, {"digest", hex_lower(sha256(jpeg_))}};
  });
  forgotten_ = true;
  auto publisher = make();
  run(*publisher, 10);
  // The unconfirmed digest at 1003 makes 1004 sample again, and 1005 sends the image.
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_TRUE(uploads_[0].metadataOnly);
  EXPECT_FALSE(uploads_[1].metadataOnly);
  EXPECT_EQ(store_.record().wallpaper["digest"], hex_lower(sha256(jpeg_)));
}

TEST_F(WallpaperPublisherTest, SendsTheForgottenImageAlsoWhenTheAccountCannotBeSaved) {
  store_.change([&](AccountRecord& record) {
    record.wallpaper = {{"owner", "me:pc"}, {"digest", hex_lower(sha256(jpeg_))}};
  });
  forgotten_ = true;
  // A folder where the store writes its draft: every save fails.
  const Path draft = app_data_folder() / L"account.dpapi.new";
  std::filesystem::create_directory(draft);
  auto publisher = make();
  run(*publisher, 10);
  // Removed before the assertions, since a failed ASSERT leaves the test and the folder would
  // block later saves.
  std::filesystem::remove(draft);
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_TRUE(uploads_[0].metadataOnly);
  EXPECT_FALSE(uploads_[1].metadataOnly);
}

TEST_F(WallpaperPublisherTest, BacksOffAfterFailuresAndDoesNothingTwiceInASecond) {
  failSample_ = true;
  auto publisher = make();
  publisher->tick(http_, store_, now_);
  publisher->tick(http_, store_, now_);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(samples_, 1);
  // The failure is seen at 1001, so the next sample is due at 1061; the clock stops at 1059.
  run(*publisher, 59);
  EXPECT_EQ(samples_, 1);
  run(*publisher, 2);
  EXPECT_EQ(samples_, 2);
  // The second failure is seen at 1062 and waits 120 seconds, until 1182; the clock stops at 1180.
  run(*publisher, 119);
  EXPECT_EQ(samples_, 2);
  run(*publisher, 2);
  EXPECT_EQ(samples_, 3);
  EXPECT_TRUE(uploads_.empty());
}

}  // namespace
}  // namespace pelmar
