#include "instance.h"

#include <algorithm>

namespace tarn_core::instance {

std::optional<uint32_t> after_pid(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--after");
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  std::string_view text = *std::next(it);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_relaunched(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--relaunched") != args.end();
}

}  // namespace tarn_core::instance
