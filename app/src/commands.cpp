/*
 * Builds the command registry by giving each area's register function a services struct filled
 * from the App's accessors. It then binds that registry and the App's shutdown token into the
 * shell's dispatcher. An area sees only the services in its own struct, so a command that needs
 * another service must have it added to that struct here.
 */
#include "commands.h"

#include "commands/app.h"
#include "commands/chat.h"
#include "commands/chat_pictures.h"
#include "commands/chat_store.h"
#include "commands/downloads.h"
#include "commands/runtime.h"
#include "commands/train.h"
#include "commands/update.h"
#include "commands/usage.h"
#include "commands/video.h"
#include "tarn_core/app.h"

namespace tarn_lib::commands {

std::shared_ptr<const Registry> registry(const std::shared_ptr<tarn_core::app::App>& app) {
  // Filled while mutable, then returned as a pointer to const, so holders of the result cannot add
  // commands through it.
  auto r = std::make_shared<Registry>();
  register_app_commands(*r, AppServices{app->paths(), app->settings(), app->busy(), app->usage()});
  register_runtime_commands(*r, RuntimeServices{app->runtime()});
  register_download_commands(*r, DownloadServices{app->runtime(), app->downloads()});
  register_video_commands(*r, VideoServices{app->studio(), app->runtime(), app->downloads(), app->usage()});
  register_usage_commands(*r, UsageServices{app->usage(), app->settings()});
  register_update_commands(*r, UpdateServices{app->updater()});
  register_train_commands(*r, TrainServices{app->trainer()});
  register_chat_commands(*r, ChatServices{app->chat()});
  register_chat_store_commands(*r, ChatStoreServices{app->chat()});
  register_picture_commands(*r, PictureServices{app->paths(), app->pictures(), app->runtime(), app->downloads()});
  return r;
}

tarn_shell::Dispatcher dispatcher(const std::shared_ptr<tarn_core::app::App>& app) {
  // Each call builds a new registry and runs every area's registrations again.
  return dispatcher(registry(app), app->shutdown_token());
}

}  // namespace tarn_lib::commands
