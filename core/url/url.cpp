#include "core/url/url.hpp"

#include <array>
#include <cstddef>
#include <utility>

#if defined(PENDULA_URL_HAVE_ICU)
#include <unicode/uidna.h>
#endif

#include "core/text/utf8.hpp"

namespace pendula::url {

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encode sets (byte-wise: UTF-8 encoding a code point and then
// percent-encoding each of its bytes is the same as percent-encoding the input bytes).

constexpr bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(std::string_view extra, const ByteSet* base) {
  ByteSet set{};
  if (base != nullptr) {
    set = *base;
  } else {
    // The C0 control percent-encode set: C0 controls and everything above '~'.
    for (int c = 0; c < 256; ++c) set[static_cast<std::size_t>(c)] = c < 0x20 || c > 0x7E;
  }
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet kC0ControlSet = make_set("", nullptr);
constexpr ByteSet kFragmentSet = make_set(" \"<>`", &kC0ControlSet);
constexpr ByteSet kQuerySet = make_set(" \"#<>", &kC0ControlSet);
constexpr ByteSet kSpecialQuerySet = make_set("'", &kQuerySet);
constexpr ByteSet kPathSet = make_set("?^`{}", &kQuerySet);
constexpr ByteSet kUserinfoSet = make_set("/:;=@[\\]|", &kPathSet);

constexpr ByteSet kForbiddenHost = [] {
  ByteSet set{};
  for (char c : std::string_view("\t\n\r #/:<>?@[\\]^|")) set[static_cast<unsigned char>(c)] = true;
  set[0] = true;
  return set;
}();

constexpr ByteSet kForbiddenDomain = [] {
  ByteSet set = kForbiddenHost;
  for (int c = 0; c < 0x20; ++c) set[static_cast<std::size_t>(c)] = true;
  set['%'] = true;
  set[0x7F] = true;
  return set;
}();

void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  if (set[c]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_encoded(std::string& out, std::string_view in, const ByteSet& set) {
  for (char c : in) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ---------------------------------------------------------------------------------------------
// Punycode (RFC 3492) decoding, used only to reject "xn--" labels that are not well-formed.

bool punycode_decodes(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::uint32_t n = 128, i = 0, bias = 72;
  std::size_t basic = in.rfind('-');
  std::uint32_t out_len = 0;
  std::size_t pos = 0;
  if (basic != std::string_view::npos) {
    for (std::size_t k = 0; k < basic; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
    }
    out_len = static_cast<std::uint32_t>(basic);
    pos = basic + 1;
  }
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint32_t digit;
      if (is_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else {
        return false;
      }
      if (digit > (kMax - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return false;
      w *= kBase - t;
    }
    ++out_len;
    bias = adapt(i - old_i, out_len, old_i == 0);
    if (i / out_len > kMax - n) return false;
    n += i / out_len;
    i %= out_len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    ++i;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hosts

struct Host {
  std::string text;
  HostKind kind = HostKind::none;
};

enum class HostError { none, invalid, idna };

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// Parses one dotted part of an IPv4 address. Values are clamped so that huge inputs stay
// out of range without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix != 16 && c >= '0' && c < '0' + radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '.') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '.') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    auto n = parse_ipv4_number(parts[k]);
    if (!n) return std::nullopt;
    numbers[k] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t k = 0; k + 1 < count; ++k) {
    if (numbers[k] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t k = 0; k + 1 < count; ++k) address += numbers[k] << (8 * (3 - k));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t value = address[static_cast<std::size_t>(i)];
    if (ignore_zero && value == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (value >> shift) & 0xFu;
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kDigits[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

#if defined(PENDULA_URL_HAVE_ICU)
// UTS #46 processing as the URL Standard asks for it: non-transitional, with the Bidi and
// ContextJ checks, without STD3 rules, hyphen checks or DNS length limits.
HostError domain_to_ascii_idna(std::string& domain) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr) return HostError::idna;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (static_cast<std::uint32_t>(info.errors) & ~kIgnored) != 0) {
      return HostError::invalid;
    }
    out.resize(static_cast<std::size_t>(length));
    domain = std::move(out);
    return HostError::none;
  }
  return HostError::invalid;
}

bool idna_built_in() {
  return true;
}
#else
HostError domain_to_ascii_idna(std::string&) {
  return HostError::idna;
}
bool idna_built_in() {
  return false;
}
#endif

HostError parse_host(std::string_view in, bool is_opaque, Host& host) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return HostError::invalid;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return HostError::invalid;
    host = {serialize_ipv6(*address), HostKind::ipv6};
    return HostError::none;
  }
  if (is_opaque) {
    for (char c : in) {
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return HostError::invalid;
    }
    std::string text;
    append_encoded(text, in, kC0ControlSet);
    const HostKind kind = text.empty() ? HostKind::empty : HostKind::opaque;
    host = {std::move(text), kind};
    return HostError::none;
  }
  std::string domain = percent_decode(in);
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !text::is_valid(domain)) {
    // Undecodable bytes turn into U+FFFD, which IDNA never accepts.
    return HostError::invalid;
  }
  if (ascii) {
    // IDNA leaves ASCII names lower-cased; of its checks, the one that applies to them is that
    // "xn--" labels hold well-formed Punycode. (The decoded text is not held against the IDNA
    // tables: browsers accept such labels as they stand.)
    for (char& c : domain) c = to_lower(c);
    for (std::size_t start = 0; start <= domain.size();) {
      std::size_t end = domain.find('.', start);
      if (end == std::string::npos) end = domain.size();
      const std::string_view label = std::string_view(domain).substr(start, end - start);
      if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !punycode_decodes(label.substr(4))) {
        return HostError::invalid;
      }
      start = end + 1;
    }
  } else if (auto e = domain_to_ascii_idna(domain); e != HostError::none) {
    return e;
  }
  if (domain.empty()) return HostError::invalid;
  for (char c : domain) {
    if (kForbiddenDomain[static_cast<unsigned char>(c)]) return HostError::invalid;
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return HostError::invalid;
    host = {serialize_ipv4(*address), HostKind::ipv4};
    return HostError::none;
  }
  host = {std::move(domain), HostKind::domain};
  return HostError::none;
}

constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

}  // namespace

bool idna_available() {
  return idna_built_in();
}

bool is_special_scheme(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes) {
    if (name == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes) {
    if (name == scheme && port >= 0) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The parser state machine.

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    input_.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const char c = input[i];
      if (c != '\t' && c != '\n' && c != '\r') input_.push_back(c);
    }
  }

