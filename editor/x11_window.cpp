#include "editor/x11_window.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <poll.h>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include "client/text.h"
#include "editor/bmp.h"
#include "editor/editor_window.h"
#include "editor/uri_list.h"

namespace padloom {
namespace {

constexpr float kClearRed = 0.051f;
constexpr float kClearGreen = 0.063f;
constexpr float kClearBlue = 0.082f;
constexpr std::size_t kMaxClipboardBytes = 256 * 1024;
// Passes of Dear ImGui one frame may run for the input that arrived before it (each takes one change of
// a key or button), and the clock step of each pass after the first.
constexpr int kMaxInputPasses = 64;
constexpr float kInputPassSeconds = 1e-4f;
constexpr long kXdndVersion = 5;
// An event time that gives a difference to the steady clock this much above the smallest seen means the
// server's clock moved (wrapped or restarted): the estimate starts again.
constexpr int64_t kClockResetMs = 2000;
// A dropped list of file addresses larger than this is refused: it is no list of files a person dragged.
constexpr std::size_t kMaxDropBytes = 4 * 1024 * 1024;

// Xlib's default error handlers end the process. Ours swallow every error on an editor's own connection
// and pass others on to whatever handler was there before; they are installed while any editor window
// holds a connection. Main thread only, like all editor code.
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
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

// A lost connection of an editor: returning lets Xlib go on to the connection's exit handler, which
// only marks the window as lost.
int OnXIoError(Display* display) {
  if (IsEditorDisplay(display)) return 0;
  return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}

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

// Waits for the server to answer everything sent so far; true when any request failed since last asked.
bool SyncFailed(Display* display) {
  XSync(display, False);
  for (DisplayRecord& record : g_displays) {
    if (record.display == display) {
      const bool failed = record.failed;
      record.failed = false;
      return failed;
    }
  }
  return false;
}

// A lost X connection must not end the host either: the window just stops drawing.
void OnIoErrorExit(Display*, void* lost_flag) { *static_cast<bool*>(lost_flag) = true; }

bool HasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[length] == '\0' || p[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

int KeyIndexOf(KeySym sym) {
  if (sym >= 0x20 && sym <= 0x7E) return (sym >= 'a' && sym <= 'z') ? static_cast<int>(sym - 'a' + 'A') : static_cast<int>(sym);
  if (sym >= 0xFF00 && sym <= 0xFFFF) return 256 + static_cast<int>(sym & 0xFF);
  return -1;
}

std::uint32_t KeysymToCodepoint(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<std::uint32_t>(sym);
  if ((sym & 0xFF000000) == 0x01000000) return static_cast<std::uint32_t>(sym & 0x00FFFFFF);
  return 0;
}

int MouseButtonOf(unsigned x_button) {
  switch (x_button) {
    case Button1: return 0;
    case Button3: return 1;
    case Button2: return 2;
    case 8: return 3;
    case 9: return 4;
    default: return -1;
  }
}

unsigned FontCursorOf(int imgui_cursor) {
  switch (imgui_cursor) {
    case ImGuiMouseCursor_TextInput: return XC_xterm;
    case ImGuiMouseCursor_ResizeAll: return XC_fleur;
    case ImGuiMouseCursor_ResizeNS: return XC_sb_v_double_arrow;
    case ImGuiMouseCursor_ResizeEW: return XC_sb_h_double_arrow;
    case ImGuiMouseCursor_ResizeNESW: return XC_bottom_left_corner;
    case ImGuiMouseCursor_ResizeNWSE: return XC_bottom_right_corner;
    case ImGuiMouseCursor_Hand: return XC_hand2;
    case ImGuiMouseCursor_NotAllowed: return XC_X_cursor;
    default: return XC_left_ptr;
  }
}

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

// Makes a Dear ImGui context current for a scope, the previous one current again afterwards.
class ImGuiContextGuard {
 public:
  explicit ImGuiContextGuard(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~ImGuiContextGuard() { ImGui::SetCurrentContext(previous_); }
  ImGuiContextGuard(const ImGuiContextGuard&) = delete;
  ImGuiContextGuard& operator=(const ImGuiContextGuard&) = delete;

 private:
  ImGuiContext* previous_;
};

const char* GetClipboardThunk(void* user_data) { return static_cast<EditorWindowX11*>(user_data)->ClipboardText(); }

void SetClipboardThunk(void* user_data, const char* text) {
  static_cast<EditorWindowX11*>(user_data)->SetClipboardText(text);
}

}  // namespace

struct EditorWindowX11::Gl {
  GLXContext context = nullptr;
  bool renderer_ready = false;
  bool connection_lost = false;
  // The back buffer keeps its picture over a swap (a copying swap), so a frame may redraw only what changed.
  bool back_buffer_kept = false;
  Atom clipboard = None;
  Atom targets = None;
  Atom utf8_string = None;
  Atom incr = None;
  Atom paste_property = None;
  XIM input_method = nullptr;
  XIC input_context = nullptr;
  // XDND: the drag now over the window, its source and what it offers, and the transfer of a drop.
  Atom xdnd_aware = None;
  Atom xdnd_enter = None;
  Atom xdnd_position = None;
  Atom xdnd_status = None;
  Atom xdnd_leave = None;
  Atom xdnd_drop = None;
  Atom xdnd_finished = None;
  Atom xdnd_selection = None;
  Atom xdnd_type_list = None;
  Atom xdnd_action_copy = None;
  Atom uri_list = None;
  Atom drop_property = None;
  Window dnd_source = None;
  long dnd_version = 0;
  bool dnd_offers_uris = false;
  bool dnd_transferring = false;
  bool dnd_incremental = false;
  float dnd_x = 0;
  float dnd_y = 0;
  std::string dnd_data;
};

bool X11DisplayAvailable() {
  // 0 unknown, 1 yes, 2 no; asked once per process (hosts may ask for extensions on any thread).
  static std::atomic<int> available{0};
  int known = available.load(std::memory_order_acquire);
  if (known == 0) {
    Display* display = XOpenDisplay(nullptr);
    known = display != nullptr ? 1 : 2;
    if (display != nullptr) XCloseDisplay(display);
    available.store(known, std::memory_order_release);
  }
  return known == 1;
}

EditorWindowX11::EditorWindowX11(int width, int height, double scale, WindowContentFactory make_content)
    : width_(std::max(1, width)),
      height_(std::max(1, height)),
      scale_(static_cast<float>(scale)),
      make_content_(std::move(make_content)) {}

EditorWindowX11::~EditorWindowX11() { Close(); }

bool EditorWindowX11::Attach(unsigned long parent) {
  if (parent == 0) return false;
  if (window_ != 0) {
    auto* display = static_cast<Display*>(display_);
    XReparentWindow(display, window_, parent, 0, 0);
    return !SyncFailed(display);
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  display_ = display;
  gl_ = std::make_unique<Gl>();
  RegisterDisplay(display);
  XSetIOErrorExitHandler(display, &OnIoErrorExit, &gl_->connection_lost);
  auto fail = [this] {
    Close();
    return false;
  };

  XWindowAttributes parent_attributes{};
  if (XGetWindowAttributes(display, parent, &parent_attributes) == 0 || SyncFailed(display)) return fail();
  const int screen = XScreenNumberOfScreen(parent_attributes.screen);

  const int config_attributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                                   GLX_RGBA_BIT, GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_RED_SIZE, 8,
                                   GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
  int config_count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, screen, config_attributes, &config_count);
  if (configs == nullptr) return fail();
  // An opaque 24-bit visual: a 32-bit one would make compositors blend the editor with what lies below.
  // Among those, one whose swap copies the picture and keeps it in the back buffer, where the driver says so.
  const bool swap_methods = HasExtension(glXQueryExtensionsString(display, screen), "GLX_OML_swap_method");
  GLXFBConfig config = nullptr;
  XVisualInfo* visual = nullptr;
  for (const bool copying_only : {swap_methods, false}) {
    for (int i = 0; i < config_count && visual == nullptr; ++i) {
      int swap_method = 0;
      const bool copying = swap_methods &&
                           glXGetFBConfigAttrib(display, configs[i], GLX_SWAP_METHOD_OML, &swap_method) == Success &&
                           swap_method == GLX_SWAP_COPY_OML;
      if (copying_only && !copying) continue;
      XVisualInfo* candidate = glXGetVisualFromFBConfig(display, configs[i]);
      if (candidate == nullptr) continue;
      if (candidate->depth == 24 || (!copying_only && i == config_count - 1)) {
        config = configs[i];
        visual = candidate;
        gl_->back_buffer_kept = copying;
      } else {
        XFree(candidate);
      }
    }
  }
  XFree(configs);
  if (visual == nullptr) return fail();

  colormap_ = XCreateColormap(display, RootWindow(display, screen), visual->visual, AllocNone);
  XSetWindowAttributes attributes{};
  attributes.colormap = colormap_;
  attributes.background_pixmap = None;
  attributes.border_pixel = 0;
  attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                          ButtonReleaseMask | PointerMotionMask | FocusChangeMask | EnterWindowMask |
                          LeaveWindowMask | PropertyChangeMask;
  window_ = XCreateWindow(display, parent, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                          visual->depth, InputOutput, visual->visual,
                          CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
  XFree(visual);
  if (SyncFailed(display)) {
    window_ = 0;
    return fail();
  }
  XStoreName(display, window_, "Kelvara Padloom");
  // Without this a held key reads as a stream of releases and presses.
  XkbSetDetectableAutoRepeat(display, True, nullptr);

  // OpenGL 3.2 core where the driver offers it, else whatever context GLX gives (checked for 3.0 below).
  const char* glsl_version = "#version 150";
  const char* extensions = glXQueryExtensionsString(display, screen);
  using CreateContextAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
  const auto create_context = reinterpret_cast<CreateContextAttribs>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  if (create_context != nullptr && HasExtension(extensions, "GLX_ARB_create_context_profile")) {
    const int context_attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 2,
                                      GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    gl_->context = create_context(display, config, nullptr, True, context_attributes);
    if (SyncFailed(display) && gl_->context != nullptr) {
      glXDestroyContext(display, gl_->context);
      gl_->context = nullptr;
    }
  }
  if (gl_->context == nullptr) {
    glsl_version = "#version 130";
    gl_->context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
    if (SyncFailed(display) && gl_->context != nullptr) {
      glXDestroyContext(display, gl_->context);
      gl_->context = nullptr;
    }
  }
  if (gl_->context == nullptr) return fail();

  gl_->clipboard = XInternAtom(display, "CLIPBOARD", False);
  gl_->targets = XInternAtom(display, "TARGETS", False);
  gl_->utf8_string = XInternAtom(display, "UTF8_STRING", False);
  gl_->incr = XInternAtom(display, "INCR", False);
  gl_->paste_property = XInternAtom(display, "PADLOOM_PASTE", False);
  gl_->xdnd_aware = XInternAtom(display, "XdndAware", False);
  gl_->xdnd_enter = XInternAtom(display, "XdndEnter", False);
  gl_->xdnd_position = XInternAtom(display, "XdndPosition", False);
  gl_->xdnd_status = XInternAtom(display, "XdndStatus", False);
  gl_->xdnd_leave = XInternAtom(display, "XdndLeave", False);
  gl_->xdnd_drop = XInternAtom(display, "XdndDrop", False);
  gl_->xdnd_finished = XInternAtom(display, "XdndFinished", False);
  gl_->xdnd_selection = XInternAtom(display, "XdndSelection", False);
  gl_->xdnd_type_list = XInternAtom(display, "XdndTypeList", False);
  gl_->xdnd_action_copy = XInternAtom(display, "XdndActionCopy", False);
  gl_->uri_list = XInternAtom(display, "text/uri-list", False);
  gl_->drop_property = XInternAtom(display, "PADLOOM_DROP", False);
  // File managers drop files on windows that announce the XDND version they speak.
  const Atom xdnd_version = kXdndVersion;
  XChangeProperty(display, window_, gl_->xdnd_aware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&xdnd_version), 1);
  OpenInputMethod();

  {
    GlCurrentScope gl_scope;
    if (!gl_scope.MakeCurrent(display, window_, gl_->context)) return fail();
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (version == nullptr || std::atoi(version) < 3) return fail();
    using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
    using SwapIntervalMesa = int (*)(unsigned);
    // Frames come from the timer; the swap must not wait for the vertical blank.
    if (HasExtension(extensions, "GLX_EXT_swap_control")) {
      const auto swap_interval = reinterpret_cast<SwapIntervalExt>(
          glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
      if (swap_interval != nullptr) swap_interval(display, window_, 0);
    } else if (HasExtension(extensions, "GLX_MESA_swap_control")) {
      const auto swap_interval = reinterpret_cast<SwapIntervalMesa>(
          glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA")));
      if (swap_interval != nullptr) swap_interval(0);
    }

    ImGuiContext* previous = ImGui::GetCurrentContext();
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    IMGUI_CHECKVERSION();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendPlatformName = "padloom_x11";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    io.KeyMap[ImGuiKey_Tab] = KeyIndexOf(XK_Tab);
    io.KeyMap[ImGuiKey_LeftArrow] = KeyIndexOf(XK_Left);
    io.KeyMap[ImGuiKey_RightArrow] = KeyIndexOf(XK_Right);
    io.KeyMap[ImGuiKey_UpArrow] = KeyIndexOf(XK_Up);
    io.KeyMap[ImGuiKey_DownArrow] = KeyIndexOf(XK_Down);
    io.KeyMap[ImGuiKey_PageUp] = KeyIndexOf(XK_Page_Up);
    io.KeyMap[ImGuiKey_PageDown] = KeyIndexOf(XK_Page_Down);
    io.KeyMap[ImGuiKey_Home] = KeyIndexOf(XK_Home);
    io.KeyMap[ImGuiKey_End] = KeyIndexOf(XK_End);
    io.KeyMap[ImGuiKey_Insert] = KeyIndexOf(XK_Insert);
    io.KeyMap[ImGuiKey_Delete] = KeyIndexOf(XK_Delete);
    io.KeyMap[ImGuiKey_Backspace] = KeyIndexOf(XK_BackSpace);
    io.KeyMap[ImGuiKey_Space] = KeyIndexOf(XK_space);
    io.KeyMap[ImGuiKey_Enter] = KeyIndexOf(XK_Return);
    io.KeyMap[ImGuiKey_Escape] = KeyIndexOf(XK_Escape);
    io.KeyMap[ImGuiKey_KeyPadEnter] = KeyIndexOf(XK_KP_Enter);
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyMap[ImGuiKey_C] = 'C';
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_X] = 'X';
    io.KeyMap[ImGuiKey_Y] = 'Y';
    io.KeyMap[ImGuiKey_Z] = 'Z';
    io.GetClipboardTextFn = &GetClipboardThunk;
    io.SetClipboardTextFn = &SetClipboardThunk;
    io.ClipboardUserData = this;
    gl_->renderer_ready = ImGui_ImplOpenGL3_Init(glsl_version);
    if (gl_->renderer_ready) {
      content_ = make_content_(window_);
      if (content_ != nullptr) content_->ApplyScale(scale_);
    }
    ImGui::SetCurrentContext(previous);
    if (!gl_->renderer_ready || content_ == nullptr) return fail();
  }

  XMapWindow(display, window_);
  if (SyncFailed(display)) return fail();
  return true;
}

void EditorWindowX11::SetSize(int width, int height) {
  width_ = std::clamp(width, 1, kEditorMaxSide);
  height_ = std::clamp(height, 1, kEditorMaxSide);
  if (window_ == 0) return;
  auto* display = static_cast<Display*>(display_);
  XResizeWindow(display, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  XSync(display, False);
  resized_ = true;
  layout_stale_ = true;
}

void EditorWindowX11::SetScale(double scale) {
  // Fonts of a non-finite or non-positive size would abort in Dear ImGui's atlas.
  if (!std::isfinite(scale) || scale <= 0.0) return;
  const auto converted = static_cast<float>(scale);
  if (converted == scale_) return;
  scale_ = converted;
  scale_dirty_ = true;
  layout_stale_ = true;
}

void EditorWindowX11::Show(bool visible) {
  if (window_ == 0) return;
  auto* display = static_cast<Display*>(display_);
  if (visible) {
    XMapWindow(display, window_);
  } else {
    XUnmapWindow(display, window_);
  }
  XSync(display, False);
}

int EditorWindowX11::EventFd() const {
  return display_ != nullptr ? ConnectionNumber(static_cast<Display*>(display_)) : -1;
}

bool EditorWindowX11::ConnectionLost() const { return gl_ != nullptr && gl_->connection_lost; }

void EditorWindowX11::ProcessEvents() {
  if (display_ == nullptr || gl_->connection_lost) return;
  auto* display = static_cast<Display*>(display_);
  while (!gl_->connection_lost && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // The input method takes the key events of dead keys and compose sequences.
    if (XFilterEvent(&event, None) == True) continue;
    HandleEvent(&event);
  }
  // A new size or an uncovered window is drawn at once: frames of an unchanged picture are not drawn,
  // and the next timer frame may be a while away.
  if (redraw_ && !in_frame_) Frame();
}

void EditorWindowX11::HandleEvent(void* event_pointer) {
  XEvent& event = *static_cast<XEvent*>(event_pointer);
  auto* display = static_cast<Display*>(display_);
  switch (event.type) {
    case ConfigureNotify:
      if (event.xconfigure.window == window_) {
        resized_ = true;
        layout_stale_ |= event.xconfigure.width != width_ || event.xconfigure.height != height_;
        width_ = std::max(1, event.xconfigure.width);
        height_ = std::max(1, event.xconfigure.height);
        redraw_ = true;
      }
      break;
    case Expose:
      redraw_ = true;
      break;
    case MotionNotify:
      input_.MouseMove(static_cast<float>(event.xmotion.x), static_cast<float>(event.xmotion.y));
      break;
    case EnterNotify:
      input_.MouseMove(static_cast<float>(event.xcrossing.x), static_cast<float>(event.xcrossing.y));
      break;
    case LeaveNotify:
      // While a button is held the pointer is grabbed and positions keep coming: a drag goes on outside.
      if ((event.xcrossing.state & (Button1Mask | Button2Mask | Button3Mask)) == 0) input_.MouseLeave();
      break;
    case ButtonPress:
    case ButtonRelease: {
      const bool down = event.type == ButtonPress;
      input_.MouseMove(static_cast<float>(event.xbutton.x), static_cast<float>(event.xbutton.y));
      const unsigned button = event.xbutton.button;
      if (button >= 4 && button <= 7) {
        if (down) input_.Wheel(button == 6 ? 1.0f : button == 7 ? -1.0f : 0.0f,
                               button == 4 ? 1.0f : button == 5 ? -1.0f : 0.0f);
        break;
      }
      if (down) {
        // Keys reach the editor through the X focus, which it takes on a click.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus != window_) XSetInputFocus(display, window_, RevertToParent, CurrentTime);
      }
      const int mouse_button = MouseButtonOf(button);
      const auto x = static_cast<float>(event.xbutton.x);
      const auto y = static_cast<float>(event.xbutton.y);
      // Clicks that play pads act now, at the time they were made; Dear ImGui still gets them.
      const bool settled =
          mouse_button == 0 && input_.ButtonHeld(0) != down && OfferClick(down, x, y, event.xbutton.time);
      input_.MouseButton(mouse_button, down, settled);
      break;
    }
    case KeyPress:
      HandleKeyPress(&event);
      break;
    case KeyRelease: {
      const int index = KeyIndexOf(XLookupKeysym(&event.xkey, 0));
      if (index >= 0) {
        held_at_focus_loss_.reset(static_cast<std::size_t>(index));
        keys_held_.reset(static_cast<std::size_t>(index));
      }
      // Dear ImGui must see the release of a key it holds, whoever ends the key's note.
      const bool held = input_.KeyHeld(index);
      if (OfferKey(index, false, event.xkey.state, event.xkey.time) && !held) break;
      input_.Key(index, false);
      break;
    }
    case FocusIn:
      if (event.xfocus.detail == NotifyPointer) break;
      // With the focus back, presses are new (a release given to another window was never seen here).
      held_at_focus_loss_.reset();
      input_.Focus(true);
      if (gl_->input_context != nullptr) XSetICFocus(gl_->input_context);
      break;
    case FocusOut:
      if (event.xfocus.detail == NotifyPointer) break;
      // Held keys end when the focus goes, so no pad keeps sounding.
      for (int key = 0; key < kKeyIndexCount; ++key) {
        if (input_.KeyHeld(key)) held_at_focus_loss_.set(static_cast<std::size_t>(key));
      }
      held_at_focus_loss_ |= keys_held_;
      keys_held_.reset();
      input_.ReleaseAll();
      if (gl_->input_context != nullptr) XUnsetICFocus(gl_->input_context);
      if (content_ != nullptr) content_->FocusLost();
      break;
    case SelectionRequest:
      AnswerSelectionRequest(&event);
      break;
    case MappingNotify:
      // A new keyboard layout: keys are looked up in the new map from now on.
      XRefreshKeyboardMapping(&event.xmapping);
      break;
    case ClientMessage:
      HandleDndMessage(&event);
      break;
    case SelectionNotify:
      if (event.xselection.requestor == window_ && event.xselection.selection == gl_->xdnd_selection) {
        TakeDroppedData(&event);
      }
      break;
    case PropertyNotify:
      if (event.xproperty.window == window_ && event.xproperty.atom == gl_->drop_property &&
          event.xproperty.state == PropertyNewValue && gl_->dnd_incremental) {
        TakeDroppedChunk(&event);
      }
      break;
    default:
      break;
  }
}

void EditorWindowX11::OpenInputMethod() {
  auto* display = static_cast<Display*>(display_);
  // Dead keys, compose sequences and input methods of every layout reach text fields through XIM; without
  // one, keys are looked up by their keysym alone.
  XSetLocaleModifiers("");
  gl_->input_method = XOpenIM(display, nullptr, nullptr, nullptr);
  if (gl_->input_method == nullptr) return;
  gl_->input_context = XCreateIC(gl_->input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                 XNClientWindow, window_, XNFocusWindow, window_, nullptr);
  if (gl_->input_context == nullptr) {
    XCloseIM(gl_->input_method);
    gl_->input_method = nullptr;
    return;
  }
  long filter_events = 0;
  if (XGetICValues(gl_->input_context, XNFilterEvents, &filter_events, nullptr) == nullptr && filter_events != 0) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window_, &attributes);
    XSelectInput(display, window_, attributes.your_event_mask | filter_events);
  }
}

void EditorWindowX11::HandleKeyPress(void* event_pointer) {
  XKeyEvent& key = static_cast<XEvent*>(event_pointer)->xkey;
  const int index = KeyIndexOf(XLookupKeysym(&key, 0));
  // A key held since before the focus went: what comes now are its repeats, not a new press.
  if (index >= 0 && held_at_focus_loss_.test(static_cast<std::size_t>(index))) return;
  if (index >= 0) keys_held_.set(static_cast<std::size_t>(index));
  // Keys that play pads act now, at the time they were made, not when the next frame reads them; the
  // repeats of a key Dear ImGui holds are its own.
  if (!input_.KeyHeld(index) && OfferKey(index, true, key.state, key.time)) return;
  input_.Key(index, true);
  // Shortcuts with Ctrl or Alt type nothing.
  const bool typing = (key.state & (ControlMask | Mod1Mask)) == 0;
  if (gl_->input_context != nullptr) {
    char buffer[64];
    std::string text;
    KeySym sym = NoSymbol;
    Status status = 0;
    int length = Xutf8LookupString(gl_->input_context, &key, buffer, sizeof buffer, &sym, &status);
    if (status == XBufferOverflow && length > 0) {
      text.resize(static_cast<std::size_t>(length));
      length = Xutf8LookupString(gl_->input_context, &key, text.data(), length, &sym, &status);
    } else if (length > 0) {
      text.assign(buffer, static_cast<std::size_t>(length));
    }
    if (!typing || (status != XLookupChars && status != XLookupBoth) || length <= 0) return;
    text.resize(static_cast<std::size_t>(length));
    for (const char32_t codepoint : kelvara::Utf8ToUtf32(text)) input_.Text(codepoint);
    return;
  }
  char text[32];
  KeySym sym = NoSymbol;
  const int length = XLookupString(&key, text, sizeof text, &sym, nullptr);
  if (!typing) return;
  std::uint32_t codepoint = KeysymToCodepoint(sym);
  if (codepoint == 0 && length == 1) codepoint = static_cast<unsigned char>(text[0]);
  if (codepoint != 0) input_.Text(codepoint);
}

int64_t EditorWindowX11::EventTimeNs(unsigned long server_ms) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
  // Events sent by other clients carry no time.
  if (server_ms == CurrentTime) return now_ns;
  const int64_t offset = now_ns / 1'000'000 - static_cast<int64_t>(server_ms);
  if (!has_clock_offset_ || offset < clock_offset_ms_ || offset > clock_offset_ms_ + kClockResetMs) {
    clock_offset_ms_ = offset;
    has_clock_offset_ = true;
  }
  return std::min(now_ns, (static_cast<int64_t>(server_ms) + clock_offset_ms_) * 1'000'000);
}

bool EditorWindowX11::OfferKey(int key, bool down, unsigned state, unsigned long server_ms) {
  if (key < 0 || content_ == nullptr || imgui_ == nullptr) return false;
  const int64_t time_ns = EventTimeNs(server_ms);
  ImGuiContextGuard imgui_scope(imgui_);
  return content_->KeyNow(key, down, (state & (ControlMask | Mod1Mask)) != 0, time_ns,
                          input_.UnsettledInputWaiting());
}

bool EditorWindowX11::OfferClick(bool down, float x, float y, unsigned long server_ms) {
  if (content_ == nullptr || imgui_ == nullptr) return false;
  const int64_t time_ns = EventTimeNs(server_ms);
  ImGuiContextGuard imgui_scope(imgui_);
  return content_->ClickNow(down, x, y, time_ns, input_.OtherInputWaiting() || layout_stale_);
}

void EditorWindowX11::HandleDndMessage(void* event_pointer) {
  const XClientMessageEvent& message = static_cast<XEvent*>(event_pointer)->xclient;
  auto* display = static_cast<Display*>(display_);
  if (message.window != window_ || message.format != 32) return;
  const auto source = static_cast<Window>(message.data.l[0]);
  if (message.message_type == gl_->xdnd_enter) {
    gl_->dnd_source = source;
    gl_->dnd_version = std::min((message.data.l[1] >> 24) & 0xFF, kXdndVersion);
    gl_->dnd_offers_uris = false;
    if ((message.data.l[1] & 1) != 0) {
      // More than three types: the full list is on the source window.
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long remaining = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, source, gl_->xdnd_type_list, 0, 1024, False, XA_ATOM, &type, &format, &count,
                             &remaining, &data) == Success &&
          data != nullptr && format == 32) {
        const auto* types = reinterpret_cast<const Atom*>(data);
        gl_->dnd_offers_uris = std::find(types, types + count, gl_->uri_list) != types + count;
      }
      if (data != nullptr) XFree(data);
    } else {
      for (int i = 2; i < 5; ++i) gl_->dnd_offers_uris |= static_cast<Atom>(message.data.l[i]) == gl_->uri_list;
    }
  } else if (message.message_type == gl_->xdnd_position) {
    if (source != gl_->dnd_source) return;
    const int root_x = static_cast<int>((message.data.l[2] >> 16) & 0xFFFF);
    const int root_y = static_cast<int>(message.data.l[2] & 0xFFFF);
    int x = 0;
    int y = 0;
    Window child = None;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window_, &attributes);
    XTranslateCoordinates(display, attributes.root, window_, root_x, root_y, &x, &y, &child);
    gl_->dnd_x = static_cast<float>(x);
    gl_->dnd_y = static_cast<float>(y);
    ReplyDndStatus(gl_->dnd_offers_uris && !gl_->dnd_transferring);
  } else if (message.message_type == gl_->xdnd_leave) {
    if (source == gl_->dnd_source && !gl_->dnd_transferring) gl_->dnd_source = None;
  } else if (message.message_type == gl_->xdnd_drop) {
    if (source != gl_->dnd_source) return;
    if (!gl_->dnd_offers_uris || gl_->dnd_transferring) {
      FinishDnd(false);
      return;
    }
    // The list arrives as a SelectionNotify on this connection, read when the host's fd says so.
    gl_->dnd_transferring = true;
    gl_->dnd_incremental = false;
    gl_->dnd_data.clear();
    const Time time = gl_->dnd_version >= 1 ? static_cast<Time>(message.data.l[2]) : CurrentTime;
    XDeleteProperty(display, window_, gl_->drop_property);
    XConvertSelection(display, gl_->xdnd_selection, gl_->uri_list, gl_->drop_property, window_, time);
    XFlush(display);
  }
}

