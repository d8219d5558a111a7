/*
 * Finds a frame buffer config and visual for an editor window, then makes a GL context on that
 * config, probing features through the GLX extension string. ChooseGlxConfig runs first and its
 * config feeds CreateGlxContext. TurnOffSwapWait needs the window's context already current.
 */
#include "editor/glx_context.h"

#include <cstring>
#include <initializer_list>

#include "editor/x11_errors.h"

namespace padloom {

bool HasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(name);
  // A bare strstr hit may be part of a longer name, so each hit needs a space or the list's edge
  // on both sides. For example, "GLX_EXT_swap_control" inside "GLX_EXT_swap_control_tear" fails
  // the end check and the search moves past it.
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[length] == '\0' || p[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

GlxWindowConfig ChooseGlxConfig(Display* display, int screen) {
  const int config_attributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                                   GLX_RGBA_BIT, GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_RED_SIZE, 8,
                                   GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
  int config_count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, screen, config_attributes, &config_count);
  if (configs == nullptr) return {};
  // An opaque 24-bit visual: a 32-bit one would make compositors blend the editor with what lies below.
  // Among those, one whose swap copies the picture and keeps it in the back buffer, where the driver says so.
  const bool swap_methods = HasExtension(glXQueryExtensionsString(display, screen), "GLX_OML_swap_method");
  GlxWindowConfig chosen;
  // There are two passes: with the extension, the first takes only copying configs and the second
  // any config; without it both take any. A chosen visual ends the inner loop in either pass.
  for (const bool copying_only : {swap_methods, false}) {
    for (int i = 0; i < config_count && chosen.visual == nullptr; ++i) {
      int swap_method = 0;
      const bool copying = swap_methods &&
                           glXGetFBConfigAttrib(display, configs[i], GLX_SWAP_METHOD_OML, &swap_method) == Success &&
                           swap_method == GLX_SWAP_COPY_OML;
      if (copying_only && !copying) continue;
      XVisualInfo* candidate = glXGetVisualFromFBConfig(display, configs[i]);
      if (candidate == nullptr) continue;
      // A 24-bit depth is wanted, but in the unrestricted pass the last config is taken at any
      // depth if it gives a visual, as the fallback; every other candidate is freed.
      if (candidate->depth == 24 || (!copying_only && i == config_count - 1)) {
        chosen.config = configs[i];
        chosen.visual = candidate;
        chosen.back_buffer_kept = copying;
      } else {
        XFree(candidate);
      }
    }
  }
  XFree(configs);
  return chosen;
}

GlxContext CreateGlxContext(Display* display, int screen, GLXFBConfig config) {
  // The 3.2 core context is paired with GLSL 150; the legacy context below switches the line to
  // 130.
  GlxContext made{nullptr, "#version 150"};
  const char* extensions = glXQueryExtensionsString(display, screen);
  using CreateContextAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
  const auto create_context = reinterpret_cast<CreateContextAttribs>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  if (create_context != nullptr && HasExtension(extensions, "GLX_ARB_create_context_profile")) {
    const int context_attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 2,
                                      GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    made.context = create_context(display, config, nullptr, True, context_attributes);
    // When SyncFailed reports a failure, any context that came back is destroyed, so the legacy
    // path below runs.
    if (SyncFailed(display) && made.context != nullptr) {
      glXDestroyContext(display, made.context);
      made.context = nullptr;
    }
  }
  if (made.context == nullptr) {
    made.glsl_version = "#version 130";
    made.context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
    if (SyncFailed(display) && made.context != nullptr) {
      glXDestroyContext(display, made.context);
      made.context = nullptr;
    }
  }
  return made;
}

void TurnOffSwapWait(Display* display, int screen, GLXDrawable window) {
  const char* extensions = glXQueryExtensionsString(display, screen);
  using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
  using SwapIntervalMesa = int (*)(unsigned);
  // The EXT call sets the interval on the given drawable, while the MESA call takes only the
  // interval and acts on the current one. An interval of 0 lets swaps go without waiting.
  if (HasExtension(extensions, "GLX_EXT_swap_control")) {
    const auto swap_interval = reinterpret_cast<SwapIntervalExt>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
    if (swap_interval != nullptr) swap_interval(display, window, 0);
  } else if (HasExtension(extensions, "GLX_MESA_swap_control")) {
    const auto swap_interval = reinterpret_cast<SwapIntervalMesa>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA")));
    if (swap_interval != nullptr) swap_interval(0);
  }
}

}  // namespace padloom
