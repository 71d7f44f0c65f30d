/*
 * Builds the shell context for the main window: the app identity, fixed window geometry, the asset
 * folders the page may read, the commands the page is granted, the opener's allowed paths and URL
 * schemes, the content security policy, the embedded page assets, and a single-colour window icon.
 * granted_commands expands each facility's short command names into full "plugin:facility|command"
 * strings. The whole list goes into one capability that applies to the window labelled "main".
 */
#include "context.h"

#include <string>
#include <vector>

namespace tarn_lib {

namespace {

void add(std::vector<std::string>& out, const char* facility, std::initializer_list<const char*> commands) {
  // For example, facility "opener" with command "open_path" gives "plugin:opener|open_path".
  for (const char* c : commands) out.push_back(std::string("plugin:") + facility + "|" + c);
}

std::vector<std::string> granted_commands() {
  std::vector<std::string> c;
  // Reserve only sizes the buffer for the expected count; adding more commands still works and
  // merely reallocates.
  c.reserve(110);
  add(c, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "shell_version"});
  add(c, "dialog", {"message", "open", "save"});
  add(c, "event", {"emit", "emit_to", "listen", "unlisten"});
  add(c, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add(c, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"});
  add(c, "opener", {"open_path", "open_url", "reveal_item_in_dir"});
  add(c, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"});
  add(c, "resources", {"close"});
  add(c, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"});
  add(c, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add(c, "window", {"activity_name", "available_monitors", "center", "close", "current_monitor", "cursor_position",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
                    "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                    "scale_factor", "scene_identifier", "set_focus", "set_min_size", "set_resizable", "set_size",
                    "show", "start_dragging", "theme", "title", "toggle_maximize", "unmaximize"});
  return c;
}

}  // namespace

tarn_shell::Context generate_context(const std::filesystem::path& home) {
  tarn_shell::Context ctx;
  ctx.identity = {"Tarn", "0.5.52", "Tarn: private and secure AI on your GPU", "Tarn", "tarn", kAppIdentifier};

  tarn_shell::WindowConfig& w = ctx.window;
  w.label = "main";
  w.start_page = "index.html";
  w.title = "Tarn - Private and secure AI on your GPU";
  w.width = 1200;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.resizable = false;
  // The window starts hidden and frameless; it becomes visible only when something later calls
  // show.
  w.visible = false;
  w.decorations = false;
  w.center = true;
  w.drag_drop = true;

  ctx.asset_scope = {"$LOCALDATA/Tarn-rs/videos/**", "$LOCALDATA/Tarn-rs/pictures/**"};
  // The capability names only the window "main", which matches the label set above.
  ctx.capability = {"main-capability", {"main"}, granted_commands(), true};
  // Any path would let a page that was tricked into it open any program's file; the home is all
  // the page ever shows.
  const std::string h = home.lexically_normal().generic_string();
  ctx.opener.paths = {(h.size() > 1 && h.back() == '/' ? h.substr(0, h.size() - 1) : h) + "/**"};
  // The opener may open mail, phone and web links to any target, but files only under the home
  // folder.
  ctx.opener.urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  ctx.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self' data: blob:; "
      "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  // The context keeps a pointer to the shell's page assets, so those must outlive it.
  ctx.assets = &tarn_shell::page_assets();
  // The window icon: the brand's teal, 32 x 32 RGBA.
  ctx.icon_rgba.resize(32 * 32 * 4);
  // Each step of 4 fills one pixel's red, green, blue and alpha bytes with the same colour, fully
  // opaque.
  for (size_t i = 0; i < ctx.icon_rgba.size(); i += 4) {
    ctx.icon_rgba[i] = 0x1d;
    ctx.icon_rgba[i + 1] = 0x6b;
    ctx.icon_rgba[i + 2] = 0x5f;
    ctx.icon_rgba[i + 3] = 0xff;
  }
  return ctx;
}

}  // namespace tarn_lib
