#include "editor/gl_driver_hold.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

namespace padloom {

void HoldGlDriver() {
  static Display* held = nullptr;
  if (held != nullptr) return;
  held = XOpenDisplay(nullptr);
  if (held == nullptr) return;
  // Asking for the configs is what loads the driver.
  int count = 0;
  GLXFBConfig* configs = glXGetFBConfigs(held, DefaultScreen(held), &count);
  if (configs != nullptr) XFree(configs);
}

}  // namespace padloom
