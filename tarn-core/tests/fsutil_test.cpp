/*
 * Tests file helpers: atomic writes through a per-process temp name, covering the naming rule,
 * folder creation, failed renames and writes, concurrent writers and file modes. It also covers
 * read_file and write_file, which report the bare system error, TempFolder, which removes its
 * folder when dropped or replaced, and write_fd with the Fd holder across short writes and a full
 * device.
 */
#include "tarn_core/fsutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tarn_core::fsutil {
namespace {

namespace fs = std::filesystem;

// The last extension is replaced by .tmp-<pid>; with no extension, or a leading dot only, the
// suffix is appended.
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
  // The first write creates the target, the second replaces it: with and without a flush.
  for (Flush flush : {Flush::Always, Flush::WhenReplacing}) {
    SCOPED_TRACE(flush == Flush::Always ? "always flushed" : "flushed when replacing");
    tarn_test::TempDir tmp;
    const fs::path target = tmp / "new/deeper/settings.json";
    ASSERT_TRUE(write_atomic(target, "{}", kSharedFileMode, flush).ok());
    EXPECT_EQ(tarn_test::read_file(target), "{}");
    ASSERT_TRUE(write_atomic(target, "second", kSharedFileMode, flush).ok());
    EXPECT_EQ(tarn_test::read_file(target), "second");
    size_t files = 0;
    // After each write only the target is left in the folder, so the temp never stays behind on
    // success.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
  }
}

TEST(WriteAtomic, UnreplaceableTargetKeepsIt) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "target.json";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  // The error names the target, not the temp.
  EXPECT_EQ(r.error().message(), "Could not replace " + target.string());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// What the header promises a caller that cleans up after a failure.
TEST(WriteAtomic, AFailedRenameLeavesTheTempForRemoveAtomicTemp) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "target.json";
  fs::create_directories(target / "inside");
  ASSERT_FALSE(write_atomic(target, "new").ok());
  // The temp keeps the new content after the rename fails.
  EXPECT_EQ(tarn_test::read_file(atomic_temp_path(target)), "new");
  remove_atomic_temp(target);
  EXPECT_FALSE(exists_or_link(atomic_temp_path(target)));
  remove_atomic_temp(target);  // nothing left: nothing to say
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteAtomic, UnwritableTempNamesIt) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "t.json";
  tarn_test::write_file(target, "old");
  fs::create_directories(atomic_temp_path(target) / "x");  // a folder where the temp file goes
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  // When the temp cannot be written, the error names the temp, and the old target is untouched.
  EXPECT_EQ(r.error().message(), "Could not write " + atomic_temp_path(target).string());
  EXPECT_EQ(tarn_test::read_file(target), "old");
}

TEST(WriteAtomic, ParentThatIsAFile) {
  tarn_test::TempDir tmp;
  tarn_test::write_file(tmp / "f", "x");
  auto r = write_atomic(tmp / "f/t.json", "x");
  ASSERT_FALSE(r.ok());
  // The error names the ancestor that is a file, the one that could not be created as a folder.
  EXPECT_EQ(r.error().message(), "Could not create " + (tmp / "f").string());
}

TEST(WriteAtomic, ConcurrentWritersNeverTearOrFail) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "s.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads each write a 4096-byte body of their own letter 50 times.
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
  // The final file is one writer's whole body, never a mix of two.
  EXPECT_EQ(content, std::string(4096, content[0]));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission and special bits, dropping the file type.
  return st.st_mode & 07777;
}

TEST(WriteAtomic, APrivateFileIsTheOwnersOnlyEvenOverAWiderOne) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "host.json";
  // A temporary file left by an earlier run, readable by all, must not lend its mode.
  tarn_test::write_file(atomic_temp_path(target), "stale");
  ASSERT_EQ(::chmod(atomic_temp_path(target).c_str(), 0666), 0);
  ASSERT_TRUE(write_atomic(target, "{\"token\": \"t\"}", kPrivateFileMode).ok());
  // The target ends at 0600 although the stale temp was 0666.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(tarn_test::read_file(target), "{\"token\": \"t\"}");
  ASSERT_TRUE(write_atomic(tmp / "settings.json", "{}").ok());
  // The default mode grants the owner at least read and write.
  EXPECT_EQ(mode_of(tmp / "settings.json") & 0600u, 0600u);
}

