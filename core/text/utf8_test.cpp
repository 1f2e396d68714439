#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pendula::text {
namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

TEST(Utf8, DecodesOneSequenceByTheWellFormedTable) {
  struct Case {
    const char* bytes;
    std::size_t size;
    bool valid;
    char32_t code_point;  // when valid
    std::size_t length;   // bytes taken: the sequence, or the maximal subpart
  };
  const Case cases[] = {
      // well formed, at each length's edges
      {"A", 1, true, 0x41, 1},
      {"\x7F", 1, true, 0x7F, 1},
      {"\xC2\x80", 2, true, 0x80, 2},
      {"\xC2\xA0", 2, true, 0xA0, 2},
      {"\xDF\xBF", 2, true, 0x7FF, 2},
      {"\xE0\xA0\x80", 3, true, 0x800, 3},
      {"\xE2\x82\xAC", 3, true, 0x20AC, 3},
      {"\xED\x9F\xBF", 3, true, 0xD7FF, 3},
      {"\xEE\x80\x80", 3, true, 0xE000, 3},
      {"\xEF\xBF\xBF", 3, true, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 4, true, 0x10000, 4},
      {"\xF0\x9F\x98\x80", 4, true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF, 4},
      {"A\xFF", 2, true, 0x41, 1},  // only the front counts
      // overlong forms
      {"\xC0\xA0", 2, false, 0, 1},  // U+0020 in two bytes
      {"\xC0\x80", 2, false, 0, 1},
      {"\xC1\xBF", 2, false, 0, 1},
      {"\xE0\x80\x80", 3, false, 0, 1},
      {"\xE0\x9F\xBF", 3, false, 0, 1},
      {"\xF0\x80\x80\x80", 4, false, 0, 1},
      {"\xF0\x8F\xBF\xBF", 4, false, 0, 1},
      // surrogates
      {"\xED\xA0\x80", 3, false, 0, 1},
      {"\xED\xBF\xBF", 3, false, 0, 1},
      // past U+10FFFF
      {"\xF4\x90\x80\x80", 4, false, 0, 1},
      {"\xF5\x80\x80\x80", 4, false, 0, 1},
      {"\xF7\xBF\xBF\xBF", 4, false, 0, 1},
      // bytes that never start a sequence
      {"\x80", 1, false, 0, 1},
      {"\xBF", 1, false, 0, 1},
      {"\xF8\x88\x80\x80\x80", 5, false, 0, 1},
      {"\xFE", 1, false, 0, 1},
      {"\xFF", 1, false, 0, 1},
      // truncated: the start taken as one piece
      {"\xC2", 1, false, 0, 1},
      {"\xE2\x82", 2, false, 0, 2},
      {"\xE2", 1, false, 0, 1},
      {"\xF0\x9F\x98", 3, false, 0, 3},
      {"\xF0\x9F", 2, false, 0, 2},
      // broken by a byte that cannot continue it
      {"\xE2\x82\x41", 3, false, 0, 2},
      {"\xC2\x41", 2, false, 0, 1},
      {"\xF0\x9F\x98\xC2", 4, false, 0, 3},
  };
  for (const auto& c : cases) {
    const std::string_view bytes(c.bytes, c.size);
    const Decoded d = decode_one(bytes);
    EXPECT_EQ(d.valid, c.valid) << hex(bytes);
    EXPECT_EQ(d.length, c.length) << hex(bytes);
    EXPECT_EQ(d.code_point, c.valid ? c.code_point : kReplacementCharacter) << hex(bytes);
    // A whole text is valid exactly when each of its sequences is.
    EXPECT_EQ(is_valid(bytes.substr(0, c.length)), c.valid) << hex(bytes);
  }
}

TEST(Utf8, LossyDecodingPutsOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"K\xC3\xB6ln \xE2\x80\x94 \xF0\x9F\x98\x80", "K\xC3\xB6ln \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xC0\xA0"
       "b",
       "a" + r + r + "b"},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"x\xE2\x82", "x" + r},
      {"\xF0\x9F\x98"
       "!",
       r + "!"},
      {"\xE2\x82\x41", r + "A"},
      {"\x80\x80", r + r},
      {r, r},  // a real U+FFFD stays one
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(to_valid_lossy(in), out) << hex(in);
    EXPECT_TRUE(is_valid(to_valid_lossy(in))) << hex(in);
    EXPECT_EQ(is_valid(in), in == out) << hex(in);
  }
}

TEST(Utf8, TrimsAndFindsOnlyRealWhiteSpace) {
  struct Row {
    std::string in;
    std::string trimmed;
    bool contains;
  };
  const Row rows[] = {
      {"  a b  ", "a b", true},
      {"\t\n\v\f\r x", "x", true},
      {"\xC2\xA0x\xE3\x80\x80", "x", true},               // U+00A0, U+3000
      {"\xE2\x80\xA8x\xC2\x85", "x", true},               // U+2028, U+0085
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x", true},           // U+1680, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},          // U+200B is not white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", false},  // an overlong space is no space
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x", false},
      {"x\xC2", "x\xC2", false},
      {" \xFF ", "\xFF", true},
      {"", "", false},
      {" \xC2\xA0 ", "", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_white_space(row.in), row.trimmed) << hex(row.in);
    EXPECT_EQ(contains_white_space(row.in), row.contains) << hex(row.in);
  }
}

TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  const std::pair<std::string, bool> rows[] = {
      {std::string("a\0b", 3), true},
      {"\x01", true},
      {"\x1F", true},
      {" ", false},
      {"~", false},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xC2\x9F", true},
      {"\xC2\xA0", false},
      {"\xE2\x80\xA8", false},  // a line separator is white space, not a control
      {"\xC0\x80", false},      // an overlong NUL is no character at all
      {"\x80\x9F", false},      // nor are continuation bytes alone
      {"plain", false},
  };
  for (const auto& [in, control] : rows) EXPECT_EQ(contains_control(in), control) << hex(in);
}

}  // namespace
}  // namespace pendula::text
