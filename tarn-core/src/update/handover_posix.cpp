/*
 * Reports no registry install folder on POSIX builds: the lookup always answers none.
 */
#include "tarn_core/update/handover.h"

namespace tarn_core::update::handover {

std::optional<std::filesystem::path> registry_install_folder() { return std::nullopt; }

}  // namespace tarn_core::update::handover
