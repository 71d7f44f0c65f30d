/*
 * Reads the two markers that relaunch passes a fresh copy from its argument list.
 */
#include "tarn_core/instance.h"

#include <algorithm>

#include "tarn_core/text.h"

namespace tarn_core::instance {

std::optional<uint32_t> after_pid(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--after");
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  // A trailing "--after" with nothing after it gives nullopt, and only the argument right after it
  // is parsed.
  return text::parse_decimal<uint32_t>(*std::next(it), text::Plus::Allowed);
}

bool is_relaunched(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--relaunched") != args.end();
}

}  // namespace tarn_core::instance