  ParseOutcome run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  std::string_view rest_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size()
               ? std::string_view(input_).substr(static_cast<std::size_t>(i))
               : std::string_view();
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  void set_host(Host&& host) {
    url_.host_ = std::move(host.text);
    url_.host_kind_ = host.kind;
  }

  bool special() const { return special_; }

  const Url* base_;
  std::string input_;
  Url url_;
  bool special_ = false;
};

ParseOutcome Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto failure = [](ParseFailure why = ParseFailure::invalid) {
    return ParseOutcome{std::nullopt, why};
  };
  const auto host_failure = [&](HostError e) {
    return failure(e == HostError::idna ? ParseFailure::idna_unsupported : ParseFailure::invalid);
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return failure();
        } else if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          special_ = is_special_scheme(url_.scheme_);
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        special_ = is_special_scheme(url_.scheme_);
        if (c == '/') {
          state = State::relative_slash;
        } else if (special() && c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure();
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure();
          Host host;
          if (auto e = parse_host(buffer, !special(), host); e != HostError::none) {
            return host_failure(e);
          }
          set_host(std::move(host));
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return failure();
          Host host;
          if (auto e = parse_host(buffer, !special(), host); e != HostError::none) {
            return host_failure(e);
          }
          set_host(std::move(host));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return failure();
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return failure();
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        special_ = true;
        url_.host_.clear();
        url_.host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x" names a drive, not a host; the buffer becomes the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::empty;
            state = State::path_start;
          } else {
            Host host;
            if (auto e = parse_host(buffer, false, host); e != HostError::none) {
              return host_failure(e);
            }
            if (host.text == "localhost") host = {std::string(), HostKind::empty};
            set_host(std::move(host));
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that the path cannot end
          // in a space once those are removed.
          const int next = at(p + 1);
          if (next == '?' || next == '#') {
            url_.opaque_ += "%20";
          } else {
            url_.opaque_.push_back(' ');
          }
        } else if (c != kEof) {
          append_encoded(url_.opaque_, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          append_encoded(*url_.query_, buffer, special() ? kSpecialQuerySet : kQuerySet);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    if (p >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return ParseOutcome{std::move(url_), ParseFailure::invalid};
}

// ---------------------------------------------------------------------------------------------
// Accessors

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::effective_port() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::hostname() const {
  return host_kind_ == HostKind::none ? std::string() : host_;
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return std::string();
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "sc:/.//x" would serialise to "sc://x" and re-parse with host "x".
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the URL in its path, for http(s) only.
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

ParseOutcome parse_with_reason(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  return parse_with_reason(input, base).url;
}

}  // namespace pendula::url
