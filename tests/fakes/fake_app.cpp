// A small program on tarn-core, for tests that need a real second process:
//   tarn-fake-app spawn-tree TREE-PROGRAM ARGS...   starts the tree as a job child, prints its pid, sleeps
//   tarn-fake-app start-once RUNTIME-DIR ID LIMIT-MS OPEN-AFTER-MS
//       runs the start-once check (limit injected) and prints "<answer> <monotonic ns>"; a first copy
//       opens its window after OPEN-AFTER-MS (never when negative), prints "open <ns>", and prints
//       "second <args>" for each hand-over; a later copy with a window hands its arguments over
//   tarn-fake-app relaunch                            starts a fresh copy of itself and exits
//   tarn-fake-app guard-lost LOG-FILE                 logs to LOG-FILE, loses the job's guard, starts a child
//   tarn-fake-app ... --relaunched                    writes relaunched.txt in its working folder
//   tarn-fake-app app HOME CATALOG-FILE ENGINES-FILE RESUME-MS [DOWNLOAD-ID]
//       builds and starts the back end on HOME from the given texts (CPU backend), prints each
//       "downloads" and "runtime" payload as "<topic> <json>", hands DOWNLOAD-ID to the download
//       service when given, and runs until it is killed
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/app.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/instance.h"
#include "tarn_core/logging.h"
#include "tarn_core/process.h"
#include "tarn_core/process/job.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/ui_events.h"

using namespace tarn_core;

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lk(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

std::string fd_target(int fd) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : t.string();
}

int relaunched(const std::vector<std::string>& args) {
  auto after = instance::after_pid(args);
  if (after) instance::wait_for_exit(*after);
  std::ofstream out("relaunched.txt.part");
  out << "after " << (after ? std::to_string(*after) : "none") << "\n";
  bool gone = after && !std::filesystem::exists("/proc/" + std::to_string(*after) + "/status");
  if (after && !gone) {
    std::ifstream st("/proc/" + std::to_string(*after) + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), {});
    auto paren = text.rfind(')');
    gone = paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  }
  out << "predecessor " << (gone ? "ended" : "running") << "\n";
  for (size_t i = 1; i < args.size(); ++i) out << "arg " << args[i] << "\n";
  out << "sid " << getsid(0) << "\n";
  out << "ppid " << getppid() << "\n";
  for (int fd = 0; fd < 3; ++fd) out << "fd" << fd << " " << fd_target(fd) << "\n";
  out.close();
  std::filesystem::rename("relaunched.txt.part", "relaunched.txt");
  return 0;
}

int start_once(const std::vector<std::string>& args) {
  if (args.size() < 6) return 2;
  const std::filesystem::path runtime = args[2];
  const std::string id = args[3];
  instance::StartOnceTimings timings;
  timings.limit = std::chrono::milliseconds(std::stoll(args[4]));
  const long long open_after = std::stoll(args[5]);
  auto answer = instance::wait_for_first(runtime, id, timings);
  const long long at = now_ns();
  switch (answer) {
    case instance::StartOnce::NoWindow:
      say("NoWindow " + std::to_string(at));
      say(std::string(instance::kNoWindowWarning));
      return 0;
    case instance::StartOnce::WindowFound: {
      say("WindowFound " + std::to_string(at));
      auto r = instance::hand_over(runtime, id, args, std::filesystem::current_path().string());
      say(r ? "handed-over" : "hand-over failed: " + r.error().full());
      return 0;
    }
    case instance::StartOnce::First:
      say("First " + std::to_string(at));
      break;
  }
  if (open_after < 0) sleep_forever();
  std::this_thread::sleep_for(std::chrono::milliseconds(open_after));
  auto window = instance::SingleInstance::open(runtime, id, [](std::vector<std::string> a, std::string) {
    std::string line = "second";
    for (auto& s : a) line += " " + s;
    say(line);
  });
  if (!window) {
    say("open failed: " + window.error().full());
    return 1;
  }
  say("open " + std::to_string(now_ns()));
  sleep_forever();
}

int run_app(const std::vector<std::string>& args) {
  if (args.size() < 6) return 2;
  auto paths = Paths::at(args[2]);
  logging::init(paths);
  app::App::Options options;
  auto catalog = fsutil::read_file(args[3]);
  auto engines = fsutil::read_file(args[4]);
  if (!catalog || !engines) return 2;
  options.catalog_text = std::move(*catalog);
  options.engines_text = std::move(*engines);
  options.resume_delay = std::chrono::milliseconds(std::stoll(args[5]));
  options.backend_preset = runtime::Backend::Cpu;
  rt::set_current(rt::Runtime::create());
  // Subscribed before anything is built, so the first payloads are seen too.
  std::thread([rx = ui_events::subscribe()]() mutable {
    for (;;) {
      auto r = rx.recv(rt::CancellationToken::none());
      if (r.kind == ui_events::Received::Kind::Closed) return;
      if (r.kind != ui_events::Received::Kind::Message) continue;
      if (r.event.name == "downloads" || r.event.name == "runtime") say(r.event.name + " " + r.event.payload->dump());
    }
  }).detach();
  auto created = app::App::create(std::move(paths), std::move(options));
  if (!created) {
    say("create failed: " + created.error().full());
    return 1;
  }
  auto the_app = std::move(*created);
  the_app->start();
  if (args.size() >= 7) {
    const runtime::CatalogModel* model = the_app->runtime()->parts().catalog->find(args[6]);
    const bool launched = model && the_app->downloads()->launch_download(runtime::available_model(*model));
    say(launched ? "launched" : "not launched");
  }
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (instance::is_relaunched(args)) return relaunched(args);
  if (args.size() < 2) return 2;
  if (args[1] == "spawn-tree" && args.size() >= 3) {
    process::Command cmd(args[2]);
    cmd.stdin_mode = process::Stdio::Null;
    for (size_t i = 3; i < args.size(); ++i) cmd.arg(args[i]);
    auto child = process::spawn(cmd);
    if (!child) {
      say("spawn failed: " + child.error().full());
      return 1;
    }
    say("spawned " + std::to_string(child->id()));
    sleep_forever();
  }
  if (args[1] == "start-once") return start_once(args);
  if (args[1] == "app") return run_app(args);
  if (args[1] == "guard-lost" && args.size() >= 3) {
    logging::install(args[2], logging::default_filter());
    auto first = process::spawn(process::Command("/bin/true"));
    const auto& job = process::job::JOB.get();
    if (!first || !job) return 1;
    ::kill(job->guard, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto second = process::spawn(process::Command("/bin/true"));
    say(second ? "started" : "spawn failed: " + second.error().full());
    logging::flush();
    return second ? 0 : 1;
  }
  if (args[1] == "relaunch") {
    auto r = instance::relaunch();
    say(r ? "relaunched" : "relaunch failed: " + r.error().full());
    return r ? 0 : 1;
  }
  return 2;
}
