// Half-precision floats: the exact conversions one at a time, and many at once on F16C where the
// processor has it.
#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/add_on_internal.h"

namespace tarn_core::runtime::add_on {

const std::array<float, 65536>& half_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint32_t sign = (h & 0x8000u) << 16;
      const uint32_t exp = (h >> 10) & 0x1Fu;
      const uint32_t mant = h & 0x3FFu;
      uint32_t bits;
      if (exp == 0) {
        // Subnormal: mant x 2^-24, exact in a float.
        bits = std::bit_cast<uint32_t>(static_cast<float>(mant) * 0x1p-24f) | sign;
      } else if (exp == 31) {
        bits = mant == 0 ? (sign | 0x7F800000u) : 0x7FC00000u;
      } else {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
      }
      t[h] = std::bit_cast<float>(bits);
    }
    return t;
  }();
  return table;
}


float half_to_float(uint16_t h) { return half_table()[h]; }

uint16_t float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  // Normal halves: rebias the exponent (127 - 15 = 112) and round the 13 dropped bits to even.
  const uint32_t normal = (ax + 0xC8000FFFu + ((ax >> 13) & 1u)) >> 13;
  // Below 2^-14, adding 0.5 lets the float unit round to a multiple of 2^-24, ties to even.
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(ax) + 0.5f) - 0x3F000000u;
  uint32_t h = ax < 0x38800000u ? sub : normal;
  h = ax >= 0x477FF000u ? 0x7C00u : h;  // 65520 and above round to infinity
  h = ax > 0x7F800000u ? 0x7E00u : h;
  return static_cast<uint16_t>(sign | h);
}

namespace {

void encode_halves_plain(const float* values, char* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint16_t h = float_to_half(values[k]);
    std::memcpy(out + 2 * k, &h, 2);
  }
}

void decode_halves_plain(const char* src, float* out, size_t n) {
  const auto& table = half_table();
  for (size_t k = 0; k < n; ++k) {
    uint16_t h;
    std::memcpy(&h, src + 2 * k, 2);
    out[k] = table[h];
  }
}

// The processor's conversions round to nearest even like float_to_half; only NaNs differ (they keep
// their payload), so those are replaced by the one quiet NaN the plain versions give.
__attribute__((target("avx2,f16c"))) void encode_halves_f16c(const float* values, char* out, size_t n) {
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i inf = _mm256_set1_epi32(0x7F800000);
  const __m128i sign_mask = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i quiet = _mm_set1_epi16(0x7E00);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(values + k);
    __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(_mm256_castps_si256(x), abs_mask), inf);
    const __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
    h = _mm_blendv_epi8(h, _mm_or_si128(_mm_and_si128(h, sign_mask), quiet), nan16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), h);
  }
  encode_halves_plain(values + k, out + 2 * k, n - k);
}

__attribute__((target("avx2,f16c"))) void decode_halves_f16c(const char* src, float* out, size_t n) {
  const __m256 quiet = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000));
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k)));
    _mm256_storeu_ps(out + k, _mm256_blendv_ps(f, quiet, _mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
  }
  decode_halves_plain(src + 2 * k, out + k, n - k);
}

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return yes;
}

}  // namespace

void encode_halves(const float* values, char* out, size_t n) {
  has_f16c() ? encode_halves_f16c(values, out, n) : encode_halves_plain(values, out, n);
}

void decode_halves(const char* src, float* out, size_t n) {
  has_f16c() ? decode_halves_f16c(src, out, n) : decode_halves_plain(src, out, n);
}

}  // namespace tarn_core::runtime::add_on
