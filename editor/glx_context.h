#pragma once

#include <GL/glx.h>

namespace padloom {

// True when the space-separated list names the extension.
bool HasExtension(const char* list, const char* name);

// The frame buffer config and visual an editor window is made with; visual is the caller's to XFree.
struct GlxWindowConfig {
  GLXFBConfig config = nullptr;
  XVisualInfo* visual = nullptr;
  // The back buffer keeps its picture over a swap (a copying swap), so a frame may redraw only what changed.
  bool back_buffer_kept = false;
};

// An opaque double-buffered true-colour config of the screen, preferring one with a copying swap; no
// visual when there is none.
GlxWindowConfig ChooseGlxConfig(Display* display, int screen);

// An OpenGL 3.2 core context where the driver offers it, else whatever context GLX gives (the caller
// checks its version), with the GLSL version line its shaders need; no context when neither is made.
struct GlxContext {
  GLXContext context = nullptr;
  const char* glsl_version = nullptr;
};
GlxContext CreateGlxContext(Display* display, int screen, GLXFBConfig config);

// Frames come from the host's timer: the swap of window (whose context is current) must not wait for
// the vertical blank.
void TurnOffSwapWait(Display* display, int screen, GLXDrawable window);

// Makes a GL context current for a scope and gives the thread's previous context back afterwards, since
// the host may draw with GL on the same thread.
class GlCurrentScope {
 public:
  GlCurrentScope()
      : display_(glXGetCurrentDisplay()),
        draw_(glXGetCurrentDrawable()),
        read_(glXGetCurrentReadDrawable()),
        context_(glXGetCurrentContext()) {}
  ~GlCurrentScope() {
    if (made_ == nullptr) return;
    if (context_ != nullptr && display_ != nullptr) {
      glXMakeContextCurrent(display_, draw_, read_, context_);
    } else {
      glXMakeCurrent(made_, None, nullptr);
    }
  }
  GlCurrentScope(const GlCurrentScope&) = delete;
  GlCurrentScope& operator=(const GlCurrentScope&) = delete;

  bool MakeCurrent(Display* display, Window window, GLXContext context) {
    made_ = display;
    return glXMakeCurrent(display, window, context) == True;
  }

 private:
  Display* display_;
  GLXDrawable draw_;
  GLXDrawable read_;
  GLXContext context_;
  Display* made_ = nullptr;
};

}  // namespace padloom