namespace {

// An XDND message from `window` to the drag's source, with its data words 1 to 4.
void SendDndReply(Display* display, Window source, Atom type, Window window, const std::array<long, 4>& words) {
  XEvent reply{};
  reply.xclient.type = ClientMessage;
  reply.xclient.display = display;
  reply.xclient.window = source;
  reply.xclient.message_type = type;
  reply.xclient.format = 32;
  reply.xclient.data.l[0] = static_cast<long>(window);
  for (size_t i = 0; i < words.size(); ++i) reply.xclient.data.l[i + 1] = words[i];
  XSendEvent(display, source, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

void EditorWindowX11::ReplyDndStatus(bool accept) {
  const long action = accept ? static_cast<long>(gl_->xdnd_action_copy) : static_cast<long>(None);
  // Bit 1: positions keep coming while the pointer moves, since the pad under it matters.
  SendDndReply(static_cast<Display*>(display_), gl_->dnd_source, gl_->xdnd_status, window_,
               {(accept ? 1 : 0) | 2, 0, 0, action});
}

void EditorWindowX11::FinishDnd(bool accepted) {
  const long action = accepted ? static_cast<long>(gl_->xdnd_action_copy) : static_cast<long>(None);
  SendDndReply(static_cast<Display*>(display_), gl_->dnd_source, gl_->xdnd_finished, window_,
               {accepted ? 1 : 0, action, 0, 0});
  gl_->dnd_source = None;
  gl_->dnd_transferring = false;
  gl_->dnd_incremental = false;
  gl_->dnd_data.clear();
}

void EditorWindowX11::TakeDroppedData(void* event_pointer) {
  const XSelectionEvent& selection = static_cast<XEvent*>(event_pointer)->xselection;
  if (!gl_->dnd_transferring) return;
  if (selection.property == None) {
    FinishDnd(false);
    return;
  }
  auto* display = static_cast<Display*>(display_);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window_, gl_->drop_property, 0, kMaxDropBytes / 4, True,
                                       AnyPropertyType, &type, &format, &count, &remaining, &data) == Success;
  if (read && type == gl_->incr) {
    // A long list comes in pieces: deleting the property (done above) asks for each next one.
    gl_->dnd_incremental = true;
    if (data != nullptr) XFree(data);
    XFlush(display);
    return;
  }
  const bool whole = read && data != nullptr && format == 8 && remaining == 0;
  if (whole) gl_->dnd_data.assign(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  if (!whole) {
    FinishDnd(false);
    return;
  }
  DeliverDrop();
}

void EditorWindowX11::TakeDroppedChunk(void* /*event*/) {
  auto* display = static_cast<Display*>(display_);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window_, gl_->drop_property, 0, kMaxDropBytes / 4, True,
                                       AnyPropertyType, &type, &format, &count, &remaining, &data) == Success;
  XFlush(display);
  const bool ok = read && format == 8 && remaining == 0 && gl_->dnd_data.size() + count <= kMaxDropBytes;
  if (ok && data != nullptr) gl_->dnd_data.append(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  if (!ok) {
    FinishDnd(false);
  } else if (count == 0) {
    DeliverDrop();
  }
}

void EditorWindowX11::DeliverDrop() {
  const std::vector<std::string> paths = LocalPathsFromUriList(gl_->dnd_data);
  const float x = gl_->dnd_x;
  const float y = gl_->dnd_y;
  FinishDnd(true);
  if (paths.empty() || content_ == nullptr || imgui_ == nullptr) return;
  ImGuiContextGuard imgui_scope(imgui_);
  content_->OnDropFiles(paths, x, y);
}

void EditorWindowX11::AnswerSelectionRequest(void* event_pointer) {
  const XSelectionRequestEvent& request = static_cast<XEvent*>(event_pointer)->xselectionrequest;
  auto* display = static_cast<Display*>(display_);
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const Atom property = request.property != None ? request.property : request.target;
  if (request.selection == gl_->clipboard && request.owner == window_) {
    if (request.target == gl_->targets) {
      Atom offered[] = {gl_->targets, gl_->utf8_string, XA_STRING};
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 3);
      reply.xselection.property = property;
    } else if ((request.target == gl_->utf8_string || request.target == XA_STRING) &&
               clipboard_text_.size() <= kMaxClipboardBytes) {
      XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(clipboard_text_.data()),
                      static_cast<int>(clipboard_text_.size()));
      reply.xselection.property = property;
    }
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

void EditorWindowX11::SetClipboardText(const char* text) {
  if (display_ == nullptr || window_ == 0) return;
  auto* display = static_cast<Display*>(display_);
  clipboard_text_ = text != nullptr ? text : "";
  XSetSelectionOwner(display, gl_->clipboard, window_, CurrentTime);
  XFlush(display);
}

const char* EditorWindowX11::ClipboardText() {
  if (display_ == nullptr || window_ == 0 || gl_->connection_lost) return "";
  auto* display = static_cast<Display*>(display_);
  const Window owner = XGetSelectionOwner(display, gl_->clipboard);
  if (owner == window_) return clipboard_text_.c_str();
  if (owner == None) return "";
  XConvertSelection(display, gl_->clipboard, gl_->utf8_string, gl_->paste_property, window_, CurrentTime);
  XFlush(display);
  // The owner answers through the server; give it a tenth of a second, the frame waits meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  XEvent event;
  while (XCheckTypedWindowEvent(display, window_, SelectionNotify, &event) == False) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || gl_->connection_lost) return "";
    pollfd poll_fd{ConnectionNumber(display), POLLIN, 0};
    poll(&poll_fd, 1, static_cast<int>(left.count()));
  }
  if (event.xselection.property == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window_, gl_->paste_property, 0, kMaxClipboardBytes / 4, True, AnyPropertyType,
                         &type, &format, &count, &remaining, &data) != Success) {
    return "";
  }
  pasted_text_.clear();
  // Transfers in pieces (INCR) are only used for large texts, which the editor has no use for.
  if (data != nullptr && format == 8 && type != gl_->incr) pasted_text_.assign(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return pasted_text_.c_str();
}

void EditorWindowX11::UpdateCursor() {
  const ImGuiIO& io = ImGui::GetIO();
  const int shape = io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
  if (shape == cursor_shape_) return;
  cursor_shape_ = shape;
  const int slot = std::clamp(shape + 1, 0, static_cast<int>(std::size(cursors_)) - 1);
  auto* display = static_cast<Display*>(display_);
  if (cursors_[slot] == 0) cursors_[slot] = XCreateFontCursor(display, FontCursorOf(shape));
  XDefineCursor(display, window_, cursors_[slot]);
  XFlush(display);
}

bool EditorWindowX11::CountFrame() {
  if (frame_count_ == INT_MAX) return false;
  ++frame_count_;
  if (frame_count_ != ScreenshotTargetFrame(std::getenv("PADLOOM_EDITOR_SCREENSHOT_FRAME"))) return false;
  const char* path = std::getenv("PADLOOM_EDITOR_SCREENSHOT");
  return path != nullptr && path[0] != '\0';
}

void EditorWindowX11::WriteScreenshot() {
  const char* path = std::getenv("PADLOOM_EDITOR_SCREENSHOT");
  if (path == nullptr || path[0] == '\0') return;
  // GL rows start at the bottom, like a BMP's.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  WriteBmp24(path, width_, height_, pixels);
}

void EditorWindowX11::Frame() {
  if (in_frame_ || imgui_ == nullptr || gl_ == nullptr || gl_->connection_lost) return;
  in_frame_ = true;
  ProcessEvents();
  auto* display = static_cast<Display*>(display_);
  {
    GlCurrentScope gl_scope;
    if (!gl_->connection_lost && gl_scope.MakeCurrent(display, window_, gl_->context)) {
      ImGuiContextGuard imgui_scope(imgui_);
      ImGuiIO& io = ImGui::GetIO();
      if (scale_dirty_) {
        scale_dirty_ = false;
        redraw_ = true;  // the rebuilt font texture may come back under the same name
        content_->ApplyScale(scale_);
        // The renderer uploads the rebuilt font atlas when it recreates its objects in the next NewFrame.
        ImGui_ImplOpenGL3_DestroyDeviceObjects();
      }
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = has_frame_time_ ? std::chrono::duration<double>(now - last_frame_).count() : 1.0 / 60.0;
      last_frame_ = now;
      has_frame_time_ = true;
      io.DeltaTime = static_cast<float>(std::clamp(elapsed, 1e-4, 1.0));
      io.DisplaySize = ImVec2(static_cast<float>(width_), static_cast<float>(height_));
      io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
      layout_stale_ = false;
      input_.ApplyTo(io);
      // What one pass cannot take (a key tapped twice, a click's release) gets passes of its own now,
      // drawn into nothing, so every change that came before the frame acts in it, in order.
      for (int pass = 1; pass < kMaxInputPasses && !input_.Empty(); ++pass) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        content_->Draw();
        ImGui::EndFrame();
        io.DeltaTime = kInputPassSeconds;
        input_.ApplyTo(io);
      }

      ImGui_ImplOpenGL3_NewFrame();
      ImGui::NewFrame();
      content_->Draw();
      ImGui::Render();
      const bool screenshot_due = CountFrame();
      // The same picture is not drawn again: the window keeps showing it until it is exposed.
      if (drawn_.Changed(*ImGui::GetDrawData()) || redraw_ || screenshot_due) {
        // Mesa's software renderer takes a window's new size only at the swap after it: the first picture
        // at a new size lands in the old buffer, shifted by the height's change, so it is drawn twice.
        const bool resized = std::exchange(resized_, false);
        // Only what changed is drawn again where the back buffer still holds the last picture.
        const std::vector<PixelRect>& changed = damage_.Update(
            *ImGui::GetDrawData(), !gl_->back_buffer_kept || resized || std::exchange(redraw_, false));
        ++drawn_frame_count_;
        if (!damage_.Whole()) ++partly_drawn_frame_count_;
        for (int pass = resized ? 0 : 1; pass < 2; ++pass) {
          glViewport(0, 0, width_, height_);
          glClearColor(kClearRed, kClearGreen, kClearBlue, 1.0f);
          if (damage_.Whole()) {
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
          } else {
            glEnable(GL_SCISSOR_TEST);
            for (const PixelRect& r : changed) {
              glScissor(r.x0, height_ - r.y1, r.x1 - r.x0, r.y1 - r.y0);
              glClear(GL_COLOR_BUFFER_BIT);
            }
            glDisable(GL_SCISSOR_TEST);
            ImGui_ImplOpenGL3_RenderDrawData(&damage_.Restricted(*ImGui::GetDrawData()));
          }
          if (screenshot_due && pass == 1) WriteScreenshot();
          glXSwapBuffers(display, window_);
        }
      }
      UpdateCursor();
      content_->AfterFrame();
    }
  }
  in_frame_ = false;
}

