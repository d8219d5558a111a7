#pragma once

#include <cstdint>
#include <memory>

#include "core/clap_abi/clap.h"

namespace padloom {

class EditorPort;

// The largest width or height the editor window takes; the GUI extension offers no larger size.
inline constexpr int kEditorMaxSide = 16384;

// The editor's native window as the plug-in's GUI extension drives it. On Linux frames come from the
// host's timer support and X events from its fd support, both passed on by the plug-in; a host without
// timer support gets frames through request_callback and on_main_thread.
class EditorWindow {
 public:
  virtual ~EditorWindow() = default;
  // Creates the window in the host's window (first call) or moves it there; true when it is in place.
  virtual bool Attach(const clap_window* parent) = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void SetScale(double scale) = 0;
  virtual void Show(bool visible) = 0;
  virtual void OnTimer(clap_id timer_id) = 0;
  virtual void OnFd(int fd, uint32_t flags) = 0;
  virtual void OnMainThread() = 0;
};

// A window object of that size and scale; the native window waits for Attach.
std::unique_ptr<EditorWindow> CreateEditorWindow(EditorPort& port, int width, int height, double scale);

// "x11" when an X display can be opened, else null (no editor is offered).
const char* EditorWindowApi();

}  // namespace padloom
