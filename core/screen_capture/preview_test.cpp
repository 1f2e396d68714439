#include "core/screen_capture/preview.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/jpeg.hpp"

namespace pendula::screen_capture {
namespace {

using Colour = std::array<int, 3>;
using Painter = std::function<Colour(int x, int y)>;

std::string data_url_of(int w, int h, const Painter& paint) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Colour c = paint(x, y);
      for (int k = 0; k < 3; ++k)
        img[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<std::uint8_t>(c[k]);
    }
  auto jpeg = encode_jpeg({img.data(), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                           static_cast<std::size_t>(w) * 3, 3, false});
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg_data_url(jpeg->data(), jpeg->size());
}

OwnedImage decode_url(const std::string& url) {
  const std::string payload = url.substr(kJpegDataUrlPrefix.size());
  // Decoded through the test's own route: the bytes go back through a JPEG decoder.
  std::string bytes;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned bits = 0;
  int held = 0;
  for (char c : payload) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  auto img = decode_jpeg_rgb(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(img) << img.error();
  return std::move(*img);
}

void expect_near(const OwnedImage& img, int x, int y, Colour want, const char* where) {
  const std::uint8_t* p = img.data.get() + static_cast<std::size_t>(y) * img.stride + x * 3;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 12) << where << " channel " << k;
}

constexpr Colour kRed{220, 30, 30}, kGreen{30, 200, 60}, kBlue{40, 50, 210}, kGrey{128, 128, 128};

TEST(Preview, IsTheBoxSizeAndKeepsWhereThingsAre) {
  // A screen's quadrants: each corner of the preview shows its own colour.
  const std::string url = data_url_of(1920, 1080, [](int x, int y) {
    return x < 960 ? (y < 540 ? kRed : kGreen) : (y < 540 ? kBlue : kGrey);
  });
  auto preview = preview_data_url(url, 308, 174);
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_TRUE(preview->has_value());
  EXPECT_EQ((*preview)->rfind(kJpegDataUrlPrefix, 0), 0u);
  EXPECT_LT((*preview)->size(), url.size());
  const OwnedImage img = decode_url(**preview);
  ASSERT_EQ(img.width, 308u);
  ASSERT_EQ(img.height, 174u);
  expect_near(img, 30, 30, kRed, "top left");
  expect_near(img, 30, 144, kGreen, "bottom left");
  expect_near(img, 278, 30, kBlue, "top right");
  expect_near(img, 278, 144, kGrey, "bottom right");
}

TEST(Preview, AWiderPictureIsCutAroundTheMiddleNotSquashed) {
  // Thirds of red, green and blue, 1600 × 600, into a 4:3 box: the box shows the middle
  // 800 × 600, where red ends 133 px in (27 box pixels) and blue starts 667 px in (133).
  const std::string url = data_url_of(
      1600, 600, [](int x, int) { return x < 533 ? kRed : (x < 1067 ? kGreen : kBlue); });
  auto preview = preview_data_url(url, 160, 120);
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_TRUE(preview->has_value());
  const OwnedImage img = decode_url(**preview);
  ASSERT_EQ(img.width, 160u);
  ASSERT_EQ(img.height, 120u);
  expect_near(img, 8, 60, kRed, "left edge");
  expect_near(img, 45, 60, kGreen, "left of the middle (red if squashed)");
  expect_near(img, 80, 60, kGreen, "middle");
  expect_near(img, 115, 60, kGreen, "right of the middle (blue if squashed)");
  expect_near(img, 152, 60, kBlue, "right edge");
}

TEST(Preview, APictureNoLargerThanTheBoxIsItsOwn) {
  const std::string url = data_url_of(200, 100, [](int, int) { return kGrey; });
  for (auto [w, h] : {std::pair{308u, 174u}, std::pair{200u, 100u}}) {
    auto preview = preview_data_url(url, w, h);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_FALSE(preview->has_value()) << w << "x" << h;
  }
  // Larger along one side only: cut, never stretched past the box.
  auto taller = preview_data_url(url, 150, 100);
  ASSERT_TRUE(taller) << taller.error();
  ASSERT_TRUE(taller->has_value());
  EXPECT_EQ(decode_url(**taller).width, 150u);
}

TEST(Preview, RefusesWhatIsNotAPictureOrABox) {
  const std::string url = data_url_of(64, 64, [](int, int) { return kGrey; });
  const struct {
    std::string url;
    std::uint32_t w, h;
    const char* what;
  } cases[] = {
      {url, 0, 10, "a box without width"},
      {url, 10, 0, "a box without height"},
      {url, kMaxPreviewSide + 1, 10, "a box too wide"},
      {"data:image/png;base64,iVBORw0KGgo=", 10, 10, "another type"},
      {"data:image/jpeg;base64,", 10, 10, "no bytes"},
      {"data:image/jpeg;base64,@@@@", 10, 10, "not Base64"},
      {"data:image/jpeg;base64,AAAAAAAAAAAA", 10, 10, "not a JPEG"},
      {url.substr(0, url.size() / 2), 10, 10, "a JPEG cut in half"},
  };
  for (const auto& c : cases) {
    auto preview = preview_data_url(c.url, c.w, c.h);
    // A half JPEG may still decode (TurboJPEG warns and fills the rest); it must not crash
    // and must not come back larger than the box.
    if (preview && preview->has_value()) {
      EXPECT_STREQ(c.what, "a JPEG cut in half");
      continue;
    }
    EXPECT_FALSE(preview) << c.what;
  }
}

TEST(Preview, ARecentCaptureIsFoundByItsLengthAndEnd) {
  forget_captures();
  std::vector<std::string> shots;
  for (int i = 0; i < static_cast<int>(kRecentCaptures) + 1; ++i) {
    shots.push_back(data_url_of(640, 360, [i](int x, int y) {
      return Colour{(x * 3 + i * 40) % 256, (y + i * 17) % 256, (i * 60) % 256};
    }));
    remember_capture(shots.back());
  }
  const auto tail_of = [](const std::string& s) { return s.substr(s.size() - 64); };
  const std::string& last = shots.back();
  auto found = preview_of_capture(last.size(), tail_of(last), 320, 180);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(decode_url(**found).width, 320u);

  // The oldest has made way for the newer ones.
  EXPECT_FALSE(preview_of_capture(shots.front().size(), tail_of(shots.front()), 320, 180));
  // The end alone does not name it: the length must agree too.
  EXPECT_FALSE(preview_of_capture(last.size() + 1, tail_of(last), 320, 180));
  EXPECT_FALSE(preview_of_capture(last.size(), "", 320, 180));
  EXPECT_FALSE(preview_of_capture(last.size(), std::string(kMaxPreviewTail + 1, 'A'), 320, 180));
  forget_captures();
  EXPECT_FALSE(preview_of_capture(last.size(), tail_of(last), 320, 180));
}

}  // namespace
}  // namespace pendula::screen_capture
