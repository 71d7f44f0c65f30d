// Helpers shared by the back end's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tarn_core/rt/task.h"

namespace tarn_test {

// A fresh folder under the system's temporary folder, removed when the test ends.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tarn-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Puts back the process-wide task runtime it found when it ends, so the next test in the process
// meets what this one met; given a runtime (or none), it sets that one for its life. Held by every
// test that sets the runtime or builds a shell, which sets one when none is set and keeps it.
class RuntimeGuard {
 public:
  RuntimeGuard() : found_(tarn_core::rt::current()) {}
  explicit RuntimeGuard(std::shared_ptr<tarn_core::rt::Runtime> runtime) : RuntimeGuard() {
    tarn_core::rt::set_current(std::move(runtime));
  }
  ~RuntimeGuard() { tarn_core::rt::set_current(found_); }
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;

 private:
  std::shared_ptr<tarn_core::rt::Runtime> found_;
};

// Polls `cond` until it holds; false when it still does not after `limit`. For conditions another
// thread or process reaches on its own: the limit is a failure, not a timing.
template <class F>
bool eventually(F cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// How often `what` occurs in `text`, overlaps included: lines of a log, for one.
inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace tarn_test
