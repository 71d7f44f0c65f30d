// Window mode: one GTK window with a WebKitGTK view on the loopback host. Every GTK call runs on
// the loop thread; calls from elsewhere are posted there and waited for. Built as the window
// module: it links GTK and WebKitGTK, and nothing of Tarn's beyond header-only types.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/file_filter.h"
#include "shell/window.h"

namespace tarn_shell {

using nlohmann::ordered_json;

namespace {

// A window call answers at once unless the loop is ending; a dialog waits for the person.
constexpr std::chrono::milliseconds kWindowCallLimit = std::chrono::seconds(10);
// A dialog stays open as long as the person wants, so the wait is made effectively unbounded.
constexpr std::chrono::milliseconds kDialogLimit = std::chrono::hours(24);

// Runs the GTK loop on whichever thread calls run() and keeps every widget call on it. Calls from
// other threads go through on_loop, which posts a job with g_idle_add and waits on its future.
// Signal handlers run on the loop thread and forward to WindowEvents.
class GtkBackend : public WindowBackend {
 public:
  // The icon bytes are kept as a member because the window's pixbuf borrows them rather than
  // copying them.
  GtkBackend(const Context& ctx, std::string url, WindowEvents events)
      : config_(ctx.window), url_(std::move(url)), events_(std::move(events)), icon_(ctx.icon_rgba) {}

