// Before any X header, whose macros (None, Bool) break it.
#include <gtest/gtest.h>

#include "tests/support/x11_test_support.h"

#include "tests/support/wait_for.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <stdexcept>

#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

// Passed to posix_spawnp so Xvfb starts with this process's environment as it stands at that
// moment.
extern char** environ;

namespace padloom::testing_x11 {

// The XSync makes the window exist and be mapped on the server before the constructor returns, so
// a test can hand it to an editor at once.
ParentWindow::ParentWindow(int width, int height) : display_(XOpenDisplay(nullptr)), window_(0) {
  if (display_ == nullptr) throw std::runtime_error("no X display");
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                BlackPixel(display_, screen));
  XMapWindow(display_, window_);
  XSync(display_, False);
}

// Destroy runs first because it needs the connection that XCloseDisplay ends; after an earlier
// Destroy it does nothing.
ParentWindow::~ParentWindow() {
  Destroy();
  XCloseDisplay(display_);
}

void ParentWindow::Destroy() {
  if (window_ == 0) return;
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  // Zeroing window_ makes a second call, the destructor's included, a no-op, and makes Children
  // return empty from then on.
  window_ = 0;
}

std::vector<Window> ParentWindow::Children() const {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> result;
  // Direct children only, in the order XQueryTree gives them; when the query fails or the window
  // is gone, the result is empty.
  if (window_ != 0 && XQueryTree(display_, window_, &root, &parent, &children, &count) != 0) {
    result.assign(children, children + count);
    if (children != nullptr) XFree(children);
  }
  return result;
}

bool ParentWindow::ChildHasFocus() const {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  const std::vector<Window> children = Children();
  // Compares against direct children only, so focus on a grandchild of the parent window gives
  // false.
  return std::find(children.begin(), children.end(), focus) != children.end();
}

