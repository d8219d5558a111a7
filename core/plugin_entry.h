#pragma once
// The module's CLAP entry functions, the plug-in factory and its single descriptor.

#include "core/clap_abi/plugin.h"

namespace padloom {

inline constexpr char kPluginId[] = "kelvara.padloom";

const clap_plugin_descriptor& PluginDescriptor();

bool EntryInit(const char* plugin_path) noexcept;
void EntryDeinit() noexcept;
const void* EntryGetFactory(const char* factory_id) noexcept;

}  // namespace padloom
