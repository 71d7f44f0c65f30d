#include <cstdio>

#include "build_info.h"
#include "logging.h"
#include "paths.h"
#include "settings.h"

int main() {
  auto paths = tarn_core::Paths::resolve();
  if (!paths) {
    std::fprintf(stderr, "Tarn cannot create its home folder: %s\n", paths.error().full().c_str());
    return 101;
  }
  tarn_core::logging::init(*paths);
  const std::string label = tarn_core::build_info::BuildInfo::current().label();
  const std::string home = tarn_core::display_path(paths->root());
  TARN_INFO("tarn_lib", "Tarn {} starting in {}", label, home);
  std::printf("Tarn %s starting in %s\n", label.c_str(), home.c_str());

  auto settings = tarn_core::settings::Settings::load(paths->settings_file());
  if (!settings) {
    std::fprintf(stderr, "Tarn could not start: %s\n", settings.error().full().c_str());
    tarn_core::logging::flush();
    return 101;
  }
  tarn_core::logging::flush();
  return 0;
}