  // loop_thread_ is recorded first, so calls made from ready() or from signal handlers run
  // directly instead of waiting on themselves. If GTK cannot open the display, running_ stays
  // false and every later call from another thread answers "the window is not open".
  void run(const std::function<void()>& ready) override {
    loop_thread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      if (events_.failed) events_.failed("GTK could not open the display");
      return;
    }
    create_window();
    running_ = true;
    ready();
    // A quit() made during ready() sets quit_requested_, so gtk_main is never entered.
    if (!quit_requested_) gtk_main();
    // Cleared before the window is destroyed, so calls arriving from now on are refused at once.
    // Jobs already queued still run in the drain loop below, where window_ is null and they answer
    // "the window is closed".
    running_ = false;
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void quit() override {
    // The flag is set before posting, so a quit that comes before gtk_main starts is still
    // honoured by run().
    quit_requested_ = true;
    g_idle_add(
        [](gpointer) -> gboolean {
          // The idle can run in run()'s drain loop after gtk_main has returned or was skipped.
          // gtk_main_quit outside a main loop is avoided.
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  tarn_core::Result<ordered_json> window_call(const std::string& command, const ordered_json& args) override {
    // The lambda copies the command and arguments because the job may still run after this caller
    // stopped waiting.
    return on_loop<tarn_core::Result<ordered_json>>([this, command, args] { return window_call_here(command, args); },
                                                    kWindowCallLimit);
  }

  tarn_core::Result<ordered_json> dialog(const std::string& command, const ordered_json& args) override {
    return on_loop<tarn_core::Result<ordered_json>>([this, command, args] { return dialog_here(command, args); },
                                                    kDialogLimit);
  }

 private:
  template <class R, class F>
  R on_loop(F f, std::chrono::milliseconds limit) {
    // On the loop thread the call runs inline; posting and waiting would block the very loop that
    // must run the job.
    if (std::this_thread::get_id() == loop_thread_) return f();
    if (!running_) return tarn_core::Error("the window is not open");
    // The job may run after a caller gave up waiting (the loop was ending), so it owns its parts.
    struct Job {
      std::function<R()> f;
      std::promise<R> done;
    };
    // gpointer carries one pointer, so a heap shared_ptr is passed. The idle callback is its only
    // owner and deletes it after fulfilling the promise.
    auto* job = new std::shared_ptr<Job>(std::make_shared<Job>());
    (*job)->f = std::move(f);
    auto fut = (*job)->done.get_future();
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* j = static_cast<std::shared_ptr<Job>*>(p);
          (*j)->done.set_value((*j)->f());
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    // On timeout the job stays queued. When it later runs, the promise it fulfils has no reader
    // left.
    if (fut.wait_for(limit) != std::future_status::ready) {
      return tarn_core::Error("the window did not answer");
    }
    return fut.get();
  }

  void create_window() {
    // Builds the window from config_, wires the signals, then loads url_. It is shown only when
    // config_.visible is set.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_default_size(w, config_.width, config_.height);
    // Hints are set only when some minimum is positive; with both minimums at 0 GTK's own limits
    // apply.
    if (config_.min_width > 0 || config_.min_height > 0) {
      GdkGeometry g{};
      g.min_width = config_.min_width;
      g.min_height = config_.min_height;
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    apply_resizable(config_.resizable, config_.width, config_.height);
    if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // Only an exact 32×32 RGBA image (4096 bytes) becomes the icon. Any other size leaves the
    // default.
    if (icon_.size() == 32 * 32 * 4) {
      // The row stride is 32 × 4 = 128 bytes. No destroy function is given, so the pixbuf points
      // into icon_.
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon_.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
      gtk_window_set_icon(w, pb);
      g_object_unref(pb);
    }
    view_ = webkit_web_view_new();
    // Config channels are 0–255 and GdkRGBA wants 0–1: 255 becomes 1.0, 128 about 0.502.
    GdkRGBA bg{config_.background[0] / 255.0, config_.background[1] / 255.0, config_.background[2] / 255.0,
               config_.background[3] / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show(view_);

    g_signal_connect(window_, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* b = static_cast<GtkBackend*>(self);
                       if (b->events_.close_requested) b->events_.close_requested();
                       // Returning TRUE stops GTK from destroying the window, so closing is left
                       // to whoever handles close_requested.
                       return TRUE;  // the page decides
                     })),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       // Cached for is_minimized, which reads this value instead of asking GTK.
                       static_cast<GtkBackend*>(self)->state_ = e->new_window_state;
                       return FALSE;
                     })),
                     this);
    // configure-event also fires on moves. Comparing with the last size reported passes on size
    // changes only.
    g_signal_connect(window_, "configure-event", G_CALLBACK((+[](GtkWidget* wid, GdkEventConfigure*, gpointer self) -> gboolean {
                       auto* b = static_cast<GtkBackend*>(self);
                       int width = 0, height = 0;
                       gtk_window_get_size(GTK_WINDOW(wid), &width, &height);
                       if ((width != b->last_w_ || height != b->last_h_) && b->events_.resized) {
                         b->last_w_ = width;
                         b->last_h_ = height;
                         b->events_.resized(width, height);
                       }
                       return FALSE;
                     })),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       auto* b = static_cast<GtkBackend*>(self);
                       if (!b->events_.page_load) return;
                       // Only load start and finish are reported. The other load stages are
                       // ignored.
                       if (e == WEBKIT_LOAD_STARTED) b->events_.page_load(b->config_.label, false);
                       if (e == WEBKIT_LOAD_FINISHED) b->events_.page_load(b->config_.label, true);
                     })),
                     this);
    // The page hears when files are over the window and when they go. FALSE lets the view's
    // own drag handling go on, which is what brings the drop.
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                       auto* b = static_cast<GtkBackend*>(self);
                       // drag-motion repeats while the pointer moves. dragging_ makes "enter" go
                       // out once per drag.
                       if (!b->dragging_ && b->events_.dragging) b->events_.dragging("enter");
                       b->dragging_ = true;
                       return FALSE;
                     })),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                       auto* b = static_cast<GtkBackend*>(self);
                       // "leave" is sent only if an "enter" went out before it.
                       if (b->dragging_ && b->events_.dragging) b->events_.dragging("leave");
                       b->dragging_ = false;
                     })),
                     this);
    // Files dropped on the view reach the page as paths.
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer self) {
                       auto* b = static_cast<GtkBackend*>(self);
                       // Cleared on drop so the next drag announces "enter" again.
                       b->dragging_ = false;
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (!uris) return;
                       std::vector<std::string> paths;
                       for (gchar** u = uris; *u; ++u) {
                         // g_filename_from_uri fails for non-file URIs such as http links. Those
                         // are skipped, and if none remain, dropped is not called.
                         if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.emplace_back(f);
                           g_free(f);
                         }
                       }
                       g_strfreev(uris);
                       if (!paths.empty() && b->events_.dropped) b->events_.dropped(paths);
                     })),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url_.c_str());
    if (config_.visible) gtk_widget_show(window_);
  }

  // A fixed window is pinned by a size request of w×h. Going resizable clears the request (-1, -1)
  // so the window can shrink again.
  void apply_resizable(bool resizable, int w, int h) {
    resizable_ = resizable;
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    // A fixed window takes its size from its request.
    if (resizable) {
      gtk_widget_set_size_request(window_, -1, -1);
    } else {
      gtk_widget_set_size_request(window_, w, h);
    }
  }

  // Uses the monitor holding the window, which exists only once it is realised, else the primary,
  // else the first. With none it does nothing. A 1920×1080 work area at 0,0 and an 800×600 window
  // give a move to 560,240.
  void center_here() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* mon = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(window_)) mon = gdk_display_get_monitor_at_window(display, gw);
    if (!mon) mon = gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }

  // Unknown commands and all actions answer JSON null rather than an error; only the queries
  // return values.
  tarn_core::Result<ordered_json> window_call_here(const std::string& c, const ordered_json& args) {
    if (!window_) return tarn_core::Error("the window is closed");
    GtkWindow* w = GTK_WINDOW(window_);
    auto size_arg = [&](const char* key, int fallback) {
      auto it = args.find(key);
      // Numbers are truncated to int: 800.7 becomes 800. A missing or non-numeric key gives the
      // fallback.
      return it != args.end() && it->is_number() ? static_cast<int>(it->get<double>()) : fallback;
    };
    if (c == "show") {
      gtk_widget_show(window_);
    } else if (c == "set_focus") {
      gtk_window_present(w);
    } else if (c == "minimize") {
      gtk_window_iconify(w);
    } else if (c == "unminimize") {
      gtk_window_deiconify(w);
    } else if (c == "maximize") {
      gtk_window_maximize(w);
    } else if (c == "unmaximize") {
      gtk_window_unmaximize(w);
    } else if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    } else if (c == "set_size") {
      const int width = size_arg("width", config_.width), height = size_arg("height", config_.height);
      // A fixed window is held by its size request, so the request must change too or the resize
      // would not stick.
      if (!resizable_) gtk_widget_set_size_request(window_, width, height);
      gtk_window_resize(w, width, height);
    } else if (c == "set_min_size") {
      GdkGeometry g{};
      g.min_width = size_arg("width", 0);
      g.min_height = size_arg("height", 0);
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    } else if (c == "set_resizable") {
      int width = 0, height = 0;
      // The current size is read so that turning resizable off pins the window at the size it has
      // now.
      gtk_window_get_size(w, &width, &height);
      apply_resizable(args.value("value", true), width, height);
    } else if (c == "center") {
      center_here();
    } else if (c == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return tarn_core::Error("no pointer to drag with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Starts a move as if button 1 were pressed at the pointer's present position.
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else if (c == "is_visible") {
      return ordered_json(static_cast<bool>(gtk_widget_get_visible(window_)));
    } else if (c == "is_maximized") {
      return ordered_json(static_cast<bool>(gtk_window_is_maximized(w)));
    } else if (c == "is_minimized") {
      return ordered_json((state_ & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (c == "is_focused") {
      return ordered_json(static_cast<bool>(gtk_window_is_active(w)));
    } else if (c == "is_resizable") {
      return ordered_json(resizable_);
    } else if (c == "is_decorated") {
      return ordered_json(static_cast<bool>(gtk_window_get_decorated(w)));
    } else if (c == "scale_factor") {
      return ordered_json(gtk_widget_get_scale_factor(window_));
    } else if (c == "title") {
      return ordered_json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    } else if (c == "inner_size" || c == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      const int s = gtk_widget_get_scale_factor(window_);
      // Logical size times the scale factor: 800×600 at scale 2 gives 1600×1200. Inner and outer
      // are reported the same.
      return ordered_json{{"width", width * s}, {"height", height * s}};
    }
    return ordered_json(nullptr);
  }

  tarn_core::Result<ordered_json> dialog_here(const std::string& c, const ordered_json& args) {
    // Options are read from a nested "options" object when there is one, otherwise from the
    // arguments themselves.
    const ordered_json opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const std::string title = opts.value("title", std::string());
    if (c == "message") {
      const std::string kind = opts.value("kind", std::string());
      // Any kind other than "error" or "warning" shows as information.
      const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                  : kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                            args.value("message", std::string()).c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      // Blocks in a nested loop until the person presses OK; the answer is always null.
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      return ordered_json(nullptr);
    }
    const bool save = c == "save";
    const bool folder = opts.value("directory", false);
    const bool multiple = opts.value("multiple", false);
    // Save wins over "directory"; "directory" picks a folder chooser only for open.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* n = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window_),
                                                          action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    // Several selections are allowed only when opening.
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // For save, the name part is prefilled. The folder is the path itself when it is a directory
    // now, else its parent: "/home/a/x.txt" gives name "x.txt" and folder "/home/a".
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
      const std::string p = opts["defaultPath"].get<std::string>();
      if (save) {
        gtk_file_chooser_set_current_name(fc, std::filesystem::path(p).filename().c_str());
      }
      gtk_file_chooser_set_current_folder(fc, std::filesystem::is_directory(p) ? p.c_str()
                                                                               : std::filesystem::path(p).parent_path().c_str());
    }
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        if (!f.is_object()) continue;
        // A filter without a name is titled "Files".
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) {
            if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    ordered_json out(nullptr);
    // Cancel leaves null. Accepting gives an array when several files are allowed, else a single
    // path string, or null if the chooser returns no filename.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(n)) == GTK_RESPONSE_ACCEPT) {
      if (multiple && !save) {
        out = ordered_json::array();
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* l = files; l; l = l->next) {
          out.push_back(std::string(static_cast<char*>(l->data)));
          // Each name is freed after being copied, then the list itself.
          g_free(l->data);
        }
        g_slist_free(files);
      } else if (gchar* f = gtk_file_chooser_get_filename(fc)) {
        out = std::string(f);
        g_free(f);
      }
    }
    g_object_unref(n);
    return out;
  }

  WindowConfig config_;
  std::string url_;
  WindowEvents events_;
  std::vector<uint8_t> icon_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::thread::id loop_thread_;
  // Atomic because on_loop and quit() read and write these from other threads.
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_requested_{false};
  // Tracked here so is_resizable answers from the last setting applied.
  bool resizable_ = true;
  GdkWindowState state_{};
  int last_w_ = 0, last_h_ = 0;
  bool dragging_ = false;  // files are over the view (GTK thread only)
};

}  // namespace

}  // namespace tarn_shell

// Default visibility keeps this symbol exported so the loader can find it by name. The backend is
// allocated with new and handed to the caller.
extern "C" __attribute__((visibility("default"))) tarn_shell::WindowBackend* tarn_window_make_backend(
    const tarn_shell::Context& context, const std::string& url, tarn_shell::WindowEvents events) {
  return new tarn_shell::GtkBackend(context, url, std::move(events));
}
