#include "tarn_core/busy.h"

#include <algorithm>
#include <mutex>

#include "tarn_core/logging.h"

namespace tarn_core {

namespace {
// The updater reads the registry, so its warnings carry the updater's module path.
constexpr const char* kLogTarget = "tarn_core::update::updater";
}  // namespace

void BusyRegistry::register_check(std::string name, std::shared_ptr<BusyCheck> check) {
  std::unique_lock lk(m_);
  checks_.emplace_back(std::move(name), std::move(check));
}

template <class F>
void BusyRegistry::walk(F take) {
  std::vector<std::pair<std::string, std::shared_ptr<BusyCheck>>> checks;
  {
    // A slow check must not hold up registration or another reader.
    std::shared_lock lk(m_);
    checks = checks_;
  }
  for (const auto& [name, check] : checks) {
    if (!check) continue;
    auto answer = check->busy();
    if (!answer.ok()) {
      TARN_WARN(kLogTarget, "Could not ask {} whether it is busy", name);
      continue;
    }
    if (answer.value() && !take(*answer.value())) return;
  }
}

std::vector<std::string> BusyRegistry::busy_reasons() {
  std::vector<std::string> reasons;
  walk([&](const std::string& reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    return true;
  });
  return reasons;
}

std::optional<std::string> BusyRegistry::first_busy_reason() {
  std::optional<std::string> first;
  walk([&](const std::string& reason) {
    first = reason;
    return false;
  });
  return first;
}

}  // namespace tarn_core
