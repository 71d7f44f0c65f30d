// Helpers shared by the back end's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarn_test {

// A fresh folder under the system's temporary folder, removed when the test ends.
class TempDir {
 public:
  // Two random numbers go into the name, so tests running at once in separate processes are
  // unlikely to get the same folder.
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tarn-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor; whatever could not be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, so copying is refused.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A missing or unreadable file reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  // The parent folders are made first, so a test can write a deep path in a fresh TempDir; an
  // existing file is overwritten.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace tarn_test
