/*
 * Decides whether the page may call one of the shell's own plugin commands. The command and the
 * calling window must both be listed in the context's capability, and a local-only capability also
 * needs a local page. The opener's calls must also name a URL or path that the opener scope
 * admits.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/scope.h"

namespace tarn_shell {

namespace {

bool path_in_scope(const std::vector<std::string>& patterns, const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  for (const auto& part : p) {
    // Checked before normalising, so "/a/../b" is refused rather than turned into "/b".
    if (part == "..") return false;
  }
  const std::string norm = p.lexically_normal().generic_string();
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pat) {
    const std::string e = expand_pattern(pat);
    // A pattern whose $LOCALDATA cannot be expanded comes back empty and admits nothing; a bare
    // "**" admits every absolute path.
    return !e.empty() && (e == "**" || glob_match(e, norm));
  });
}

}  // namespace

std::optional<std::string> check_command(const Context& context, std::string_view command,
                                         std::string_view window_label, bool local_page,
                                         const nlohmann::ordered_json& args) {
  if (command.rfind("plugin:", 0) != 0) return std::nullopt;
  const std::string refused = "Command " + std::string(command) + " not allowed by ACL";
  const Capability& cap = context.capability;
  if (std::find(cap.commands.begin(), cap.commands.end(), command) == cap.commands.end()) return refused;
  if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) return refused;
  if (cap.local_only && !local_page) return refused;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (command == "plugin:opener|open_url") {
    auto url = text_arg("url");
    const auto& pats = context.opener.urls;
    if (!url || std::none_of(pats.begin(), pats.end(), [&](const std::string& p) { return glob_match(p, *url, true); })) {
      return refused;
    }
  } else if (command == "plugin:opener|open_path" || command == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg("path");
    if (!path || !path_in_scope(context.opener.paths, *path)) return refused;
  }
  return std::nullopt;
}

}  // namespace tarn_shell
