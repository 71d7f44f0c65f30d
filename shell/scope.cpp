/*
 * Matches glob patterns against paths and keeps the asset scope, a mutex-guarded list of patterns
 * deciding which files the page may read. reset() and allow() fill the list, with reset()
 * expanding $LOCALDATA and dropping patterns that expand to nothing. resolve() canonicalises the
 * requested file and compares it with each pattern whose folder part is canonicalised too, so
 * links on either side cannot hide where the file really lives.
 */
#include "shell/scope.h"

#include <cstdlib>
#include <system_error>

namespace tarn_shell {

namespace fs = std::filesystem;

bool glob_match(std::string_view p, std::string_view t, bool any_star) {
  // Patterns are short; plain recursion is enough.
  if (p.empty()) return t.empty();
  if (p.substr(0, 2) == "**" || (any_star && p.front() == '*')) {
    // rest drops two characters for "**" and one for "*"; the loop below then tries rest against
    // every suffix of t, the empty one included.
    std::string_view rest = p.substr(p.substr(0, 2) == "**" ? 2 : 1);
    if (!rest.empty() && rest.front() == '/') {
      // "**/x" also matches "x" directly.
      if (glob_match(rest.substr(1), t, any_star)) return true;
    }
    for (size_t i = 0; i <= t.size(); ++i) {
      if (glob_match(rest, t.substr(i), any_star)) return true;
    }
    return false;
  }
  if (p.front() == '*') {
    for (size_t i = 0; i <= t.size(); ++i) {
      if (glob_match(p.substr(1), t.substr(i), any_star)) return true;
      if (i < t.size() && t[i] == '/') break;
    }
    return false;
  }
  if (t.empty() || p.front() != t.front()) return false;
  return glob_match(p.substr(1), t.substr(1), any_star);
}

std::string expand_pattern(const std::string& pattern) {
  static const std::string kLocalData = "$LOCALDATA";
  if (pattern.rfind(kLocalData, 0) != 0) return pattern;
  const char* local = std::getenv("LOCALAPPDATA");
  // Callers drop or refuse the empty result, so such a pattern admits nothing.
  if (!local || !*local) return {};
  return std::string(local) + pattern.substr(kLocalData.size());
}

namespace {

// The folder part of a pattern resolved through links, so it compares with canonical files.
std::string canonical_pattern(const std::string& pattern) {
  auto star = pattern.find('*');
  std::string head = pattern.substr(0, star);
  std::string tail = star == std::string::npos ? "" : pattern.substr(star);
  auto slash = head.rfind('/');
  // A pattern with no "/" before its first "*" is kept as written.
  if (slash == std::string::npos) return pattern;
  std::string dir = head.substr(0, slash);
  std::string rest = head.substr(slash) + tail;
  std::error_code ec;
  fs::path canon = fs::canonical(dir.empty() ? "/" : dir, ec);
  if (ec) return pattern;
  std::string c = canon.string();
  // rest already begins with "/", so a root folder is cleared to avoid "//".
  if (c == "/") c.clear();
  return c + rest;
}

}  // namespace

AssetScope::AssetScope(std::vector<std::string> patterns) { reset(std::move(patterns)); }

void AssetScope::reset(std::vector<std::string> patterns) {
  std::lock_guard lk(m_);
  patterns_.clear();
  for (const std::string& p : patterns) {
    std::string e = expand_pattern(p);
    if (!e.empty()) patterns_.push_back(std::move(e));
  }
}

tarn_core::Result<void> AssetScope::allow(const fs::path& dir, bool recursive) {
  if (!dir.is_absolute()) {
    return tarn_core::Error("the folder " + tarn_core::display_path(dir) + " is not absolute");
  }
  std::string d = dir.lexically_normal().generic_string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::lock_guard lk(m_);
  patterns_.push_back(d + (recursive ? "/**" : "/*"));
  return tarn_core::ok();
}

tarn_core::Result<fs::path> AssetScope::resolve(std::string_view requested) const {
  fs::path p(requested);
  if (!p.is_absolute()) return tarn_core::Error("the path is not absolute");
  for (const auto& part : p) {
    if (part == "..") return tarn_core::Error("the path climbs out of its folder");
  }
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) return tarn_core::Error::from_error_code(ec);
  // Folders and other non-regular files are refused even inside the scope.
  if (!fs::is_regular_file(canon, ec)) return tarn_core::Error("not a file");
  std::vector<std::string> patterns;
  {
    std::lock_guard lk(m_);
    // Copied under the lock so the filesystem work in canonical_pattern runs without holding it.
    patterns = patterns_;
  }
  const std::string c = canon.generic_string();
  for (const std::string& pattern : patterns) {
    if (glob_match(canonical_pattern(pattern), c)) return canon;
  }
  return tarn_core::Error("outside the allowed folders");
}

}  // namespace tarn_shell
