#include "shell/opener.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include "support/test_support.h"

namespace tarn_shell {
namespace {

// PATH holds only a folder of ours for the test's length, so the opener finds our stand-ins and
// nothing of the desktop's.
class ShellOpener : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ASSERT_EQ(::setenv("PATH", bin_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // An xdg-open that writes its argument and a line feed to `opened`, with shell builtins alone.
  void install_xdg_open() {
    const auto program = bin_ / "xdg-open";
    tarn_test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  std::filesystem::path opened() const { return out_ / "opened.txt"; }

  // What the stand-in was handed, once it has written the whole line.
  std::string opened_with() const {
    std::string got;
    EXPECT_TRUE(tarn_test::eventually([&] {
      got = tarn_test::read_file(opened());
      return !got.empty() && got.back() == '\n';
    }));
    return got;
  }

  tarn_test::TempDir bin_, out_;
  std::optional<std::string> saved_path_;
};

TEST_F(ShellOpener, HandsTheTargetToXdgOpenFoundOnPath) {
  install_xdg_open();
  using Call = tarn_core::Result<void> (*)(const std::string&);
  // Without the file manager's interface (no dbus-send on PATH) the item's folder opens.
  const std::tuple<const char*, Call, std::string, std::string> cases[] = {
      {"open_url", open_url, "https://example.invalid/a b?c=1", "https://example.invalid/a b?c=1\n"},
      {"open_path", open_path, "/some/where/clip.avi", "/some/where/clip.avi\n"},
      {"reveal_item_in_dir", reveal_item_in_dir, "/some/where/clip.avi", "/some/where\n"},
  };
  for (const auto& [name, call, target, opened] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(this->opened());
    const auto r = call(target);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(opened_with(), opened);
  }
}

TEST_F(ShellOpener, WithoutXdgOpenEachCallSaysItCouldNotStartIt) {
  const std::string expected = "Could not start xdg-open: " + tarn_core::Error::from_errno(ENOENT).message();
  for (const auto& r : {open_url("https://example.invalid/"), open_path("/tmp"), reveal_item_in_dir("/tmp/x")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), expected);
    EXPECT_EQ(r.error().message(), "Could not start xdg-open");
  }
}

}  // namespace
}  // namespace tarn_shell
