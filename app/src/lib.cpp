#include "lib.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "context.h"
#include "tarn_core/app.h"
#include "tarn_core/build_info.h"
#include "tarn_core/instance.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/update/handover.h"
#include "tarn_core/update/install.h"

namespace tarn_lib {

namespace {

constexpr const char* kTarget = "tarn_lib";
constexpr size_t kContextStack = 8 * 1024 * 1024;

// A start that cannot go on: the message and its chain on stderr, whatever the log kept, status 101.
[[noreturn]] void fail(const std::string& message, const std::string& chain) {
  std::fprintf(stderr, "%s: %s\n", message.c_str(), chain.c_str());
  std::fflush(stderr);
  tarn_core::logging::flush();
  ::_exit(101);
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t end = raw.find('\0', at);
    args.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

struct ContextJob {
  std::filesystem::path home;
  std::optional<tarn_shell::Context> context;
  std::string failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = generate_context(job->home);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The start-up builds the context on a thread of its own with an 8 MiB stack and has its own text
// for when that thread cannot start; the context itself lives on the heap.
tarn_shell::Context context_on_big_stack(const std::filesystem::path& home) {
  ContextJob job{home, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fail("the generated context failed during its creation", job.failure);
  return std::move(*job.context);
}

}  // namespace

void run(const RunOptions& options) {
  // A write to a dead child's pipe must fail with EPIPE, not end Tarn.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args = command_line();

  // A predecessor (the copy that relaunched this one, or an installer) ends first.
  if (auto pid = tarn_core::instance::after_pid(args)) tarn_core::instance::wait_for_exit(*pid);

  auto resolved = tarn_core::Paths::resolve();
  if (!resolved) fail("Tarn cannot create its home folder", resolved.error().full());
  tarn_core::Paths paths = std::move(*resolved);

  tarn_core::logging::init(paths);

  // A forwarding copy an installer left behind starts the installed build and ends here.
  if (tarn_core::update::handover::hand_over(args)) return;

  TARN_INFO(kTarget, "Tarn {} starting in {}", tarn_core::build_info::BuildInfo::current().label(),
            tarn_core::display_path(paths.root()));

  tarn_shell::Context context = context_on_big_stack(paths.root());

  // A copy whose first copy never opened its window gives up; one that found it goes on until
  // the shell's single-instance facility hands it over.
  if (tarn_core::instance::wait_for_first(paths.runtime_dir(), context.identity.identifier) ==
      tarn_core::instance::StartOnce::NoWindow) {
    TARN_WARN(kTarget, "{}", tarn_core::instance::kNoWindowWarning);
    return;
  }

  const bool relaunched = tarn_core::instance::is_relaunched(args);

  const std::filesystem::path runtime_dir = paths.runtime_dir();
  tarn_core::app::App::Options app_options;
  app_options.usage = options.usage;
  app_options.catalog_text = options.catalog_text;
  app_options.engines_text = options.engines_text;
  app_options.update = options.update;
  app_options.trainer = options.trainer;
  app_options.inventory = options.inventory;
  // This build runs the computer's own engines and uv: it downloads no engine package.
  app_options.system_programs = tarn_core::runtime::system_programs();
  auto created = tarn_core::app::App::create(std::move(paths), std::move(app_options));
  if (!created) fail("Tarn could not start", created.error().full());
  std::shared_ptr<tarn_core::app::App> app = std::move(*created);

  // An installed copy removes the forwarders an installer left for older builds, without waiting.
  if (tarn_core::update::install::installed_exe()) {
    if (auto r = tarn_core::update::handover::spawn_cleanup(tarn_core::update::handover::forwarder_folders(),
                                                            tarn_core::update::handover::was_handed_over(args));
        !r) {
      fail(r.error().message(), r.error().full());
    }
  }

  tarn_shell::Builder builder;
  builder
      .single_instance([](tarn_shell::Shell& shell, std::vector<std::string> other_args, std::string cwd) {
        // This arrives on the socket's thread; the window calls go to the loop from a task.
        std::weak_ptr<tarn_shell::Shell> weak = shell.weak_from_this();
        shell.runtime()->spawn([weak, other_args = std::move(other_args), cwd = std::move(cwd)] {
          if (auto s = weak.lock()) on_second_instance(*s, other_args, cwd);
        });
      })
      .dialogs()
      .opener()
      .setup([app, relaunched, timings = options.watchdogs](tarn_shell::Shell& shell) {
        return setup(shell, app, relaunched, timings);
      })
      .dispatcher(commands::dispatcher(app))
      .on_page_load([hook = options.page_load](tarn_shell::Shell&, const std::string& label,
                                               tarn_shell::PageLoad event) {
        if (hook) {
          hook(label, event);
        } else {
          on_page_load(label, event);
        }
      })
      .runtime_dir(runtime_dir)
      .arguments(args);
  if (options.test_routes) builder.test_routes(options.test_routes);

  // A later copy is handed over to the first one here and ends.
  auto shell = builder.build(std::move(context));
  if (!shell) fail("error while building Tarn", shell.error().full());

  // The loop's exit: the orderly shutdown, on the loop thread, before the process ends.
  const int code = (*shell)->run([app](tarn_shell::Shell&, tarn_shell::RunEvent event) {
    if (event == tarn_shell::RunEvent::Exit) app->shutdown();
  });
  tarn_core::logging::flush();
  // Tasks may still run on detached threads; static destructors must not run under them.
  ::_exit(code);
}

}  // namespace tarn_lib
