#pragma once
// The module's CLAP entry functions and the plug-in factory (its one descriptor is declared in plugin.h).

#include "core/clap_abi/plugin.h"

namespace padloom {

inline constexpr char kPluginId[] = "kelvara.padloom";

bool EntryInit(const char* plugin_path) noexcept;
void EntryDeinit() noexcept;
const void* EntryGetFactory(const char* factory_id) noexcept;

}  // namespace padloom
