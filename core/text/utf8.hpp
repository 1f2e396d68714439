#pragma once
// UTF-8 by RFC 3629, for every module that reads text byte by byte: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing past U+10FFFF. An ill-formed sequence is reported
// with the length of its maximal subpart (Unicode's recommended practice, also the WHATWG
// decoder's), so callers that replace it put one U+FFFD where browsers put one.
//
// What each caller does with an ill-formed sequence:
//   url            a host whose bytes are not UTF-8 is refused as invalid;
//   window_watcher tool output has each maximal subpart replaced by U+FFFD;
//   tray           link text keeps the bytes as they are; they are never white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace pendula::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Decoded {
  char32_t code_point = kReplacementCharacter;  // kReplacementCharacter when not valid
  std::size_t length = 1;                       // bytes taken; at least 1
  bool valid = false;
};

// The sequence at the front of `bytes`, which must not be empty.
Decoded decode_one(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Valid UTF-8, with each ill-formed maximal subpart replaced by U+FFFD.
std::string to_valid_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// A control character (general category Cc): C0, DEL or C1.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether any well-formed sequence of `bytes` is a control character.
bool contains_control(std::string_view bytes);

// `bytes` without the white space at either end; any byte sequence, ill-formed parts
// counting as not white space.
std::string_view trim_white_space(std::string_view bytes);

bool contains_white_space(std::string_view bytes);

}  // namespace pendula::text