bool ParentWindow::Viewable(Window w) const {
  XWindowAttributes attributes{};
  // A mapped window with an unmapped ancestor is not IsViewable, so it gives false, as an unknown
  // window does.
  return XGetWindowAttributes(display_, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

std::pair<int, int> ParentWindow::SizeOf(Window w) const {
  XWindowAttributes attributes{};
  // {0, 0} stands for a window the server no longer knows.
  if (XGetWindowAttributes(display_, w, &attributes) == 0) return {0, 0};
  return {attributes.width, attributes.height};
}

void ParentWindow::SendClick(Window target, int x, int y) const {
  // Press, then release, of button 1. The release's state holds Button1Mask because X reports the
  // state from before the event, when the button was still down.
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display_;
    event.xbutton.window = target;
    event.xbutton.root = DefaultRootWindow(display_);
    event.xbutton.time = CurrentTime;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.x_root = x;
    event.xbutton.y_root = y;
    event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(display_, target, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
  }
  XSync(display_, False);
}

void ParentWindow::SendKeyTap(Window target, KeySym sym) const {
  for (int type : {KeyPress, KeyRelease}) {
    XEvent event{};
    event.xkey.type = type;
    event.xkey.display = display_;
    event.xkey.window = target;
    event.xkey.root = DefaultRootWindow(display_);
    event.xkey.time = CurrentTime;
    // The keycode comes from the server's current keymap; no modifier state is set.
    event.xkey.keycode = XKeysymToKeycode(display_, sym);
    event.xkey.same_screen = True;
    XSendEvent(display_, target, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  XSync(display_, False);
}

// Xvfb picks a free display number and writes it, with a newline, to the fd named by -displayfd;
// the child inherits mkstemp's fd. The file is unlinked at once, so only the open fd keeps it.
// When mkstemp fails, pid_ stays -1 and DISPLAY is unchanged.
PrivateServer::PrivateServer() {
  if (const char* display = std::getenv("DISPLAY")) saved_display_ = display;
  char number_file[] = "/tmp/padloom-xvfb-XXXXXX";
  const int number_fd = mkstemp(number_file);
  if (number_fd < 0) return;
  std::remove(number_file);
  const std::string fd_argument = std::to_string(number_fd);
  const char* argv[] = {"Xvfb", "-displayfd", fd_argument.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                        nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own keeps Xvfb out of the test's process group, so signals sent to that group
  // do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "Xvfb", nullptr, &attributes, const_cast<char**>(argv), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attributes);
  std::string number;
  // At most 2400 tries 25 ms apart, 60 seconds. pread at offset 0 reads what Xvfb wrote whatever
  // the shared file offset is, and a number counts only once its newline has arrived. If spawning
  // failed, pid_ is -1 and the loop does not run.
  for (int i = 0; i < 2400 && pid_ > 0 && number.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    char text[16] = {};
    if (pread(number_fd, text, sizeof text - 1, 0) > 0 && std::strchr(text, '\n') != nullptr) number = text;
  }
  close(number_fd);
  // Without a number the server is killed and DISPLAY is left as it was, so running() reports
  // false.
  if (number.empty()) {
    Kill();
    return;
  }
  // Text such as "12\n" becomes DISPLAY ":12".
  setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
}

PrivateServer::~PrivateServer() {
  Kill();
  setenv("DISPLAY", saved_display_.c_str(), 1);
}

Window PrivateServer::HostWindow(int width, int height) {
  // Never destroyed, so the connections stay reachable to the very end.
  static auto* kept = new std::vector<Display*>;
  // Connects to whatever DISPLAY names now, this server's while it runs; 0 when that fails.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  kept->push_back(display);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

void PrivateServer::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught, and waitpid reaps the child so no zombie remains; pid_ -1 makes
  // later calls, the destructor's among them, no-ops.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int XClientCount() {
  // Opens a connection of its own on each call and closes it before returning.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  int event_base = 0;
  int error_base = 0;
  int count = -1;
  XResClient* clients = nullptr;
  // count stays -1 when the X-Resource extension is absent or the query fails; otherwise it
  // includes the asking connection, so 3 listed clients give 2.
  if (XResQueryExtension(display, &event_base, &error_base) && XResQueryClients(display, &count, &clients) != 0) {
    if (clients != nullptr) XFree(clients);
  }
  XCloseDisplay(display);
  // Not counting the connection made to ask.
  return count >= 0 ? count - 1 : -1;
}

namespace {

int EntriesIn(const char* folder) {
  int count = 0;
  // For /proc/self/fd the iterator's own descriptor is among the entries, equally in every count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Threads, leaving out GLib's thread-pool workers: the keyring's library starts them on demand and they
// end on their own after a while idle, so their number says nothing about what the editor left behind.
int OwnThreads() {
  int count = 0;
  // Each entry under /proc/self/task is one thread, and its comm file holds the thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("pool")) ++count;
  }
  return count;
}

// What each open fd refers to, so a count that grew says what was left open.
std::string OpenFds() {
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read shows an empty target instead of throwing.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    listing += entry.path().filename().string() + " -> " + target.string() + "\n";
  }
  return listing;
}

}  // namespace

ResourceCounts ResourceCounts::Now() {
  return {XClientCount(), EntriesIn("/proc/self/fd"), OwnThreads()};
}

void ExpectCyclesLeaveNothing(const std::function<void()>& cycle, int times) {
  // The first cycle runs before the baseline, so what it loads for good is not counted.
  cycle();
  const ResourceCounts before = ResourceCounts::Now();
  const std::string fds_before = OpenFds();
  // Stops the test when the server cannot be asked (-1) or lists no other client, since equal
  // counts would then prove nothing.
  ASSERT_GT(before.x_clients, 0);
  for (int i = 0; i < times; ++i) cycle();
  // A request the plug-in retries in the background holds fds for a moment: the counts are read again
  // until they are back where they were, which what a cycle left behind never is.
  const auto grown = [&before](const ResourceCounts& now) {
    // True while any count is above the baseline; a count that falls below it does not keep the
    // wait going.
    return now.x_clients > before.x_clients || now.fds > before.fds || now.threads > before.threads;
  };
  ResourceCounts after;
  // Reads again every 20 ms; if the counts are still high at the hang deadline, WaitFor returns
  // false and the expectations below report the last counts read.
  padloom::test::WaitFor(
      [&] {
        after = ResourceCounts::Now();
        return !grown(after);
      },
      std::chrono::milliseconds(20));
  EXPECT_EQ(after.x_clients, before.x_clients);
  // Fewer fds than before passes; the two listings show which ones were added.
  EXPECT_LE(after.fds, before.fds) << "before:\n" << fds_before << "after:\n" << OpenFds();
  EXPECT_EQ(after.threads, before.threads);
}

std::vector<int> Bmp::Pixel(int x, int y) const {
  // Rows follow the 54-byte headers bottom-up, each padded to a multiple of 4 bytes. Width 5 gives
  // 15 bytes, padded to 16, so pixel (2, 0) of a 5 by 4 image starts at 54 + 3*16 + 6 = 108.
  const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
  const std::size_t at = 54 + static_cast<std::size_t>(height - 1 - y) * row + static_cast<std::size_t>(x) * 3;
  return {bytes[at], bytes[at + 1], bytes[at + 2]};
}

std::vector<int> WindowPixel(Display* display, Window window, int x, int y) {
  // A single 1x1 image at (x, y); null when the window cannot be read.
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  const unsigned long pixel = image->f.get_pixel(image, 0, 0);
  image->f.destroy_image(image);
  // Red, green and blue come from bits 16–23, 8–15 and 0–7 of the pixel value, the layout of a
  // 24-bit TrueColor visual: 0x00FF8000 gives {255, 128, 0}.
  return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
          static_cast<int>(pixel & 0xFF)};
}

Bmp ReadBmp(const std::string& path) {
  Bmp bmp;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // On any failure the Bmp comes back with valid false; width and height are set only once the
  // signature and length checks pass.
  if (error) return bmp;
  bmp.bytes.resize(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bmp.bytes.data()), static_cast<std::streamsize>(size));
  if (!in) return bmp;
  const auto& b = bmp.bytes;
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return bmp;
  // Reads the little-endian 32-bit field at byte offset at.
  auto u32 = [&b](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
  };
  bmp.width = static_cast<int>(u32(18));
  bmp.height = static_cast<int>(u32(22));
  const std::size_t row = (static_cast<std::size_t>(bmp.width) * 3 + 3) & ~static_cast<std::size_t>(3);
  // Valid only for an uncompressed 24-bit file with a 40-byte info header and pixel data at byte
  // 54, whose length matches both the size field at offset 2 and 54 plus the padded rows.
  bmp.valid = u32(2) == b.size() && u32(10) == 54 && u32(14) == 40 && (b[28] | (b[29] << 8)) == 24 &&
              u32(30) == 0 && b.size() == 54 + row * static_cast<std::size_t>(bmp.height);
  return bmp;
}

XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // available_ is false without a display or without XTEST; callers check available() before using
  // the other methods.
  available_ = display_ != nullptr && XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) == True;
}

