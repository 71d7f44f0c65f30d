#include "tarn_core/train/free_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/test_support.h"

namespace tarn_core::train {
namespace {

namespace fs = std::filesystem;

TEST(FreeBytes, VerbatimPrefixRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(C:\x)", R"(C:\x)"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(FreeBytes, LongestMountByComponents) {
  const std::vector<fs::path> mounts = {"/", "/home", "/home/user/data", "/homer", "/home"};
  struct Case {
    const char* path;
    std::optional<size_t> chosen;
  };
  const Case cases[] = {
      {"/home/user/x", 4},         // the later of two equal mount points
      {"/homer/x", 3},
      {"/home/user/database", 4},  // "data" is not a leading part of "database"
      {"/home/user/data/x", 2},
      {"/etc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(longest_mount(c.path, mounts), c.chosen) << c.path;
  EXPECT_EQ(longest_mount("/x", {"/y"}), std::nullopt);
}

TEST(FreeBytes, MountinfoEscapes) {
  const auto mounts = parse_mountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /mnt/my\\040disk rw - ext4 /dev/sda2 rw\n"
      "\n");
  EXPECT_EQ(mounts, (std::vector<fs::path>{"/", "/mnt/my disk"}));
}

TEST(FreeBytes, MissingFolderIsMeasuredOnItsNearestParentAndMatchesStat) {
  tarn_test::TempDir dir;
  auto measured = free_bytes(dir / "not" / "yet" / "there");
  ASSERT_TRUE(measured.has_value());
  // stat -f reports the same volume's free blocks and their size.
  const std::string cmd = "stat -f -c '%f %S' '" + dir.path().string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  unsigned long long blocks = 0, size = 0;
  ASSERT_EQ(fscanf(pipe.get(), "%llu %llu", &blocks, &size), 2);
  const double expected = static_cast<double>(blocks) * static_cast<double>(size);
  // Other work on the machine moves the figure a little between the two readings.
  EXPECT_NEAR(static_cast<double>(*measured), expected, 256.0 * 1024 * 1024);
  EXPECT_FALSE(free_bytes("relative-nowhere").has_value());
}

}  // namespace
}  // namespace tarn_core::train
