/*
 * Turns key presses into typed text for the input queue. Open sets the locale modifiers, opens the
 * locale's input method and an input context that draws no preedit or status, and adds to the
 * window's event mask the events the method filters. If either the method or the context cannot be
 * opened, both handles stay null. Close destroys the context before the method. TypeKey looks text
 * up through the context when there is one, and otherwise by the key's keysym alone.
 */
#include "editor/x11_input_method.h"

#include <cstdint>
#include <string>

#include <X11/Xutil.h>

#include "client/text.h"
#include "editor/input_queue.h"
#include "editor/x11_keys.h"

namespace padloom {

void X11InputMethod::Open(Display* display, Window window) {
  // An empty string takes the modifiers from the XMODIFIERS environment variable.
  XSetLocaleModifiers("");
  input_method_ = XOpenIM(display, nullptr, nullptr, nullptr);
  if (input_method_ == nullptr) return;
  input_context_ = XCreateIC(input_method_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                             window, XNFocusWindow, window, nullptr);
  if (input_context_ == nullptr) {
    XCloseIM(input_method_);
    input_method_ = nullptr;
    return;
  }
  long filter_events = 0;
  if (XGetICValues(input_context_, XNFilterEvents, &filter_events, nullptr) == nullptr && filter_events != 0) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XSelectInput(display, window, attributes.your_event_mask | filter_events);
  }
}

void X11InputMethod::Close() {
  if (input_context_ != nullptr) XDestroyIC(input_context_);
  input_context_ = nullptr;
  if (input_method_ != nullptr) XCloseIM(input_method_);
  input_method_ = nullptr;
}

void X11InputMethod::Focus(bool focused) {
  if (input_context_ == nullptr) return;
  if (focused) {
    XSetICFocus(input_context_);
  } else {
    XUnsetICFocus(input_context_);
  }
}

void X11InputMethod::TypeKey(XKeyEvent& key, bool typing, InputQueue& input) {
  if (input_context_ != nullptr) {
    char buffer[64];
    std::string text;
    KeySym sym = NoSymbol;
    Status status = 0;
    int length = Xutf8LookupString(input_context_, &key, buffer, sizeof buffer, &sym, &status);
    // The first lookup goes into 64 bytes. For longer text, XBufferOverflow reports the needed
    // length and the key is looked up again into a buffer of that size.
    if (status == XBufferOverflow && length > 0) {
      text.resize(static_cast<std::size_t>(length));
      length = Xutf8LookupString(input_context_, &key, text.data(), length, &sym, &status);
    } else if (length > 0) {
      text.assign(buffer, static_cast<std::size_t>(length));
    }
    // The key has already passed through the input method before this check, so its state stays in
    // step even when nothing is typed.
    if (!typing || (status != XLookupChars && status != XLookupBoth) || length <= 0) return;
    text.resize(static_cast<std::size_t>(length));
    for (const char32_t codepoint : kelvara::Utf8ToUtf32(text)) input.Text(codepoint);
    return;
  }
  char text[32];
  KeySym sym = NoSymbol;
  const int length = XLookupString(&key, text, sizeof text, &sym, nullptr);
  if (!typing) return;
  std::uint32_t codepoint = KeysymToCodepoint(sym);
  // A keysym with no code point falls back to the single Latin-1 byte that XLookupString produced.
  if (codepoint == 0 && length == 1) codepoint = static_cast<unsigned char>(text[0]);
  if (codepoint != 0) input.Text(codepoint);
}

}  // namespace padloom