void EditorWindowX11::Close() {
  auto* display = static_cast<Display*>(display_);
  if (imgui_ != nullptr) {
    GlCurrentScope gl_scope;
    gl_scope.MakeCurrent(display, window_, gl_->context);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(imgui_);
    content_.reset();
    if (gl_->renderer_ready) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(imgui_);
    ImGui::SetCurrentContext(previous == imgui_ ? nullptr : previous);
    imgui_ = nullptr;
  }
  content_.reset();
  if (display == nullptr) return;
  if (gl_->context != nullptr) {
    if (glXGetCurrentContext() == gl_->context) glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, gl_->context);
    gl_->context = nullptr;
  }
  if (gl_->input_context != nullptr) XDestroyIC(gl_->input_context);
  gl_->input_context = nullptr;
  if (gl_->input_method != nullptr) XCloseIM(gl_->input_method);
  gl_->input_method = nullptr;
  for (unsigned long& cursor : cursors_) {
    if (cursor != 0) XFreeCursor(display, cursor);
    cursor = 0;
  }
  // The host often destroys its window, and ours with it, first: the error that gives is swallowed.
  if (window_ != 0) XDestroyWindow(display, window_);
  window_ = 0;
  if (colormap_ != 0) XFreeColormap(display, colormap_);
  colormap_ = 0;
  if (!gl_->connection_lost) XSync(display, False);
  UnregisterDisplay(display);
  XCloseDisplay(display);
  display_ = nullptr;
}

}  // namespace padloom
