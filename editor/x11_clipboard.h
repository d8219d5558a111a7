#pragma once

#include <string>

#include <X11/Xlib.h>

namespace padloom {

// Text on the X11 CLIPBOARD selection, given and taken for one window.
class X11Clipboard {
 public:
  void Open(Display* display, Window window);
  // Both for an open window only. Owns the clipboard with this text from now on.
  void SetText(const char* text);
  // The clipboard's text, asked of its owner; empty when there is none, it is not text, or the owner does
  // not answer in a tenth of a second (or connection_lost, set by the connection's exit handler, turns
  // true meanwhile). Valid until the next call.
  const char* Text(const bool& connection_lost);
  // Answers another client's request for what the clipboard holds while this window owns it.
  void AnswerSelectionRequest(const XSelectionRequestEvent& request);

 private:
  Display* display_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom utf8_string_ = None;
  Atom incr_ = None;
  Atom paste_property_ = None;
  std::string text_;
  std::string pasted_text_;
};

}  // namespace padloom
