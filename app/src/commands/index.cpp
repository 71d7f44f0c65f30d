/*
 * Holds the fixed table of every command the page may call, with each one's Kind and ErrorText,
 * and looks commands up in it by name. A row with two fields takes its ErrorText from the
 * two-argument constructor: WholeChain for TaskPool and Outermost otherwise. A third field
 * overrides that default.
 */
#include "commands/index.h"

#include <array>

namespace tarn_lib::commands {

namespace {

// Short aliases keep each row of the table on one line.
constexpr Kind kAtOnce = Kind::AtOnce;
constexpr Kind kTask = Kind::Task;
constexpr Kind kPool = Kind::TaskPool;
constexpr Kind kOwnStep = Kind::TaskOwnPoolStep;
constexpr ErrorText kChain = ErrorText::WholeChain;
constexpr ErrorText kOutermost = ErrorText::Outermost;

// The count must match the rows exactly: too many rows fail to compile, and so do too few, since
// CommandInfo has no default constructor to fill the rest.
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

// The span views the static table, so it stays valid for the program's life.
std::span<const CommandInfo> command_index() { return kIndex; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : kIndex) {
    // A linear scan over the 62 rows that returns the first whole-name match, so a prefix or a
    // different case finds nothing and answers null.
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace tarn_lib::commands
