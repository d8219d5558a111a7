#include "editor/x11_window.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "editor/editor_window.h"
#include "editor/glx_context.h"
#include "editor/gl_frame.h"
#include "editor/screenshot.h"
#include "editor/x11_clipboard.h"
#include "editor/x11_dnd.h"
#include "editor/x11_errors.h"
#include "editor/x11_input_method.h"
#include "editor/x11_keys.h"

namespace padloom {
namespace {

// Passes of Dear ImGui one frame may run for the input that arrived before it (each takes one change of
// a key or button), and the clock step of each pass after the first.
constexpr int kMaxInputPasses = 64;
constexpr float kInputPassSeconds = 1e-4f;
// An event time that gives a difference to the steady clock this much above the smallest seen means the
// server's clock moved (wrapped or restarted): the estimate starts again.
constexpr int64_t kClockResetMs = 2000;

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
  X11Clipboard clipboard;
  X11InputMethod input_method;
  X11DropTarget drop_target;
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

  const GlxWindowConfig chosen = ChooseGlxConfig(display, screen);
  XVisualInfo* visual = chosen.visual;
  gl_->back_buffer_kept = chosen.back_buffer_kept;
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

  const GlxContext made = CreateGlxContext(display, screen, chosen.config);
  gl_->context = made.context;
  if (gl_->context == nullptr) return fail();

  gl_->clipboard.Open(display, window_);
  gl_->drop_target.Open(display, window_);
  gl_->input_method.Open(display, window_);

  {
    GlCurrentScope gl_scope;
    if (!gl_scope.MakeCurrent(display, window_, gl_->context)) return fail();
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (version == nullptr || std::atoi(version) < 3) return fail();
    TurnOffSwapWait(display, screen, window_);

    ImGuiContext* previous = ImGui::GetCurrentContext();
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    IMGUI_CHECKVERSION();
    ImGuiIO& io = ImGui::GetIO();
    SetUpImGuiIo(io);
    io.GetClipboardTextFn = &GetClipboardThunk;
    io.SetClipboardTextFn = &SetClipboardThunk;
    io.ClipboardUserData = this;
    gl_->renderer_ready = ImGui_ImplOpenGL3_Init(made.glsl_version);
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
      gl_->input_method.Focus(true);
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
      gl_->input_method.Focus(false);
      if (content_ != nullptr) content_->FocusLost();
      break;
    case SelectionRequest:
      gl_->clipboard.AnswerSelectionRequest(event.xselectionrequest);
      break;
    case MappingNotify:
      // A new keyboard layout: keys are looked up in the new map from now on.
      XRefreshKeyboardMapping(&event.xmapping);
      break;
    case ClientMessage:
      gl_->drop_target.HandleClientMessage(event.xclient);
      break;
    case SelectionNotify:
      DeliverDrop(gl_->drop_target.HandleSelectionNotify(event.xselection));
      break;
    case PropertyNotify:
      DeliverDrop(gl_->drop_target.HandlePropertyNotify(event.xproperty));
      break;
    default:
      break;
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
  gl_->input_method.TypeKey(key, typing, input_);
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

void EditorWindowX11::DeliverDrop(const DroppedFiles& dropped) {
  if (dropped.paths.empty() || content_ == nullptr || imgui_ == nullptr) return;
  ImGuiContextGuard imgui_scope(imgui_);
  content_->OnDropFiles(dropped.paths, dropped.x, dropped.y);
}

void EditorWindowX11::SetClipboardText(const char* text) {
  if (display_ == nullptr || window_ == 0) return;
  gl_->clipboard.SetText(text);
}

const char* EditorWindowX11::ClipboardText() {
  if (display_ == nullptr || window_ == 0 || gl_->connection_lost) return "";
  return gl_->clipboard.Text(gl_->connection_lost);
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
  return ScreenshotDue(frame_count_);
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
          DrawPicture(*ImGui::GetDrawData(), damage_, changed, width_, height_);
          if (screenshot_due && pass == 1) WriteScreenshot(width_, height_);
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
  gl_->input_method.Close();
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
