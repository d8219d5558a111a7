#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "editor/draw_record.h"
#include "editor/frame_damage.h"
#include "editor/input_queue.h"

struct ImGuiContext;

namespace padloom {

struct DroppedFiles;

// What an editor window draws: fonts and style for a scale, one frame, and the work after a frame.
class WindowContent {
 public:
  virtual ~WindowContent() = default;
  virtual void ApplyScale(float scale) = 0;
  virtual void Draw() = 0;
  virtual void AfterFrame() = 0;
  // Files dropped on the window at client point (x, y), as UTF-8 paths (or whatever bytes the names have).
  virtual void OnDropFiles(const std::vector<std::string>& /*paths*/, float /*x*/, float /*y*/) {}
  // The window lost the keyboard focus.
  virtual void FocusLost() {}
  // A key went down or up (native key index), handed over as soon as its event is read, with whether Ctrl
  // or Alt was held and the steady-clock time it was made at (nanoseconds). True when the content took
  // it: Dear ImGui then never sees it (a release of a key Dear ImGui holds down reaches it all the same).
  // input_waiting: input that may change where the key goes (a click, another key, text) came before it
  // and Dear ImGui has not seen it yet.
  virtual bool KeyNow(int /*key*/, bool /*down*/, bool /*modifier_held*/, int64_t /*time_ns*/,
                      bool /*input_waiting*/) {
    return false;
  }
  // The left button went down or up at client point (x, y), with the steady-clock time it was made at,
  // handed over as soon as its event is read, before Dear ImGui gets it; every change Dear ImGui gets is
  // offered, in order. other_input_waiting: input other than pointer moves and left-button changes came
  // since the last frame and Dear ImGui has not seen it yet, or the picture's size or scale changed
  // since the last frame laid it out. True when the change did at once all that can matter to the
  // input after it (it played a pad or ended one).
  virtual bool ClickNow(bool /*down*/, float /*x*/, float /*y*/, int64_t /*time_ns*/,
                        bool /*other_input_waiting*/) {
    return false;
  }
};

// Makes the content once the native window exists; gets the window's X id.
using WindowContentFactory = std::function<std::unique_ptr<WindowContent>(unsigned long window)>;

// True when an X display can be opened (DISPLAY names a server that answers).
bool X11DisplayAvailable();

// The editor's native window on Linux: an X11 child window of the host's window on an X connection of its
// own, a GLX OpenGL 3 context, and a Dear ImGui context with the OpenGL3 renderer. Frames and X events are
// driven from outside (the host's timer and fd support): Frame() draws one frame, ProcessEvents() reads
// what the X connection has. Everything runs on the host's main thread.
class EditorWindowX11 {
 public:
  EditorWindowX11(int width, int height, double scale, WindowContentFactory make_content);
  ~EditorWindowX11();
  EditorWindowX11(const EditorWindowX11&) = delete;
  EditorWindowX11& operator=(const EditorWindowX11&) = delete;

  // Creates the window in parent (an X window id), or moves the existing one there. False when the
  // window, the GL context or Dear ImGui cannot be set up; what was made is released.
  bool Attach(unsigned long parent);
  void SetSize(int width, int height);
  void SetScale(double scale);
  void Show(bool visible);

  // The X connection's file descriptor, -1 before Attach.
  int EventFd() const;
  void ProcessEvents();
  // The X server went away: nothing is drawn or read any more.
  bool ConnectionLost() const;
  void Frame();

  unsigned long NativeWindow() const { return window_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Frames run, and of those the ones drawn (a frame that would draw the picture already shown is not).
  int FrameCount() const { return frame_count_; }
  int DrawnFrameCount() const { return drawn_frame_count_; }
  // Of the frames drawn, those drawn only where the picture changed.
  int PartlyDrawnFrameCount() const { return partly_drawn_frame_count_; }

  // Clipboard through the X11 CLIPBOARD selection (what Dear ImGui's io callbacks call).
  void SetClipboardText(const char* text);
  const char* ClipboardText();

 private:
  struct Gl;

  void Close();
  void HandleEvent(void* event);
  void HandleKeyPress(void* event);
  // Hands files dropped on the window to the content.
  void DeliverDrop(const DroppedFiles& dropped);
  void UpdateCursor();
  // The steady-clock time (nanoseconds) of an event stamped with the X server's time in milliseconds.
  int64_t EventTimeNs(unsigned long server_ms);
  // Offers a key to the content at once; true when the content took it.
  bool OfferKey(int key, bool down, unsigned state, unsigned long server_ms);
  // Offers a left-button change to the content at once; true when it settled it there.
  bool OfferClick(bool down, float x, float y, unsigned long server_ms);
  // Counts the frame; true when it is the one to take the screenshot of.
  bool CountFrame();

  int width_;
  int height_;
  float scale_;
  bool scale_dirty_ = false;
  bool in_frame_ = false;
  int frame_count_ = 0;
  int drawn_frame_count_ = 0;
  int partly_drawn_frame_count_ = 0;
  // An expose or a new size asks for the next frame to be drawn even when its picture is unchanged.
  bool redraw_ = true;
  bool resized_ = false;
  // The size or scale changed since the last frame laid the picture out.
  bool layout_stale_ = false;
  DrawDataRecord drawn_;
  // Where the picture in the back buffer differs from the next one, when the back buffer keeps it.
  FrameDamage damage_;
  WindowContentFactory make_content_;

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  unsigned long colormap_ = 0;
  std::unique_ptr<Gl> gl_;
  ImGuiContext* imgui_ = nullptr;
  std::unique_ptr<WindowContent> content_;
  InputQueue input_;
  // Keys held when the focus went: the pointer may still be over the window, and X then hands it their
  // repeats, which must not start pads again. Cleared by each key's release and when the focus returns.
  std::bitset<kKeyIndexCount> held_at_focus_loss_;
  // Keys down now, whoever took them.
  std::bitset<kKeyIndexCount> keys_held_;
  // This process's steady clock minus the server's clock, in milliseconds: the smallest difference seen,
  // from the event that reached the window quickest.
  int64_t clock_offset_ms_ = 0;
  bool has_clock_offset_ = false;
  std::chrono::steady_clock::time_point last_frame_{};
  bool has_frame_time_ = false;
  int cursor_shape_ = -2;
  unsigned long cursors_[16] = {};
};

}  // namespace padloom
