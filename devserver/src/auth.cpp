#include "auth.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "util.hpp"

namespace pendula::devserver {

namespace {

constexpr uint64_t kScryptN = 1u << 15;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

bool scrypt(std::string_view password, const std::vector<unsigned char>& salt, uint64_t n,
            uint64_t r, uint64_t p, unsigned char* out, size_t out_len) {
  // Memory needed is about 128 * N * r * p bytes; allow that plus headroom, and no more.
  uint64_t maxmem = 128 * n * r * p + (1u << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxmem,
                        out, out_len) == 1;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string hash_password(std::string_view password) {
  auto salt = random_bytes(kSaltBytes);
  unsigned char out[kHashBytes];
  if (!scrypt(password, salt, kScryptN, kScryptR, kScryptP, out, sizeof out))
    throw std::runtime_error("password hashing failed");
  return "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + to_hex(salt.data(), salt.size()) + "$" +
         to_hex(out, sizeof out);
}

bool verify_password(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  uint64_t n, r, p;
  if (!parse_u64(parts[1], n) || !parse_u64(parts[2], r) || !parse_u64(parts[3], p)) return false;
  // Bounds keep a crafted seed from asking for absurd amounts of memory or time.
  if (n < 2 || (n & (n - 1)) != 0 || n > (1u << 20) || r < 1 || r > 32 || p < 1 || p > 16)
    return false;
  auto salt = from_hex(parts[4]);
  auto expected = from_hex(parts[5]);
  if (!salt || !expected || salt->empty() || expected->size() != kHashBytes) return false;
  std::vector<unsigned char> out(expected->size());
  if (!scrypt(password, *salt, n, r, p, out.data(), out.size())) return false;
  return secure_equals(
      std::string_view(reinterpret_cast<const char*>(out.data()), out.size()),
      std::string_view(reinterpret_cast<const char*>(expected->data()), expected->size()));
}

std::string new_token() {
  return random_hex(32);
}

std::string token_digest(std::string_view token) {
  return sha256_hex(token);
}

std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr size_t kSize = sizeof(kAlphabet) - 1;
  std::string out;
  while (out.size() < 20) {
    for (unsigned char b : random_bytes(32)) {
      // Rejection sampling keeps every character equally likely.
      if (b >= 256 - 256 % kSize) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == 20) break;
    }
  }
  return out;
}

}  // namespace pendula::devserver
