/*
 * Makes the window an XDND drop target for text/uri-list. Open must run first: it interns the
 * atoms and sets XdndAware. HandleClientMessage follows the drag. XdndEnter records the source,
 * its version and whether it offers the URI list. XdndPosition stores the pointer in window
 * coordinates and answers with XdndStatus. XdndDrop asks the server to convert XdndSelection into
 * a property on this window. The answer then arrives as a SelectionNotify, which TakeData reads
 * whole or treats as the start of an INCR transfer. After that, PropertyNotify events bring each
 * piece to TakeChunk. Deliver hands the paths and the point to the caller, and Finish sends
 * XdndFinished and resets the shared state.
 */
#include "editor/x11_dnd.h"

#include <algorithm>
#include <array>

#include <X11/Xatom.h>

#include "editor/uri_list.h"

namespace padloom {
namespace {

// The highest protocol version this target speaks; a source's version is capped to it on
// XdndEnter.
constexpr long kXdndVersion = 5;
// A dropped list of file addresses larger than this is refused: it is no list of files a person dragged.
constexpr std::size_t kMaxDropBytes = 4 * 1024 * 1024;

// An XDND message from `window` to the drag's source, with its data words 1 to 4.
void SendDndReply(Display* display, Window source, Atom type, Window window, const std::array<long, 4>& words) {
  XEvent reply{};
  reply.xclient.type = ClientMessage;
  reply.xclient.display = display;
  reply.xclient.window = source;
  reply.xclient.message_type = type;
  reply.xclient.format = 32;
  // Word 0 of every XDND message is the sending window; the four given words fill l[1] to l[4].
  reply.xclient.data.l[0] = static_cast<long>(window);
  for (size_t i = 0; i < words.size(); ++i) reply.xclient.data.l[i + 1] = words[i];
  XSendEvent(display, source, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

void X11DropTarget::Open(Display* display, Window window) {
  display_ = display;
  window_ = window;
  incr_ = XInternAtom(display, "INCR", False);
  xdnd_aware_ = XInternAtom(display, "XdndAware", False);
  xdnd_enter_ = XInternAtom(display, "XdndEnter", False);
  xdnd_position_ = XInternAtom(display, "XdndPosition", False);
  xdnd_status_ = XInternAtom(display, "XdndStatus", False);
  xdnd_leave_ = XInternAtom(display, "XdndLeave", False);
  xdnd_drop_ = XInternAtom(display, "XdndDrop", False);
  xdnd_finished_ = XInternAtom(display, "XdndFinished", False);
  xdnd_selection_ = XInternAtom(display, "XdndSelection", False);
  xdnd_type_list_ = XInternAtom(display, "XdndTypeList", False);
  xdnd_action_copy_ = XInternAtom(display, "XdndActionCopy", False);
  uri_list_ = XInternAtom(display, "text/uri-list", False);
  drop_property_ = XInternAtom(display, "PADLOOM_DROP", False);
  // XdndAware holds a single 32-bit ATOM whose value is the version number itself. Xlib passes
  // format-32 data as longs, hence an Atom variable.
  const Atom xdnd_version = kXdndVersion;
  XChangeProperty(display, window, xdnd_aware_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&xdnd_version), 1);
}

void X11DropTarget::HandleClientMessage(const XClientMessageEvent& message) {
  // Messages to other windows, or with byte or short data, are not XDND messages for this target.
  if (message.window != window_ || message.format != 32) return;
  const auto source = static_cast<Window>(message.data.l[0]);
  if (message.message_type == xdnd_enter_) {
    source_ = source;
    // The version sits in the top byte of word 1. For example, 0x05000001 gives 5, and a source at
    // version 7 is treated as 5.
    version_ = std::min((message.data.l[1] >> 24) & 0xFF, kXdndVersion);
    // Each enter replaces the earlier drag, and its offer is decided afresh.
    offers_uris_ = false;
    if ((message.data.l[1] & 1) != 0) {
      // More than three types: the full list is on the source window.
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long remaining = 0;
      unsigned char* data = nullptr;
      // Reads up to 1024 atoms of XdndTypeList from the source window, leaving the property in
      // place.
      if (XGetWindowProperty(display_, source, xdnd_type_list_, 0, 1024, False, XA_ATOM, &type, &format, &count,
                             &remaining, &data) == Success &&
          data != nullptr && format == 32) {
        const auto* types = reinterpret_cast<const Atom*>(data);
        offers_uris_ = std::find(types, types + count, uri_list_) != types + count;
      }
      if (data != nullptr) XFree(data);
    } else {
      // With three types or fewer, they arrive in words 2 to 4; unused words hold None.
      for (int i = 2; i < 5; ++i) offers_uris_ |= static_cast<Atom>(message.data.l[i]) == uri_list_;
    }
  } else if (message.message_type == xdnd_position_) {
    // Positions from any window other than the entered source are ignored.
    if (source != source_) return;
    // The root position is packed with x in the high 16 bits and y in the low 16; e.g. 0x012C00C8
    // gives x 300, y 200.
    const int root_x = static_cast<int>((message.data.l[2] >> 16) & 0xFFFF);
    const int root_y = static_cast<int>(message.data.l[2] & 0xFFFF);
    int x = 0;
    int y = 0;
    Window child = None;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    XTranslateCoordinates(display_, attributes.root, window_, root_x, root_y, &x, &y, &child);
    x_ = static_cast<float>(x);
    y_ = static_cast<float>(y);
    // Refused while an earlier drop is still arriving, so a second drop cannot start over its
    // data.
    ReplyStatus(offers_uris_ && !transferring_);
  } else if (message.message_type == xdnd_leave_) {
    // A leave during a transfer keeps the source, so the drop in progress can still be finished
    // with it.
    if (source == source_ && !transferring_) source_ = None;
  } else if (message.message_type == xdnd_drop_) {
    if (source != source_) return;
    // A refusal still answers with XdndFinished, so the source ends the drag.
    if (!offers_uris_ || transferring_) {
      Finish(false);
      return;
    }
    // The list arrives as a SelectionNotify on this connection, read when the host's fd says so.
    transferring_ = true;
    incremental_ = false;
    data_.clear();
    // Sources at version 1 and up send the drop's time in word 2, and the conversion asks for the
    // selection as of that time.
    const Time time = version_ >= 1 ? static_cast<Time>(message.data.l[2]) : CurrentTime;
    // Cleared first, so no value left from an earlier transfer can be read as this one.
    XDeleteProperty(display_, window_, drop_property_);
    XConvertSelection(display_, xdnd_selection_, uri_list_, drop_property_, window_, time);
    XFlush(display_);
  }
}

DroppedFiles X11DropTarget::HandleSelectionNotify(const XSelectionEvent& selection) {
  // SelectionNotify events for other selections, such as a late clipboard answer, or any arriving
  // outside a transfer, yield nothing.
  if (selection.requestor != window_ || selection.selection != xdnd_selection_ || !transferring_) return {};
  // None means the source could not convert the list, so the drop ends as refused.
  if (selection.property == None) {
    Finish(false);
    return {};
  }
  return TakeData();
}

DroppedFiles X11DropTarget::HandlePropertyNotify(const XPropertyEvent& property) {
  // Only new values of the drop property during an INCR transfer are pieces. The deletions made by
  // the reads themselves also raise PropertyNotify, with PropertyDelete, and are skipped here.
  if (property.window != window_ || property.atom != drop_property_ || property.state != PropertyNewValue ||
      !incremental_) {
    return {};
  }
  return TakeChunk();
}

void X11DropTarget::ReplyStatus(bool accept) {
  // XdndStatus carries acceptance in bit 0 of word 1 and the action in word 4; the action is None
  // when refused.
  const long action = accept ? static_cast<long>(xdnd_action_copy_) : static_cast<long>(None);
  // Bit 1: positions keep coming while the pointer moves, since the pad under it matters.
  SendDndReply(display_, source_, xdnd_status_, window_, {(accept ? 1 : 0) | 2, 0, 0, action});
}

void X11DropTarget::Finish(bool accepted) {
  const long action = accepted ? static_cast<long>(xdnd_action_copy_) : static_cast<long>(None);
  // XdndFinished carries acceptance in bit 0 of word 1 and the performed action in word 2.
  SendDndReply(display_, source_, xdnd_finished_, window_, {accepted ? 1 : 0, action, 0, 0});
  // Clears every piece of transfer state, so the next XdndEnter starts clean.
  source_ = None;
  transferring_ = false;
  incremental_ = false;
  data_.clear();
}

DroppedFiles X11DropTarget::TakeData() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // Reads up to kMaxDropBytes, given in 32-bit units: 4 MiB / 4.
  const bool read = XGetWindowProperty(display_, window_, drop_property_, 0, kMaxDropBytes / 4, True,
                                       AnyPropertyType, &type, &format, &count, &remaining, &data) == Success;
  if (read && type == incr_) {
    // A long list comes in pieces: deleting the property (done above) asks for each next one.
    incremental_ = true;
    if (data != nullptr) XFree(data);
    XFlush(display_);
    return {};
  }
  // Anything but one complete 8-bit read is refused; a list longer than kMaxDropBytes leaves bytes
  // remaining and ends the drop.
  const bool whole = read && data != nullptr && format == 8 && remaining == 0;
  if (whole) data_.assign(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  if (!whole) {
    Finish(false);
    return {};
  }
  return Deliver();
}

DroppedFiles X11DropTarget::TakeChunk() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display_, window_, drop_property_, 0, kMaxDropBytes / 4, True,
                                       AnyPropertyType, &type, &format, &count, &remaining, &data) == Success;
  XFlush(display_);
  // Each piece must arrive whole and keep the total within kMaxDropBytes; e.g. with 4 MiB already
  // held, any non-empty piece ends the drop as refused.
  const bool ok = read && format == 8 && remaining == 0 && data_.size() + count <= kMaxDropBytes;
  if (ok && data != nullptr) data_.append(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  if (!ok) {
    Finish(false);
    return {};
  }
  // An empty piece marks the end of an INCR transfer; until it comes, each piece yields no paths.
  return count == 0 ? Deliver() : DroppedFiles{};
}

DroppedFiles X11DropTarget::Deliver() {
  // The point is the one from the last XdndPosition. The paths are taken before Finish(true) runs,
  // because Finish clears data_.
  DroppedFiles dropped{LocalPathsFromUriList(data_), x_, y_};
  Finish(true);
  return dropped;
}

}  // namespace padloom
