#include "logging.h"

// Placeholder until the log file exists: everything is filtered out.
namespace tarn_core::logging {

std::atomic<int> g_max_level{0};

bool enabled_for(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}
void init(const std::filesystem::path&) {}
void flush() {}

}  // namespace tarn_core::logging
