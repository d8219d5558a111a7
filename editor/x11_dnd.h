#pragma once

#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace padloom {

// Files dropped on the window at client point (x, y); no paths when nothing usable was dropped.
struct DroppedFiles {
  std::vector<std::string> paths;
  float x = 0;
  float y = 0;
};

// The window as an XDND drop target for file managers' lists of file addresses (text/uri-list): the drag
// now over the window, its source and what it offers, and the transfer of a drop, whole or in pieces.
class X11DropTarget {
 public:
  // Announces the XDND version the window speaks, which is what makes file managers drop on it.
  void Open(Display* display, Window window);
  // An XDND message to the window: enter, position, leave or drop.
  void HandleClientMessage(const XClientMessageEvent& message);
  // The dropped list, or the first word of a long one coming in pieces.
  DroppedFiles HandleSelectionNotify(const XSelectionEvent& selection);
  // The next piece of a long list.
  DroppedFiles HandlePropertyNotify(const XPropertyEvent& property);

 private:
  void ReplyStatus(bool accept);
  void Finish(bool accepted);
  DroppedFiles TakeData();
  DroppedFiles TakeChunk();
  DroppedFiles Deliver();

  Display* display_ = nullptr;
  Window window_ = None;
  Atom incr_ = None;
  Atom xdnd_aware_ = None;
  Atom xdnd_enter_ = None;
  Atom xdnd_position_ = None;
  Atom xdnd_status_ = None;
  Atom xdnd_leave_ = None;
  Atom xdnd_drop_ = None;
  Atom xdnd_finished_ = None;
  Atom xdnd_selection_ = None;
  Atom xdnd_type_list_ = None;
  Atom xdnd_action_copy_ = None;
  Atom uri_list_ = None;
  Atom drop_property_ = None;
  Window source_ = None;
  long version_ = 0;
  bool offers_uris_ = false;
  bool transferring_ = false;
  bool incremental_ = false;
  float x_ = 0;
  float y_ = 0;
  std::string data_;
};

}  // namespace padloom
