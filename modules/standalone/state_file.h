#pragma once
// The plug-in state kept across runs of the standalone program, in a file under the user's
// configuration folder, through the plug-in's own "clap.state".

#include <filesystem>
#include <string>

#include "core/clap_abi/clap.h"

namespace padloom::standalone {

// $XDG_CONFIG_HOME (or ~/.config) / "Kelvara Padloom" / "state.json"; empty when neither is known.
std::filesystem::path StateFilePath();

// Loads the file into the plug-in when both exist. A reason in *error when loading failed.
bool LoadState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

// Saves the plug-in's state to the file, replacing it only once the new one is complete.
bool SaveState(const clap_plugin* plugin, const std::filesystem::path& path, std::string* error);

}  // namespace padloom::standalone
