#pragma once
// The clap_plugin callbacks of one instance and the extensions it offers.

#include "core/clap_abi/ext.h"
#include "core/clap_abi/plugin.h"

namespace padloom {

class PadloomPlugin;

// The record the host holds: descriptor, plugin_data = plugin, and callbacks that forward to it.
clap_plugin MakeClapPlugin(PadloomPlugin* plugin);

// The "clap.params" table.
const clap_plugin_params* ParamsExtension();

// The "clap.state" table.
const clap_plugin_state* StateExtension();

}  // namespace padloom