XTestInput::~XTestInput() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void XTestInput::MoveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  // XSync returns only after the server has handled the fake event, so the events of consecutive
  // calls keep their order.
  XSync(display_, False);
}

void XTestInput::Button(int button, bool down) {
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XTestInput::Key(KeySym sym, bool down) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
  XSync(display_, False);
}

XdndSource::XdndSource(std::string uri_list) : display_(XOpenDisplay(nullptr)), data_(std::move(uri_list)) {
  if (display_ == nullptr) throw std::runtime_error("no X display");
  // A 1x1 window that is never mapped; it serves only as the XDND source id and as the owner of
  // XdndSelection.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSync(display_, False);
}

XdndSource::~XdndSource() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

int XdndSource::version_announced(Window target) const {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  int version = -1;
  // XdndAware holds one atom-typed value, the XDND version the target supports; -1 when the
  // property is missing or is not exactly one value.
  if (XGetWindowProperty(display_, target, XInternAtom(display_, "XdndAware", False), 0, 1, False, XA_ATOM, &type,
                         &format, &count, &remaining, &data) == Success &&
      data != nullptr && count == 1) {
    version = static_cast<int>(*reinterpret_cast<const Atom*>(data));
  }
  if (data != nullptr) XFree(data);
  return version;
}

void XdndSource::Send(Atom type, long l1, long l2, long l3, long l4) {
  // l[0] is always this source window and l1 to l4 are the message's own fields; with NoEventMask
  // and no propagation, the event goes to the client that created target_.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display_;
  event.xclient.window = target_;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(window_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display_, target_, False, NoEventMask, &event);
  XSync(display_, False);
}

void XdndSource::EnterAndMove(Window target, int root_x, int root_y) {
  target_ = target;
  // The source must own XdndSelection before Enter, so that the target's request for the data
  // after the drop reaches Poll.
  XSetSelectionOwner(display_, XInternAtom(display_, "XdndSelection", False), window_, CurrentTime);
  // Version 5, three types at most, the list's type among a few others a file manager offers.
  Send(XInternAtom(display_, "XdndEnter", False), 5L << 24, static_cast<long>(XInternAtom(display_, "UTF8_STRING", False)),
       static_cast<long>(XInternAtom(display_, "text/uri-list", False)), None);
  // Root x goes into the high 16 bits and y into the low 16: (100, 40) gives 0x00640028. The time
  // is CurrentTime and the action asked for is copy.
  Send(XInternAtom(display_, "XdndPosition", False), 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
       static_cast<long>(XInternAtom(display_, "XdndActionCopy", False)));
}

// Drop carries only the time in l2; the target then asks for the data with a SelectionRequest,
// which Poll answers.
void XdndSource::Drop() { Send(XInternAtom(display_, "XdndDrop", False), 0, CurrentTime, 0, 0); }

void XdndSource::Poll() {
  // Drains every queued event without blocking, so callers call Poll repeatedly while they wait.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage) {
      const Atom type = event.xclient.message_type;
      if (type == XInternAtom(display_, "XdndStatus", False)) {
        status_seen_ = true;
        // Bit 0 of l[1] is the target's accept flag.
        accepted_ = (event.xclient.data.l[1] & 1) != 0;
      } else if (type == XInternAtom(display_, "XdndFinished", False)) {
        finished_ = true;
        // In version 5, bit 0 of XdndFinished's l[1] tells whether the target performed the drop.
        finished_ok_ = (event.xclient.data.l[1] & 1) != 0;
      }
    } else if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // Property None is the refusal sent for every target other than text/uri-list.
      reply.xselection.property = None;
      if (request.target == XInternAtom(display_, "text/uri-list", False)) {
        // The whole list goes into the property the requestor named as 8-bit data, and the notify
        // then tells the requestor where to read it.
        XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
        reply.xselection.property = request.property;
      }
      XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
      XSync(display_, False);
    }
  }
}

}  // namespace padloom::testing_x11
