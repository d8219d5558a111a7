#pragma once
// The standalone program's top-level X11 window, on a connection of its own; the editor goes inside it.

#include <memory>
#include <string>

namespace padloom::standalone {

class TopWindow {
 public:
  // Null with a reason in *error when no X display can be opened.
  static std::unique_ptr<TopWindow> Open(int width, int height, std::string* error);
  ~TopWindow();
  TopWindow(const TopWindow&) = delete;
  TopWindow& operator=(const TopWindow&) = delete;

  unsigned long id() const { return window_; }
  int fd() const;
  void Resize(int width, int height);
  void SetMinimumSize(int width, int height);
  void SetTitle(const std::string& title);
  // The X resource database's text (the desktop's settings, such as Xft.dpi), empty when there is none.
  std::string Resources() const;

  struct Events {
    bool close = false;    // the user closed the window
    bool resized = false;  // width and height hold the new size
    int width = 0;
    int height = 0;
  };
  // Reads what the connection has: size changes and the close request.
  Events Read();

 private:
  TopWindow(void* display, unsigned long window, unsigned long delete_atom, int width, int height);
  void* display_;
  unsigned long window_;
  unsigned long delete_atom_;
  int width_;
  int height_;
};

}  // namespace padloom::standalone
