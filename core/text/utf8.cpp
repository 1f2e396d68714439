#include "core/text/utf8.hpp"

namespace pendula::text {
namespace {

struct Range {
  unsigned char lo;
  unsigned char hi;
};

// The well-formed byte sequences table of RFC 3629 (and Unicode's table 3-7): the length
// a lead byte announces and the range its second byte must fall in. The narrowed second
// ranges are what rule out overlong forms (E0, F0), surrogates (ED) and values past
// U+10FFFF (F4). Length 0: the byte cannot start a sequence (C0, C1, F5..FF, 80..BF).
struct Lead {
  std::size_t length;
  Range second;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, {0, 0}};
  if (c >= 0xC2 && c <= 0xDF) return {2, {0x80, 0xBF}};
  if (c == 0xE0) return {3, {0xA0, 0xBF}};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, {0x80, 0xBF}};
  if (c == 0xED) return {3, {0x80, 0x9F}};
  if (c == 0xF0) return {4, {0x90, 0xBF}};
  if (c >= 0xF1 && c <= 0xF3) return {4, {0x80, 0xBF}};
  if (c == 0xF4) return {4, {0x80, 0x8F}};
  return {0, {0, 0}};
}

}  // namespace

Decoded decode_one(std::string_view bytes) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  const Lead lead = lead_of(c);
  if (lead.length == 1) return {c, 1, true};
  if (lead.length == 0) return {kReplacementCharacter, 1, false};
  char32_t cp = c & (0x7Fu >> lead.length);
  for (std::size_t i = 1; i < lead.length; ++i) {
    // A sequence cut short, or broken by a byte that cannot continue it, ends here: the
    // bytes so far are its maximal subpart and the next byte starts afresh.
    if (i >= bytes.size()) return {kReplacementCharacter, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const Range r = i == 1 ? lead.second : Range{0x80, 0xBF};
    if (b < r.lo || b > r.hi) return {kReplacementCharacter, i, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, lead.length, true};
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_valid_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
bool white_space_at(const Decoded& d) {
  return d.valid && is_white_space(d.code_point);
}
}  // namespace

std::string_view trim_white_space(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(begin));
    if (!white_space_at(d)) break;
    begin += d.length;
  }
  // Forwards again for the end: stepping back from the end could land inside a sequence.
  std::size_t end = begin;
  for (std::size_t i = begin; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    i += d.length;
    if (!white_space_at(d)) end = i;
  }
  return bytes.substr(begin, end - begin);
}

bool contains_white_space(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (white_space_at(d)) return true;
    i += d.length;
  }
  return false;
}

bool contains_control(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid && is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

}  // namespace pendula::text
