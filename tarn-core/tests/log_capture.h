// Points the process log at a file of the test's own while it lives.
#pragma once

#include <string>

#include "support/test_support.h"
#include "tarn_core/logging.h"

namespace tarn_test {

class LogCapture {
 public:
  explicit LogCapture(tarn_core::logging::Filter filter = tarn_core::logging::default_filter()) {
    tarn_core::logging::install(file(), std::move(filter));
  }
  ~LogCapture() { tarn_core::logging::install({}, tarn_core::logging::Filter{tarn_core::logging::Level::Off, {}}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::filesystem::path file() const { return dir_ / "tarn.log"; }
  std::string text() const { return read_file(file()); }

 private:
  TempDir dir_;
};

}  // namespace tarn_test
