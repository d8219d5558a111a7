// The one symbol the CLAP module exports.

#include "core/clap_abi/plugin.h"
#include "plugin/plugin_entry.h"

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry;

const clap_plugin_entry clap_entry = {
    CLAP_VERSION,
    padloom::EntryInit,
    padloom::EntryDeinit,
    padloom::EntryGetFactory,
};
