// The half conversions against the compiler's own, and the many-at-once forms against the single ones.
#include "tarn_core/runtime/add_on.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tarn_core::runtime::add_on {
namespace {

TEST(AddOnHalf, RoundsToNearestEven) {
  struct Case {
    uint32_t f;
    uint16_t h;
  };
  const std::vector<Case> cases = {
      {0x3F800000, 0x3C00},  // 1
      {0x3F801000, 0x3C00},  // 1 + 2^-11: tie, even stays
      {0x3F803000, 0x3C02},  // 1 + 3 x 2^-11: tie, up to even
      {0x477FE000, 0x7BFF},  // 65504
      {0x477FEFFF, 0x7BFF},
      {0x477FF000, 0x7C00},  // 65520: to infinity
      {0xC7800000, 0xFC00},
      {0x33000000, 0x0000},  // 2^-25: tie to zero
      {0x33C00000, 0x0002},  // 3 x 2^-25: tie to 2 x 2^-24
      {0x387FC000, 0x03FF},  // largest subnormal
      {0x387FF000, 0x0400},  // rounds up into the normals
      {0x80000000, 0x8000},
      {0x7F800000, 0x7C00},
      {0x7F800001, 0x7E00},
      {0xFFC00000, 0xFE00},
      {0xBFC00000, 0xBE00},  // -1.5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(std::bit_cast<float>(c.f)), c.h) << std::hex << c.f;
  }
  // Against the compiler's own conversion over a spread of every exponent and mantissa pattern.
  for (uint64_t x = 0; x <= 0xFFFFFFFFu; x += 4093) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(x));
    if (std::isnan(f)) continue;
    const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
    ASSERT_EQ(float_to_half(f), want) << std::hex << x;
  }
  for (uint32_t h = 0; h < 65536; ++h) {
    const _Float16 v = std::bit_cast<_Float16>(static_cast<uint16_t>(h));
    const float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(static_cast<float>(v))) {
      ASSERT_EQ(std::bit_cast<uint32_t>(f), 0x7FC00000u);
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(static_cast<float>(v))) << h;
    }
  }

  // The many-at-once conversions (vectorised where the processor allows) give the same bits, NaN
  // payloads and an odd tail included.
  std::vector<float> floats;
  for (uint64_t x = 0; x <= 0xFFFFFFFFu; x += 4093) floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(x)));
  for (uint32_t x : {0x7F800001u, 0xFF812345u, 0x7FFFFFFFu, 0x38800000u, 0x33000000u, 0x33000001u, 0x477FF000u}) {
    floats.push_back(std::bit_cast<float>(x));
  }
  std::vector<char> halves(2 * floats.size());
  encode_halves(floats.data(), halves.data(), floats.size());
  for (size_t k = 0; k < floats.size(); ++k) {
    uint16_t h;
    std::memcpy(&h, halves.data() + 2 * k, 2);
    ASSERT_EQ(h, float_to_half(floats[k])) << std::hex << std::bit_cast<uint32_t>(floats[k]);
  }
  std::vector<char> all(2 * 65537);
  for (uint32_t h = 0; h < 65537; ++h) {
    const uint16_t v = static_cast<uint16_t>(h);
    std::memcpy(all.data() + 2 * h, &v, 2);
  }
  std::vector<float> widened(65537);
  decode_halves(all.data(), widened.data(), widened.size());
  for (uint32_t h = 0; h < 65537; ++h) {
    ASSERT_EQ(std::bit_cast<uint32_t>(widened[h]), std::bit_cast<uint32_t>(half_to_float(static_cast<uint16_t>(h))))
        << h;
  }
}

}  // namespace
}  // namespace tarn_core::runtime::add_on
