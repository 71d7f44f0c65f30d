#include <cstdio>

#include "build_info.h"
#include "paths.h"

int main() {
  auto paths = tarn_core::Paths::resolve();
  if (!paths) {
    std::fprintf(stderr, "Tarn cannot create its home folder: %s\n", paths.error().full().c_str());
    return 101;
  }
  std::printf("Tarn %s starting in %s\n", tarn_core::build_info::BuildInfo::current().label().c_str(),
              tarn_core::display_path(paths->root()).c_str());
  return 0;
}
