#pragma once

#include <X11/Xlib.h>

namespace padloom {

// Xlib's default error handlers end the process. While any editor window holds a connection, ours are
// installed: they swallow every error on an editor's own connection and pass others on to whatever
// handler was there before. Main thread only, like all editor code.
void RegisterDisplay(Display* display);
void UnregisterDisplay(Display* display);

// Waits for the server to answer everything sent so far; true when any request failed since last asked.
bool SyncFailed(Display* display);

// A connection's exit handler (XSetIOErrorExitHandler) that only sets the bool at lost_flag: a lost X
// connection must not end the host either, the window just stops drawing.
void OnIoErrorExit(Display* display, void* lost_flag);

}  // namespace padloom
