#include "fsutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace tarn_core::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(WriteAtomic, TempNamesTable) {
  const std::string pid = std::to_string(::getpid());
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/settings.json", "/d/settings.tmp-" + pid},
      {"/d/run.json", "/d/run.tmp-" + pid},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp-" + pid},
      {"/d/noext", "/d/noext.tmp-" + pid},
      {"/d/.hidden", "/d/.hidden.tmp-" + pid},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(atomic_temp_path(target), tmp);
}

TEST(WriteAtomic, CreatesFolderAndLeavesOnlyTarget) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "new/deeper/settings.json";
  ASSERT_TRUE(write_atomic(target, "{}").ok());
  EXPECT_EQ(tarn_test::read_file(target), "{}");
  ASSERT_TRUE(write_atomic(target, "second").ok());
  EXPECT_EQ(tarn_test::read_file(target), "second");
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(WriteAtomic, UnreplaceableTargetKeepsIt) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "target.json";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not replace " + target.string());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteAtomic, UnwritableTempNamesIt) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "t.json";
  tarn_test::write_file(target, "old");
  fs::create_directories(atomic_temp_path(target) / "x");  // a folder where the temp file goes
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not write " + atomic_temp_path(target).string());
  EXPECT_EQ(tarn_test::read_file(target), "old");
}

TEST(WriteAtomic, ParentThatIsAFile) {
  tarn_test::TempDir tmp;
  tarn_test::write_file(tmp / "f", "x");
  auto r = write_atomic(tmp / "f/t.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not create " + (tmp / "f").string());
}

TEST(WriteAtomic, ConcurrentWritersNeverTearOrFail) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "s.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!write_atomic(target, body).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = tarn_test::read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
}

}  // namespace
}  // namespace tarn_core::fsutil
