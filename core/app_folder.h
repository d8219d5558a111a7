#pragma once

#include <filesystem>
#include <string>

namespace padloom {

// The plug-in's own folder: <local application data>/Kelvara/Padloom, with "Kits" and "cache" inside.
// Nothing is created here; folders appear when a file is first written into them.
std::filesystem::path AppFolder();

// UTF-8 form of AppFolder() / "Kits".
std::string KitsFolder();

// True for an existing regular file directly inside the Kits folder (links resolved): the only kit
// files the plug-in deletes.
bool IsInKitsFolder(const std::string& path_utf8);

}  // namespace padloom
