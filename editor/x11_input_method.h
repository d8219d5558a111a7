#pragma once

#include <X11/Xlib.h>

namespace padloom {

class InputQueue;

// Dead keys, compose sequences and input methods of every layout reach text fields through XIM; without
// one, keys are looked up by their keysym alone.
class X11InputMethod {
 public:
  X11InputMethod() = default;
  X11InputMethod(const X11InputMethod&) = delete;
  X11InputMethod& operator=(const X11InputMethod&) = delete;

  // Opens the locale's input method for window and asks for the events it filters; nothing when there is none.
  void Open(Display* display, Window window);
  // Before the connection closes.
  void Close();
  void Focus(bool focused);
  // Queues the text a key press types; typing false (Ctrl or Alt held) types nothing, though the input
  // method still sees the key.
  void TypeKey(XKeyEvent& key, bool typing, InputQueue& input);

 private:
  XIM input_method_ = nullptr;
  XIC input_context_ = nullptr;
};

}  // namespace padloom
