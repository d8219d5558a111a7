#pragma once

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

// Windowed tests hold the GL driver first, as the standalone program does.
#include "editor/gl_driver_hold.h"

namespace padloom::testing_x11 {

// A mapped top-level window on a test connection of its own: the host's window an editor goes into.
class ParentWindow {
 public:
  ParentWindow(int width, int height);
  ~ParentWindow();
  ParentWindow(const ParentWindow&) = delete;
  ParentWindow& operator=(const ParentWindow&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }

  std::vector<Window> Children() const;
  // Whether the keyboard focus is on a window in this one (the editor's, once a click gave it the keys).
  bool ChildHasFocus() const;
  bool Viewable(Window w) const;
  // Width and height of a window as the server has it.
  std::pair<int, int> SizeOf(Window w) const;
  // Destroys the window (what a host may do before it destroys the editor).
  void Destroy();

  // Events as a user would make them, sent straight to the target window.
  void SendClick(Window target, int x, int y) const;
  void SendKeyTap(Window target, KeySym sym) const;

 private:
  Display* display_;
  Window window_;
};

// An X server of the test's own (Xvfb), made the DISPLAY while it lives, to be killed under a window.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  bool running() const { return pid_ > 0; }
  // A mapped top-level window on a connection of the host's own to this server. The connection is
  // never used again (after Kill, Xlib's default handler would end the process, as for any host) and
  // stays reachable, so it is no leak.
  Window HostWindow(int width, int height);
  void Kill();

 private:
  int pid_ = -1;
  std::string saved_display_;
};

// Clients connected to the X server (X-Resource extension), -1 when it cannot be asked.
int XClientCount();

// What a window left behind would show up in: X clients, and this process's open fds and threads.
struct ResourceCounts {
  int x_clients = 0;
  int fds = 0;
  int threads = 0;
  static ResourceCounts Now();
};

// Runs cycle once (the first loads the GL driver for good), then `times` times, and expects the counts
// to be as they were after the first.
void ExpectCyclesLeaveNothing(const std::function<void()>& cycle, int times);

// Input as a person gives it, through the XTEST extension on a connection of its own: it goes where a
// real mouse and keyboard would (the window under the pointer, the focused window). Root coordinates.
class XTestInput {
 public:
  XTestInput();
  ~XTestInput();
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;
  bool available() const { return available_; }

  void MoveTo(int x, int y);
  void Button(int button, bool down);
  void Key(KeySym sym, bool down);

 private:
  Display* display_;
  bool available_ = false;
};

// A drag source as file managers are one (XDND version 5): offers "text/uri-list" with the given text
// and drops it on the target window at a root point. The steps are separate so that the editor's side
// (which runs in the test's host loop) can answer between them.
class XdndSource {
 public:
  explicit XdndSource(std::string uri_list);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // Enter and a position; then Status() tells whether the target accepted.
  void EnterAndMove(Window target, int root_x, int root_y);
  void Drop();
  // Serves selection requests and reads replies; call while waiting.
  void Poll();
  bool status_seen() const { return status_seen_; }
  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }
  bool finished_ok() const { return finished_ok_; }
  int version_announced(Window target) const;

 private:
  void Send(Atom type, long l1, long l2, long l3, long l4);

  Display* display_;
  Window window_;
  Window target_ = 0;
  std::string data_;
  bool status_seen_ = false;
  bool accepted_ = false;
  bool finished_ = false;
  bool finished_ok_ = false;
};

struct Bmp {
  bool valid = false;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
  // Blue, green, red of pixel (x, y), y counted from the top.
  std::vector<int> Pixel(int x, int y) const;
};
Bmp ReadBmp(const std::string& path);

// Red, green, blue of pixel (x, y) of a window as the X server shows it; empty when it cannot be read.
std::vector<int> WindowPixel(Display* display, Window window, int x, int y);

}  // namespace padloom::testing_x11
