// Finds or closes the dialog windows of a title on the display in DISPLAY, as a person would see
// and close them (through the window's close request, WM_DELETE_WINDOW).
//   tarn-x-dialog find TITLE    prints each shown dialog's id; exits 0 when there is one, else 1
//   tarn-x-dialog close TITLE   asks each of them to close; exits 0 when there was one, else 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A window property of `type` as its raw items (`count` of them); empty when absent or of another type.
std::string property(Display* d, Window w, const char* name, Atom type, unsigned long& count) {
  Atom actual = None;
  int format = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  count = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib hands 32-bit items over as longs.
    const size_t item = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (actual == type) out.assign(reinterpret_cast<char*>(data), count * item);
    XFree(data);
  }
  if (out.empty()) count = 0;
  return out;
}

std::string title_of(Display* d, Window w) {
  unsigned long count = 0;
  std::string out = property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False), count);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool is_dialog(Display* d, Window w) {
  Window parent = None;
  if (XGetTransientForHint(d, w, &parent)) return true;
  unsigned long count = 0;
  const std::string types = property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM, count);
  const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  for (unsigned long i = 0; i < count; ++i) {
    Atom atom = None;
    std::memcpy(&atom, types.data() + i * sizeof(long), sizeof(atom));
    if (atom == dialog) return true;
  }
  return false;
}

void collect(Display* d, Window w, const std::string& title, std::vector<Window>& out) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && is_dialog(d, w) &&
      title_of(d, w) == title) {
    out.push_back(w);
  }
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) collect(d, children[i], title, out);
  if (children) XFree(children);
}

// A window that went away while it was being looked at is no error here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "find") != 0 && std::strcmp(argv[1], "close") != 0)) {
    std::fprintf(stderr, "usage: %s find|close TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  std::vector<Window> found;
  collect(d, DefaultRootWindow(d), argv[2], found);
  const bool close = std::strcmp(argv[1], "close") == 0;
  for (Window w : found) {
    std::printf("0x%lx\n", w);
    if (!close) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return found.empty() ? 1 : 0;
}
