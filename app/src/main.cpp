#include <cstdlib>

#include "lib.h"
#ifdef TARN_WITH_TEST_HOOKS
#include <chrono>
#include <string>

#include "release_test_key.h"
#include "shell/hooks/test_hooks.h"
#include "update/source.h"
#endif

int main() {
#ifdef TARN_WITH_TEST_HOOKS
  // Only the test-hooks build takes shorter watchdogs; the plain build never reads these.
  tarn_lib::RunOptions options;
  options.test_routes = tarn_shell::test_hook_routes();
  auto millis = [](const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::chrono::milliseconds(std::stoll(v)) : fallback;
  };
  options.watchdogs.window_show = millis("TARN_TEST_WINDOW_WATCHDOG_MS", options.watchdogs.window_show);
  options.watchdogs.page_load = millis("TARN_TEST_PAGE_WATCHDOG_MS", options.watchdogs.page_load);
  // Only this build trusts the test feeds' key, and only it takes a shorter update schedule.
  options.update.release_keys = std::string(tarn_core::update::source::builtin_release_keys()) +
                                std::string(tarn_test_keys::kReleaseTestKeyLine);
  options.update.first_check = millis("TARN_TEST_UPDATE_FIRST_MS", std::chrono::milliseconds(90000));
  options.update.check_every = millis("TARN_TEST_UPDATE_EVERY_MS", std::chrono::milliseconds(60000));
  tarn_lib::run(options);
#else
  tarn_lib::run();
#endif
  return 0;
}
