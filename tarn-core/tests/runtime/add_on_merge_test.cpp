// The low-rank update spread over threads against a plain serial sum.
#include "tarn_core/runtime/add_on.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tarn_core::runtime::add_on {
namespace {

// add_update must match a serial sum bit for bit for 1, 4 and 16 threads; 16 is more than the 10
// rows.
TEST(AddOnUpdate, SpreadRowsGiveTheSerialResult) {
  const uint64_t rows = 10, cols = 7, rank = 3;
  LoraUpdate u;
  u.rank = rank;
  u.scale = 0.37f;
  for (uint64_t i = 0; i < rows * rank; ++i) u.up.push_back(0.1f * static_cast<float>(i % 7) - 0.3f);
  for (uint64_t i = 0; i < rank * cols; ++i) u.down.push_back(0.05f * static_cast<float>(i % 11) - 0.2f);
  std::vector<float> w(rows * cols);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.01f * static_cast<float>(i);
  std::vector<float> want = w;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t i = 0; i < rank; ++i) {
      // volatile makes each product be rounded to float and stored before the add, so the
      // reference sums term by term in a fixed order.
      volatile float x = u.scale * u.up[r * rank + i];
      for (uint64_t j = 0; j < cols; ++j) {
        volatile float p = u.down[i * cols + j] * x;
        want[r * cols + j] = p + want[r * cols + j];
      }
    }
  }
  for (unsigned threads : {1u, 4u, 16u}) {
    std::vector<float> got = w;
    ASSERT_TRUE(add_update(got, cols, u, threads).ok());
    // memcmp compares bits, so even a one-ulp difference fails.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << threads;
  }
}

}  // namespace
}  // namespace tarn_core::runtime::add_on
