/*
 * Tests that SingleInstance::claim gives a socket path to one holder. A later claim on the same
 * path yields false, and its arguments and working directory reach the first holder's callback. A
 * plain file left at the path is claimed anew.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "shell/single_instance.h"
#include "test_support.h"

namespace {

TEST(SingleInstance, ALaterCopyHandsItsArgumentsToTheFirst) {
  tarn_test::TempDir temp;
  const auto sock = temp.path() / "com.tarn.desktop-sic.sock";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string got_cwd;
  auto first = tarn_shell::SingleInstance::claim(sock, {"tarn"}, "/", [&](std::vector<std::string> a, std::string c) {
    std::lock_guard lk(m);
    got = std::move(a);
    got_cwd = std::move(c);
    cv.notify_all();
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  auto second = tarn_shell::SingleInstance::claim(sock, {"tarn", "--x"}, "/tmp", {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the second copy must hand over";
  std::unique_lock lk(m);
  // The handover is not read right after the second claim returns. The test waits up to five
  // seconds under the mutex for the callback to fill `got`.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"tarn", "--x"}));
  EXPECT_EQ(got_cwd, "/tmp");
}

TEST(SingleInstance, ASocketLeftByADeadCopyIsTakenOver) {
  tarn_test::TempDir temp;
  const auto sock = temp.path() / "s.sock";
  { auto gone = tarn_shell::SingleInstance::claim(sock, {}, "", {}); }
  tarn_test::write_file(sock, "");  // a stale file in its place
  auto again = tarn_shell::SingleInstance::claim(sock, {}, "", {});
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(*again);
}

}  // namespace
