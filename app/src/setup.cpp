#include "setup.h"

#include <nlohmann/json.hpp>

#include "shell/scope.h"
#include "tarn_core/app.h"
#include "tarn_core/instance.h"
#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/update/updater.h"
#include "ui_event_bridge.h"

namespace tarn_lib {

namespace {

constexpr const char* kTarget = "tarn_lib";
constexpr const char* kMainLabel = "main";

// 8000 ms reads "8", 1500 ms "1.5".
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0); }

}  // namespace

std::atomic<bool> UI_PAGE_LOADED{false};

tarn_core::Result<void> setup(tarn_shell::Shell& shell, const std::shared_ptr<tarn_core::app::App>& app,
                              bool relaunched, const WatchdogTimings& timings) {
  const auto& runtime = shell.runtime();
  const std::weak_ptr<tarn_shell::Shell> weak_shell = shell.weak_from_this();

  // The bus reaches the page through the shell's event stream.
  runtime->spawn([weak_shell](const tarn_core::rt::CancellationToken& token) {
    ui_event_bridge(
        [weak_shell](std::string_view event, const nlohmann::ordered_json& payload) -> tarn_core::Result<void> {
          auto s = weak_shell.lock();
          if (!s) return tarn_core::Error("the window is gone");
          s->emit(std::string(event), payload);
          return tarn_core::ok();
        },
        token);
  });

  // The page plays clips and shows pictures straight from their folders.
  for (const auto& dir : {app->paths().videos_dir(), app->paths().pictures_dir()}) {
    if (auto r = shell.asset_scope().allow(dir, true); !r) {
      TARN_WARN(kTarget, "Could not allow {} to the window: {}", tarn_core::display_path(dir), r.error().full());
    }
  }

  // Once an installer runs, the updater quits through the loop, so the shutdown is the orderly one.
  app->updater()->set_quit([weak_shell] {
    if (auto s = weak_shell.lock()) s->exit(0);
  });

  // The page normally shows the window itself; this shows it when the page does not.
  if (shell.window(kMainLabel)) {
    runtime->spawn([weak_shell, limit = timings.window_show](const tarn_core::rt::CancellationToken& token) {
      window_watchdog(weak_shell, limit, token);
    });
  }

  // A quit that has begun ends the page watchdog: a copy on its way out never hands over.
  PageWatchdogActions actions;
  actions.exit = [weak_shell] {
    if (auto s = weak_shell.lock()) s->exit(0);
  };
  // Headless, the fresh copy prints its address where this one printed its own.
  actions.relaunch = [headless = shell.mode() == tarn_shell::ShellMode::Headless] {
    return tarn_core::instance::relaunch(headless);
  };
  actions.failed_box = [weak_shell] {
    auto s = weak_shell.lock();
    window_failed_box(s.get());
  };
  runtime->spawn(app->shutdown_token(), [relaunched, limit = timings.page_load, actions](
                                            const tarn_core::rt::CancellationToken& token) {
    page_watchdog(relaunched, limit, actions, token);
  });

  // The services' background work.
  runtime->spawn([app] { app->start(); });
  return tarn_core::ok();
}

void on_page_load(const std::string& label, tarn_shell::PageLoad event, std::atomic<bool>& loaded) {
  if (label == kMainLabel && event == tarn_shell::PageLoad::Finished) loaded.store(true);
}

void on_second_instance(tarn_shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
  tarn_shell::Window* window = shell.window(kMainLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

bool wait_limit(std::chrono::milliseconds limit, const tarn_core::rt::CancellationToken& token) {
  return tarn_core::rt::sleep_for(limit, token);
}

void window_watchdog(const std::weak_ptr<tarn_shell::Shell>& shell, std::chrono::milliseconds limit,
                     const tarn_core::rt::CancellationToken& token, const WatchdogWait& wait) {
  if (!wait(limit, token)) return;
  auto s = shell.lock();
  if (!s) return;
  tarn_shell::Window* window = s->window(kMainLabel);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || *visible) return;
  TARN_WARN(kTarget, "The UI did not show the window within {}s; showing it", seconds_text(limit));
  (void)window->show();
  (void)window->set_focus();
}

void window_failed_box(tarn_shell::Shell* shell) {
  tarn_core::instance::fatal_message(kWindowFailedCaption, kWindowFailedText);
  // A copy relaunched from window mode writes its standard error nowhere: started from the desktop,
  // the person sees only the box.
  if (shell && shell->mode() == tarn_shell::ShellMode::Window) {
    (void)shell->message_box(kWindowFailedCaption, kWindowFailedText);
  }
}

void page_watchdog(bool relaunched, std::chrono::milliseconds limit, const PageWatchdogActions& actions,
                   const tarn_core::rt::CancellationToken& token, const std::atomic<bool>& loaded) {
  if (!actions.wait(limit, token)) return;
  if (loaded.load()) return;
  if (!relaunched) {
    TARN_ERROR(kTarget, "The window did not load its page within {}s; a fresh Tarn takes over", seconds_text(limit));
    if (actions.relaunch) {
      if (auto r = actions.relaunch(); !r) TARN_ERROR(kTarget, "Could not start a fresh Tarn: {}", r.error().full());
    }
  } else {
    TARN_ERROR(kTarget, "The window did not load its page again; Tarn ends");
    if (actions.failed_box) {
      // The box blocks until dismissed, so it waits on the blocking pool, not on a task thread.
      (void)tarn_core::rt::run_on_blocking_pool([&box = actions.failed_box] {
        box();
        return true;
      });
    }
  }
  if (actions.exit) actions.exit();
}

}  // namespace tarn_lib
