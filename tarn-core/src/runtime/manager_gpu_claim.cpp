// The runtime manager's GPU claim: the card's lock, the hand-over hook and the load figure.
#include "tarn_core/runtime/manager_gpu_claim.h"

#include <algorithm>
#include <exception>

#include "tarn_core/logging.h"

namespace tarn_core::runtime {

namespace {

// The claim is the manager's: its warnings carry the manager's target.
constexpr const char* kTarget = "tarn_core::runtime::manager";
constexpr double kLeastLoadWhileRendering = 0.2;

}  // namespace

std::optional<GpuGuard> GpuClaim::claim(const rt::CancellationToken& token) {
  if (!lock_->lock(token)) return std::nullopt;
  GpuGuard guard(lock_);
  std::shared_ptr<const GpuYield> hook;
  {
    std::lock_guard lk(yield_mutex_);
    hook = yield_;
  }
  // Awaited with the card held and without watching the token: the job notices a cancel itself.
  if (hook && *hook) {
    try {
      (*hook)();
    } catch (const std::exception& e) {
      TARN_WARN(kTarget, "Chat's engine did not leave the card: {}", e.what());
    } catch (...) {
      TARN_WARN(kTarget, "Chat's engine did not leave the card");
    }
  }
  return guard;
}

void GpuClaim::set_yield(GpuYield hook) {
  auto fresh = std::make_shared<const GpuYield>(std::move(hook));
  {
    std::lock_guard lk(yield_mutex_);
    yield_.swap(fresh);
  }
  // The earlier hook, if any, is released here, outside the slot's mutex.
}

bool GpuClaim::free_now() {
  if (!lock_->try_lock_shared()) return false;
  lock_->unlock_shared();
  return true;
}

double GpuClaim::load(const std::function<std::optional<double>()>& read_highest) const {
  // Chat and look runs use the card too, but only the renders spin the mark.
  if (!video_busy()) return 0.0;
  const std::optional<double> highest = read_highest ? read_highest() : std::nullopt;
  const double x = highest ? *highest / 100.0 : 1.0;
  return std::max(std::clamp(x, 0.0, 1.0), kLeastLoadWhileRendering);
}

}  // namespace tarn_core::runtime
