/*
 * Keeps a list of this process's editor connections and installs Xlib error handlers while the
 * list is non-empty, remembering the handlers they replaced. An error on a listed connection only
 * marks that record as failed; SyncFailed runs XSync, then reads and clears the mark, so callers
 * check it after their requests. Errors on other connections go to the earlier handlers. The first
 * RegisterDisplay installs the handlers, and the UnregisterDisplay that empties the list gives
 * them back.
 */
#include "editor/x11_errors.h"

#include <algorithm>
#include <vector>

namespace padloom {
namespace {

struct DisplayRecord {
  Display* display;
  bool failed;
};
std::vector<DisplayRecord> g_displays;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

bool IsEditorDisplay(Display* display) {
  return std::any_of(g_displays.begin(), g_displays.end(), [display](const DisplayRecord& r) { return r.display == display; });
}

int OnXError(Display* display, XErrorEvent* error) {
  for (DisplayRecord& record : g_displays) {
    if (record.display == display) {
      record.failed = true;
      return 0;
    }
  }
  // With no earlier handler, errors on other connections are ignored too.
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

// A lost connection of an editor: returning lets Xlib go on to the connection's exit handler, which
// only marks the window as lost.
int OnXIoError(Display* display) {
  if (IsEditorDisplay(display)) return 0;
  return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}

}  // namespace

void RegisterDisplay(Display* display) {
  if (g_displays.empty()) {
    g_previous_handler = XSetErrorHandler(&OnXError);
    g_previous_io_handler = XSetIOErrorHandler(&OnXIoError);
  }
  g_displays.push_back({display, false});
}

void UnregisterDisplay(Display* display) {
  std::erase_if(g_displays, [display](const DisplayRecord& r) { return r.display == display; });
  if (!g_displays.empty()) return;
  // Give the handler back unless someone replaced ours in the meantime.
  const XErrorHandler current = XSetErrorHandler(g_previous_handler);
  if (current != &OnXError) XSetErrorHandler(current);
  g_previous_handler = nullptr;
  const XIOErrorHandler current_io = XSetIOErrorHandler(g_previous_io_handler);
  if (current_io != &OnXIoError) XSetIOErrorHandler(current_io);
  g_previous_io_handler = nullptr;
}

bool SyncFailed(Display* display) {
  XSync(display, False);
  for (DisplayRecord& record : g_displays) {
    if (record.display == display) {
      const bool failed = record.failed;
      record.failed = false;
      return failed;
    }
  }
  // A connection that was never registered reports no failure, though XSync still waits for it.
  return false;
}

void OnIoErrorExit(Display*, void* lost_flag) { *static_cast<bool*>(lost_flag) = true; }

}  // namespace padloom