TEST(ReadFile, ContentsAndTheSystemsErrors) {
  tarn_test::TempDir tmp;
  const std::string big(300000, 'z');  // more than one read
  tarn_test::write_file(tmp / "big", big);
  tarn_test::write_file(tmp / "empty", "");
  fs::create_directories(tmp / "folder");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    int error;
  };
  const Case cases[] = {
      {"big", big, 0},
      {"empty", std::string(), 0},
      {"folder", std::nullopt, EISDIR},
      {"missing", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file(tmp / c.name);
    ASSERT_EQ(r.ok(), c.content.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.content);
    } else {
      // read_file reports only the system's errno text, with no path around it.
      EXPECT_EQ(r.error().message(), Error::from_errno(c.error).message());
    }
  }
}

TEST(WriteFile, WritesInPlaceWithItsMode) {
  tarn_test::TempDir tmp;
  const fs::path target = tmp / "model.gguf.json";
  tarn_test::write_file(target, "a longer old content");
  ASSERT_TRUE(write_file(target, "new").ok());
  EXPECT_EQ(tarn_test::read_file(target), "new");
  auto r = write_file(tmp / "no/such/folder/x", "x");
  ASSERT_FALSE(r.ok());
  // Unlike write_atomic, write_file creates no folders, so a missing folder fails with ENOENT.
  EXPECT_EQ(r.error().message(), Error::from_errno(ENOENT).message());
}

// A moved-from holder owns nothing, so only the holder that has the folder last removes it.
TEST(TempFolder, GoesWithItsContentWhenDroppedOrReplaced) {
  tarn_test::TempDir parent;
  auto first = TempFolder::create_in(parent.path(), ".native-");
  auto second = TempFolder::create_in(parent.path(), ".native-");
  ASSERT_TRUE(first.ok() && second.ok());
  const fs::path a = first->path(), b = second->path();
  // The same prefix still gives two distinct folders in parent.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), parent.path());
  EXPECT_TRUE(a.filename().string().starts_with(".native-"));
  tarn_test::write_file(a / "frames" / "native.avi", "x");
  {
    TempFolder held = std::move(*first);
    // Moving leaves the source with an empty path.
    EXPECT_TRUE(first->path().empty());
    EXPECT_TRUE(fs::exists(a / "frames" / "native.avi"));
    // Move-assigning removes the folder held before, contents and all.
    held = std::move(*second);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(held.path(), b);
    EXPECT_TRUE(fs::is_directory(b));
  }
  // Leaving the scope removes the folder held last.
  EXPECT_FALSE(fs::exists(b));
  auto missing = TempFolder::create_in(parent / "none", ".native-");
  ASSERT_FALSE(missing.ok());
  // A missing parent fails with the bare ENOENT text.
  EXPECT_EQ(missing.error().message(), Error::from_errno(ENOENT).message());
}

}  // namespace
TEST(WriteFd, WritesEverythingThroughShortWritesAndNamesTheSystemsError) {
  // More than a pipe holds, so the writer sees short writes while the reader drains it.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string bytes(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    // Reads until end of file, which arrives only after the write end is closed.
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  Fd out(ends[1]);
  EXPECT_TRUE(write_fd(out.fd, bytes).ok());
  // close reports its own result and leaves the holder empty.
  EXPECT_TRUE(out.close().ok());
  EXPECT_FALSE(out);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(got.size(), bytes.size());

  // Every write to /dev/full fails with ENOSPC.
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto r = write_fd(full.fd, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Error::from_errno(ENOSPC).message());
}

}  // namespace tarn_core::fsutil
