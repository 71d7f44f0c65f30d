// The application and settings commands: the build, the licence and notices pages, quitting,
// erasing the user's data, and reading and changing settings.
#pragma once

#include <string_view>

namespace tarn_lib::commands {

class Handlers;

void register_app_commands(Handlers& handlers);

// The embedded documents, whole HTML pages.
std::string_view licence_page();
std::string_view notices_page();

}  // namespace tarn_lib::commands
