/*
 * Opens an X connection and a top-level window for the editor, and sets the names and properties a
 * window manager reads. The display is held as void*, so the header needs no Xlib, and each method
 * casts it back. Read drains queued events without blocking, so a caller can poll fd() and then
 * call Read. It keeps the last known size and reports resized only when a ConfigureNotify brings a
 * different one. The destructor destroys the window, then closes the connection.
 */
#include "modules/standalone/top_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "editor/gl_driver_hold.h"

namespace padloom::standalone {

std::unique_ptr<TopWindow> TopWindow::Open(int width, int height, std::string* error) {
  HoldGlDriver();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (error != nullptr) *error = "no X display could be opened (is DISPLAY set?)";
    return nullptr;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                            BlackPixel(display, screen), BlackPixel(display, screen));
  XStoreName(display, window, "Kelvara Padloom");
  XClassHint class_hint{const_cast<char*>("kelvara-padloom"), const_cast<char*>("Kelvara Padloom")};
  XSetClassHint(display, window, &class_hint);
  // The process behind the window, so that a window manager can end one that no longer answers; the
  // process id means something only together with the machine it runs on.
  char host_name[256] = {};
  // One byte short of the buffer, so the name stays terminated even when gethostname truncates it.
  if (gethostname(host_name, sizeof host_name - 1) == 0) {
    char* names[] = {host_name};
    XTextProperty machine{};
    if (XStringListToTextProperty(names, 1, &machine) != 0) {
      XSetWMClientMachine(display, window, &machine);
      // XStringListToTextProperty allocated this text; it is freed once the property is set.
      XFree(machine.value);
    }
  }
  // Xlib passes format-32 property data as long, whatever long's width, so the pid goes through a
  // long.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With WM_DELETE_WINDOW registered, the close button sends a ClientMessage that Read turns into
  // close.
  XSetWMProtocols(display, window, &delete_atom, 1);
  // Only structure events are selected, for the ConfigureNotify of size changes; ClientMessage
  // events arrive without any mask.
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  // XSync waits until the server has handled every request, so the window exists before its id is
  // handed out.
  XSync(display, False);
  return std::unique_ptr<TopWindow>(new TopWindow(display, window, delete_atom, width, height));
}

TopWindow::TopWindow(void* display, unsigned long window, unsigned long delete_atom, int width, int height)
    : display_(display), window_(window), delete_atom_(delete_atom), width_(width), height_(height) {}

TopWindow::~TopWindow() {
  auto* display = static_cast<Display*>(display_);
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

void TopWindow::SetTitle(const std::string& title) {
  auto* display = static_cast<Display*>(display_);
  XStoreName(display, window_, title.c_str());
  XFlush(display);
}

std::string TopWindow::Resources() const {
  // A resource database is a few kilobytes of settings; more is no desktop's.
  constexpr size_t kMaxResourceBytes = 1 << 20;
  const char* text = XResourceManagerString(static_cast<Display*>(display_));
  if (text == nullptr) return {};
  // strnlen caps the length at 1 MiB, so a string with no terminator within that is cut rather
  // than read further.
  const std::string_view resources(text, strnlen(text, kMaxResourceBytes));
  return std::string(resources);
}

// The connection's socket, for the caller's poll; readable data means Read has events to take.
int TopWindow::fd() const { return ConnectionNumber(static_cast<Display*>(display_)); }

void TopWindow::Resize(int width, int height) {
  auto* display = static_cast<Display*>(display_);
  XResizeWindow(display, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display);
}

void TopWindow::SetMinimumSize(int width, int height) {
  auto* display = static_cast<Display*>(display_);
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  hints->flags = PMinSize;
  hints->min_width = width;
  hints->min_height = height;
  XSetWMNormalHints(display, window_, hints);
  XFree(hints);
  XFlush(display);
}

TopWindow::Events TopWindow::Read() {
  auto* display = static_cast<Display*>(display_);
  Events events;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // The protocol atom sits in the first long of the message data.
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_atom_) {
      events.close = true;
    } else if (event.type == ConfigureNotify && event.xconfigure.window == window_ &&
               (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
      width_ = event.xconfigure.width;
      height_ = event.xconfigure.height;
      events.resized = true;
    }
  }
  // The size is filled in even when nothing changed, so a caller always gets the current one.
  events.width = width_;
  events.height = height_;
  return events;
}

}  // namespace padloom::standalone
