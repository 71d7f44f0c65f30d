#include "commands/registry.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "commands/answer.h"
#include "commands/args.h"
#include "rt/task.h"

namespace tarn_lib::commands {

using tarn_shell::CommandAnswer;

namespace {

constexpr Kind kAtOnce = Kind::AtOnce;
constexpr Kind kTask = Kind::Task;
constexpr Kind kPool = Kind::TaskPool;
constexpr Kind kOwnStep = Kind::TaskOwnPoolStep;
constexpr ErrorText kChain = ErrorText::WholeChain;
constexpr ErrorText kOutermost = ErrorText::Outermost;

constexpr std::array<CommandInfo, 62> kIndex = {{
    // Application and settings
    {"app_info", kAtOnce},
    {"app_quit", kAtOnce},
    {"app_eula", kAtOnce},
    {"app_notices", kAtOnce},
    {"app_quit_check", kAtOnce},
    {"app_erase_everything", kAtOnce, kOutermost},
    {"settings_all", kAtOnce},
    {"settings_set", kAtOnce, kOutermost},
    // Runtime and GPU
    {"runtime_init", kTask},
    {"runtime_status", kTask},
    {"runtime_gpu_load", kTask},
    {"runtime_refresh_models", kOwnStep},
    {"runtime_downloads", kAtOnce},
    {"gpu_snapshot", kTask},
    // Update and usage
    {"update_status", kAtOnce},
    {"update_check", kTask},
    {"update_start", kTask},
    {"update_cancel", kAtOnce},
    {"update_snooze", kAtOnce},
    {"update_set_channel", kTask, kOutermost},
    {"usage_overview", kTask},
    {"usage_set", kAtOnce, kChain},
    {"usage_notice_seen", kAtOnce, kChain},
    // Video
    {"video_submit", kTask},
    {"video_clips", kAtOnce},
    {"video_cancel", kAtOnce},
    {"video_delete", kPool},
    {"video_open", kPool},
    {"video_reveal", kPool},
    {"video_open_folder", kPool},
    {"video_setup", kOwnStep},
    {"video_download", kOwnStep},
    {"video_download_state", kAtOnce},
    {"video_download_pause", kAtOnce},
    {"video_download_resume", kOwnStep},
    {"video_download_cancel", kOwnStep},
    // Chat
    {"chat_setup", kTask},
    {"chat_prepare", kTask},
    {"chat_complete", kTask, kChain},
    {"chat_stop", kAtOnce},
    {"chat_list", kPool},
    {"chat_get", kPool},
    {"chat_save", kPool},
    {"chat_delete", kPool},
    // Pictures
    {"picture_setup", kTask},
    {"picture_make", kTask, kOutermost},
    {"picture_cancel", kAtOnce},
    {"picture_open", kPool},
    {"picture_reveal", kPool},
    // Training
    {"train_state", kOwnStep},
    {"train_runs", kPool},
    {"train_start_look", kPool},
    {"train_stop", kAtOnce},
    {"train_delete", kPool},
    {"train_log", kPool},
    {"train_open_folder", kPool},
    {"train_set_folder", kPool},
    {"train_look_thumbs", kPool},
    {"train_reveal_model", kPool},
    {"train_install_video", kAtOnce, kChain},
    {"train_install_video_cancel", kAtOnce},
    {"train_install_video_clear", kAtOnce},
}};

}  // namespace

std::span<const CommandInfo> command_index() { return kIndex; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : kIndex) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void Registry::add(std::string_view name, Kind kind, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (!info) throw std::logic_error("command not in the index: " + std::string(name));
  if (info->kind != kind) throw std::logic_error("command registered with another kind than the index's: " + std::string(name));
  if (find(name)) throw std::logic_error("command handled twice: " + std::string(name));
  entries_.push_back({info, std::move(handler)});
}

std::vector<std::string_view> Registry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.info->name);
  return out;
}

const CommandInfo* Registry::handled(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->info : nullptr;
}

const Registry::Entry* Registry::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.info->name == name) return &e;
  }
  return nullptr;
}

CommandAnswer Registry::run(tarn_shell::Shell& shell, const std::string& name, const std::string& body,
                            const tarn_core::rt::CancellationToken& token) const {
  const Entry* e = find(name);
  if (!e) return CommandAnswer::error("Command " + name + " not found");
  const Args args(name, body);
  const Call call{shell, name, args, token};
  if (e->info->kind != Kind::TaskPool) return answer(*e->info, e->handler(call));
  // The task keeps its thread while it waits; the task pool grows, so that costs a thread, not a stall.
  std::string failure;
  auto out = tarn_core::rt::run_on_blocking_pool([&] { return e->handler(call); }, &failure);
  if (!out) return CommandAnswer::error(failure);
  return answer(*e->info, std::move(*out));
}

tarn_shell::Dispatcher dispatcher(std::shared_ptr<const Registry> registry, tarn_core::rt::CancellationToken tasks) {
  tarn_shell::Dispatcher d;
  d.kind = [registry](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    const CommandInfo* info = registry->handled(name);
    if (!info) return std::nullopt;
    return info->kind == Kind::AtOnce ? tarn_shell::CommandKind::AtOnce : tarn_shell::CommandKind::Task;
  };
  d.run = [registry](tarn_shell::Shell& shell, const std::string& name, const std::string& body,
                     const tarn_core::rt::CancellationToken& token) { return registry->run(shell, name, body, token); };
  d.tasks = std::move(tasks);
  return d;
}

}  // namespace tarn_lib::commands
