#pragma once
// The editor's extensions: "clap.gui", and the Linux main-loop hooks "clap.timer-support" and
// "clap.posix-fd-support", which pass the host's timers and fd events on to the plug-in (its pump
// timer) and the editor window.

namespace padloom {

// The table for one of those extension ids, else null. "clap.gui" only while an editor can be shown.
const void* EditorExtension(const char* id);

}  // namespace padloom
