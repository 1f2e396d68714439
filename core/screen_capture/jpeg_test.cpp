#include "core/screen_capture/jpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace pendula::screen_capture {
namespace {

// Large flat blocks of colour survive quality-75 JPEG to within a few levels.
std::vector<std::uint8_t> blocks(int w, int h, int channels) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(static_cast<std::size_t>(y) * w + x) * channels];
      p[0] = x < w / 2 ? 200 : 30;
      p[1] = y < h / 2 ? 180 : 60;
      p[2] = (x < w / 2) == (y < h / 2) ? 90 : 220;
      if (channels == 4) p[3] = static_cast<std::uint8_t>(x * 7 + y);  // not alpha
    }
  return img;
}

TEST(Jpeg, EncodesRgbAndRgbxToTheSamePictureAndDecodesBack) {
  const int w = 96, h = 64;
  for (int channels : {3, 4}) {
    const auto img = blocks(w, h, channels);
    const PixelsView view{img.data(), w, h, static_cast<std::size_t>(w) * channels, channels};
    auto jpeg = encode_jpeg(view);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto back = decode_jpeg_rgb(jpeg->data(), jpeg->size());
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, static_cast<std::uint32_t>(w));
    ASSERT_EQ(back->height, static_cast<std::uint32_t>(h));
    // Away from the block edges every channel is close to what went in.
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{10, 10}, {80, 10}, {10, 50}, {80, 50}}) {
      for (int c = 0; c < 3; ++c) {
        const int want = img[(static_cast<std::size_t>(y) * w + x) * channels + c];
        const int got = back->data[(static_cast<std::size_t>(y) * w + x) * 3 + c];
        EXPECT_NEAR(got, want, 6) << "channels " << channels << " at " << x << "," << y << " c"
                                  << c;
      }
    }
  }
}

TEST(Jpeg, SizeComesFromTheHeaderAlone) {
  const int w = 333, h = 47;
  const auto img = blocks(w, h, 3);
  auto jpeg = encode_jpeg({img.data(), w, h, static_cast<std::size_t>(w) * 3, 3});
  ASSERT_TRUE(jpeg);
  // Cut the file where the compressed picture data begins (right after the scan
  // header): nothing is left to decode, the size is still known.
  std::size_t sof_end = 0;
  for (std::size_t i = 2; i + 4 < jpeg->size();) {
    ASSERT_EQ((*jpeg)[i], 0xFF);
    const int marker = (*jpeg)[i + 1];
    const std::size_t len = (std::size_t{(*jpeg)[i + 2]} << 8) | (*jpeg)[i + 3];
    if (marker == 0xDA) {
      sof_end = i + 2 + len;
      break;
    }
    i += 2 + len;
  }
  ASSERT_GT(sof_end, 0u);
  const std::vector<std::uint8_t> head(jpeg->begin(), jpeg->begin() + static_cast<long>(sof_end));
  const auto size = read_jpeg_size(head.data(), head.size());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, static_cast<std::uint32_t>(w));
  EXPECT_EQ(size->height, static_cast<std::uint32_t>(h));
}

TEST(Jpeg, NotAJpegHasNoSizeAndFailsToDecodeWithTheLibrarysText) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13},
      {0xFF, 0xD8, 0xFF},
  };
  for (const auto& in : inputs) {
    EXPECT_FALSE(read_jpeg_size(in.data(), in.size()).has_value()) << in.size();
    auto decoded = decode_jpeg_rgb(in.data(), in.size());
    ASSERT_FALSE(decoded) << in.size();
    EXPECT_FALSE(decoded.error().empty());
  }
}

TEST(Jpeg, EmptyImageIsAnErrorNotACrash) {
  auto jpeg = encode_jpeg({nullptr, 0, 0, 0, 3});
  EXPECT_FALSE(jpeg);
}

}  // namespace
}  // namespace pendula::screen_capture

namespace pendula::screen_capture {
namespace {

TEST(Jpeg, BandsEncodedInParallelDecodeToExactlyTheOnePiecePixels) {
  struct Case {
    int w, h;
    unsigned threads;
  };
  for (const Case c : {Case{1920, 1080, 4}, Case{1001, 1037, 7}, Case{640, 480, 3},
                       Case{333, 130, 15}, Case{64, 64, 8}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " +
                 std::to_string(c.threads));
    std::vector<std::uint8_t> img(static_cast<std::size_t>(c.w) * c.h * 4);
    unsigned seed = 1;
    for (std::size_t i = 0; i < img.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      // Smooth ramps plus noise: the blocks' DC values differ from band to band, so a
      // wrong DC prediction across a band boundary would show.
      img[i] = static_cast<std::uint8_t>((i / 4 % static_cast<std::size_t>(c.w)) * 200 / c.w +
                                         (i / 4 / static_cast<std::size_t>(c.w)) * 50 / c.h +
                                         (seed >> 28));
    }
    const PixelsView view{img.data(), static_cast<std::uint32_t>(c.w),
                          static_cast<std::uint32_t>(c.h), static_cast<std::size_t>(c.w) * 4, 4};
    auto one = encode_jpeg(view, kJpegQuality, 1);
    auto many = encode_jpeg(view, kJpegQuality, c.threads);
    ASSERT_TRUE(one && many);
    const bool banded = c.h / 16 >= 16 && c.threads > 1;
    const std::vector<std::uint8_t> dri = {0xFF, 0xDD, 0x00, 0x04};
    EXPECT_EQ(std::search(many->begin(), many->end(), dri.begin(), dri.end()) != many->end(),
              banded);
    auto a = decode_jpeg_rgb(one->data(), one->size());
    auto b = decode_jpeg_rgb(many->data(), many->size());
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(b->width, static_cast<std::uint32_t>(c.w));
    ASSERT_EQ(b->height, static_cast<std::uint32_t>(c.h));
    EXPECT_TRUE(std::equal(a->data.get(), a->data.get() + a->stride * a->height, b->data.get()));
  }
}

}  // namespace
}  // namespace pendula::screen_capture
