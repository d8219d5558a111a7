#pragma once
// An extension of this plug-in's own, asked for through get_extension by a host program that wants to
// say something of itself in the editor's footer (the standalone: no audio device, which copy it is and
// where its work is kept). Other hosts never ask for it.

#include "core/clap_abi/plugin.h"

inline constexpr char PADLOOM_EXT_HOST_NOTICE[] = "kelvara-padloom.host-notice";

// The longest notice kept, in bytes; a longer one is cut on a character boundary.
inline constexpr size_t PADLOOM_HOST_NOTICE_MAX = 16384;

struct padloom_plugin_host_notice {
  // Main thread. The notice stands until the next call; null or "" clears it.
  void (*set)(const clap_plugin* plugin, const char* utf8);
};
