/*
 * Builds the handler that Host calls for paths under /__test/, with the "/__test" prefix already
 * removed, so "/__test/drop" arrives here as "/drop". Each route parses the body as JSON and
 * forwards the request to the Shell as a queued dialog answer, a file drop, a drag state, a close
 * request or an event, or it reads back the recorded command calls. A path this handler does not
 * know yields nullopt, and Host answers that with 404.
 */
#include "shell/hooks/test_hooks.h"

#include <nlohmann/json.hpp>

namespace tarn_shell {

using nlohmann::ordered_json;

TestRoutes test_hook_routes() {
  return [](Shell& app, const std::string& method, const std::string& path,
            const std::string& body) -> std::optional<std::pair<int, std::string>> {
    // An empty body becomes null so a bodiless GET /record passes. A body that does not parse is
    // discarded, and that check comes before routing, so it gets 400 even on an unknown path.
    auto j = body.empty() ? ordered_json(nullptr) : ordered_json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::pair{400, ordered_json("the body is not JSON").dump()};
    if (method == "POST" && path == "/dialog-answer") {
      // The body is the answer itself: a path, a list of paths, or null for "cancelled".
      app.queue_dialog_answer(j.dump());
      return std::pair{200, std::string("null")};
    }
    if (method == "POST" && path == "/drop") {
      std::vector<std::string> paths;
      // A missing or malformed "paths" delivers an empty drop; non-string entries are skipped.
      if (j.is_object() && j.contains("paths") && j["paths"].is_array()) {
        for (const auto& p : j["paths"]) {
          if (p.is_string()) paths.push_back(p.get<std::string>());
        }
      }
      app.deliver_drop(paths);
      return std::pair{200, std::string("null")};
    }
    if (method == "POST" && path == "/drag") {
      // A missing or non-string type becomes "", which the check below refuses.
      const std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
      if (type != "enter" && type != "over" && type != "leave") {
        return std::pair{400, ordered_json("type must be enter, over or leave").dump()};
      }
      app.deliver_drag(type);
      return std::pair{200, std::string("null")};
    }
    if (method == "POST" && path == "/close-request") {
      app.deliver_close_request();
      return std::pair{200, std::string("null")};
    }
    if (method == "GET" && path == "/record") {
      ordered_json out = ordered_json::array();
      for (const auto& c : app.recorded_calls()) {
        // Recorded arguments are stored as text; any that do not parse are reported as null.
        auto args = ordered_json::parse(c.args, nullptr, false);
        out.push_back(ordered_json{{"command", c.command}, {"args", args.is_discarded() ? ordered_json(nullptr) : args}});
      }
      return std::pair{200, out.dump()};
    }
    if (method == "POST" && path == "/emit") {
      if (j.is_object() && j.contains("name") && j["name"].is_string()) {
        // An absent payload is emitted as null.
        app.emit(j["name"].get<std::string>(), j.contains("payload") ? j["payload"] : ordered_json(nullptr));
        return std::pair{200, std::string("null")};
      }
      return std::pair{400, ordered_json("name missing").dump()};
    }
    return std::nullopt;
  };
}

}  // namespace tarn_shell
