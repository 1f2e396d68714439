#include "core/screen_capture/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "core/screen_capture/band_pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PENDULA_BASE64_X86 1
#endif

namespace pendula::screen_capture {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table lookup per half of a 3-byte group.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  PairTable() {
    for (unsigned v = 0; v < 4096; ++v) {
      const unsigned char hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
      const unsigned char lo = static_cast<unsigned char>(kAlphabet[v & 63]);
      // Stored in memory order: the first character at the lower address.
      const unsigned char both[2] = {hi, lo};
      std::memcpy(&pairs[v], both, 2);
    }
  }
};

const PairTable& pair_table() {
  static const PairTable t;
  return t;
}

// Encodes whole 3-byte groups; returns the number of input bytes consumed.
std::size_t encode_portable(const std::uint8_t* in, std::size_t size, char* out) {
  const auto& t = pair_table().pairs;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &t[v >> 12], 2);
    std::memcpy(out + 2, &t[v & 0xFFF], 2);
  }
  return i;
}

#ifdef PENDULA_BASE64_X86
#define PENDULA_AVX2 __attribute__((target("avx2")))

// 24 input bytes -> 32 six-bit indices, one per byte (the well-known multiply-shift
// reshuffle: each 32-bit lane holds one 3-byte group).
PENDULA_AVX2 inline __m256i split_groups(__m256i in) {
  in =
      _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14,
                                              15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Six-bit indices -> alphabet characters by adding a per-range offset.
PENDULA_AVX2 inline __m256i to_alphabet(__m256i idx) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
  const __m256i above_25 = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25));
  range = _mm256_sub_epi8(range, above_25);
  return _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, range));
}

PENDULA_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t i = 0;
  // Each step reads 28 bytes (lane 0 from in+i-4 .. lane 1 to in+i+27) and uses 24.
  if (size >= 28) {
    // First block: lane 0 must hold bytes 0..11 at positions 4..15.
    __m128i lo = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 4);
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), to_alphabet(split_groups(v)));
    i = 24;
    out += 32;
    for (; i + 28 <= size; i += 24, out += 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), to_alphabet(split_groups(v)));
    }
  }
  return i;
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// Encodes whole 3-byte groups with the fastest code this processor runs; returns the
// number of input bytes consumed (a multiple of 3).
std::size_t encode_groups(const std::uint8_t* in, std::size_t size, char* dst) {
  std::size_t done = 0;
#ifdef PENDULA_BASE64_X86
  if (cpu_has_avx2()) done = encode_avx2(in, size, dst);
#endif
  return done + encode_portable(in + done, size - done, dst + done / 3 * 4);
}

// Above this size the work is split across cores: a single core cannot keep up with
// memory on large inputs.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

}  // namespace

void append_base64(const std::uint8_t* bytes, std::size_t size, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* dst = out.data() + start;
  std::size_t done = 0;
  if (size >= kParallelBytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts = std::min<std::size_t>(cores, size / (kParallelBytes / 4));
    const std::size_t groups = size / 3;
    run_bands(parts, [&](std::size_t p) noexcept {
      const std::size_t g0 = groups * p / parts, g1 = groups * (p + 1) / parts;
      encode_groups(bytes + 3 * g0, 3 * (g1 - g0), dst + 4 * g0);
    });
    done = 3 * groups;
  } else {
    done = encode_groups(bytes, size, dst);
  }
  dst += done / 3 * 4;
  const std::size_t rest = size - done;
  if (rest > 0) {
    const std::uint32_t b0 = bytes[done];
    const std::uint32_t b1 = rest > 1 ? bytes[done + 1] : 0;
    dst[0] = kAlphabet[b0 >> 2];
    dst[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    dst[2] = rest > 1 ? kAlphabet[(b1 & 15) << 2] : '=';
    dst[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

std::string jpeg_data_url(const std::uint8_t* jpeg, std::size_t size) {
  std::string out;
  out.reserve(kJpegDataUrlPrefix.size() + (size + 2) / 3 * 4);
  out.append(kJpegDataUrlPrefix);
  append_base64(jpeg, size, out);
  return out;
}

}  // namespace pendula::screen_capture
