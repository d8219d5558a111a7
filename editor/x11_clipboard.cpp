/*
 * Keeps this window's side of the X11 CLIPBOARD selection. Open interns the atoms and must run
 * before anything else. SetText keeps a copy of the text and takes ownership of the selection, and
 * AnswerSelectionRequest serves that copy to other clients as a SelectionNotify reply. Text reads
 * the clipboard: when this window is the owner it returns its own copy, and otherwise it asks the
 * owner to convert the selection into a property on this window and waits briefly for the answer.
 * Own text and pasted text are kept in separate strings, so a paste never overwrites what this
 * window offers.
 */
#include "editor/x11_clipboard.h"

#include <chrono>

#include <poll.h>

#include <X11/Xatom.h>

namespace padloom {
namespace {

// Limits clipboard text both ways: own text above this size is refused to requestors, and a paste
// reads at most this many bytes. XGetWindowProperty counts its length in 32-bit units, hence the
// division by 4 below.
constexpr std::size_t kMaxClipboardBytes = 256 * 1024;

}  // namespace

void X11Clipboard::Open(Display* display, Window window) {
  display_ = display;
  window_ = window;
  clipboard_ = XInternAtom(display, "CLIPBOARD", False);
  targets_ = XInternAtom(display, "TARGETS", False);
  utf8_string_ = XInternAtom(display, "UTF8_STRING", False);
  incr_ = XInternAtom(display, "INCR", False);
  paste_property_ = XInternAtom(display, "PADLOOM_PASTE", False);
}

void X11Clipboard::AnswerSelectionRequest(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  // By the ICCCM convention, a requestor that names no property is an obsolete client, and the
  // reply then uses the target atom as the property.
  const Atom property = request.property != None ? request.property : request.target;
  // Only requests for CLIPBOARD that name this window as owner are served; any other request
  // leaves the reply's property None, which tells the requestor the conversion was refused.
  if (request.selection == clipboard_ && request.owner == window_) {
    if (request.target == targets_) {
      // TARGETS lists the forms this window can give, so a requestor can choose one before asking
      // for the text.
      Atom offered[] = {targets_, utf8_string_, XA_STRING};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 3);
      reply.xselection.property = property;
    } else if ((request.target == utf8_string_ || request.target == XA_STRING) &&
               text_.size() <= kMaxClipboardBytes) {
      // The same bytes go out under either UTF8_STRING or STRING; format 8 makes the element count
      // the byte length.
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.xselection.property = property;
    }
  }
  // A reply goes out on every path, whether success or refusal, so the requestor is not left
  // waiting on this window.
  XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
  XFlush(display_);
}

void X11Clipboard::SetText(const char* text) {
  // A null text becomes empty, and the window still takes ownership.
  text_ = text != nullptr ? text : "";
  XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
  XFlush(display_);
}

const char* X11Clipboard::Text(const bool& connection_lost) {
  const Window owner = XGetSelectionOwner(display_, clipboard_);
  // Served from its own copy, because while the loop below waits, no SelectionRequest sent to this
  // window would be answered.
  if (owner == window_) return text_.c_str();
  if (owner == None) return "";
  XConvertSelection(display_, clipboard_, utf8_string_, paste_property_, window_, CurrentTime);
  XFlush(display_);
  // The owner answers through the server; give it a tenth of a second, the frame waits meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  XEvent event;
  // Only this window's SelectionNotify is taken, and other events stay queued. Between checks,
  // poll sleeps on the connection's fd for the time left, e.g. 70 ms after 30 ms have passed.
  while (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event) == False) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || connection_lost) return "";
    pollfd poll_fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&poll_fd, 1, static_cast<int>(left.count()));
  }
  // None means the owner refused or could not give UTF8_STRING.
  if (event.xselection.property == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // Delete True removes the property once it has been read in full, so the next paste does not
  // find an old value.
  if (XGetWindowProperty(display_, window_, paste_property_, 0, kMaxClipboardBytes / 4, True, AnyPropertyType,
                         &type, &format, &count, &remaining, &data) != Success) {
    return "";
  }
  // Cleared first, so a failed or non-text answer returns empty rather than the previous paste.
  pasted_text_.clear();
  // Transfers in pieces (INCR) are only used for large texts, which the editor has no use for.
  if (data != nullptr && format == 8 && type != incr_) pasted_text_.assign(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return pasted_text_.c_str();
}

}  // namespace padloom
