#include "core/screen_capture/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pendula::screen_capture {
namespace {

// An independent decoder: the bytes must come back from whatever the encoder wrote.
std::string decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  EXPECT_EQ(text.size() % 4, 0u);
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      if (text[i + j] == '=') {
        v[j] = 0;
        ++pad;
        EXPECT_EQ(i + 4, text.size()) << "padding only at the end";
      } else {
        v[j] = value(text[i + j]);
        EXPECT_GE(v[j], 0) << "character outside the alphabet at " << i + j;
        EXPECT_EQ(pad, 0);
      }
    }
    const unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

TEST(Base64, Rfc4648TestVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Base64, EveryLengthRoundTripsAroundTheVectorBlockSizes) {
  std::mt19937 rng(7);
  // 0..200 covers every remainder of the 24-byte blocks and the scalar tail; the larger
  // sizes run the block loop for long stretches, and the largest is split across cores.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (std::size_t n : {1000u, 4096u, 65537u, 1000003u, 9000001u}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    ASSERT_EQ(decode(text), bytes) << n;
  }
}

TEST(Base64, AllByteValuesUseTheStandardAlphabet) {
  std::string bytes;
  for (int rep = 0; rep < 3; ++rep)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(decode(text), bytes);
}

TEST(Base64, DataUrlIsThePrefixAndTheEncoding) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 some bytes \xFF\xD9";
  const std::string url =
      jpeg_data_url(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(decode(url.substr(23)), jpeg);
}

}  // namespace
}  // namespace pendula::screen_capture
