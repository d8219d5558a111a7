#pragma once

#include <filesystem>
#include <string>

namespace padloom {

// Where a service sound fetched from its direct address is kept: AppFolder()/cache/web/<id>.flac. The
// name does not restrict the format: the loader recognises the content. Empty without a plug-in folder.
std::filesystem::path SoundCacheFile(const std::string& id);
// Where a sound's preview is kept: AppFolder()/cache/previews/<id>.mp3.
std::filesystem::path PreviewCacheFile(const std::string& id);

bool IsRegularFile(const std::filesystem::path& path);

}  // namespace padloom
