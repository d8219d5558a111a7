#pragma once

#include <filesystem>
#include <string>

namespace padloom {

// Where a service sound fetched from its direct address is kept: AppFolder()/cache/web/<id>.flac. The
// name does not restrict the format: the loader recognises the content. Empty without a plug-in folder,
// and empty (refused) when "cache" or its "web" folder is there but is no real folder (a link, a file).
// The first call of a process removes the part files that killed downloads left there a day or more ago.
std::filesystem::path SoundCacheFile(const std::string& id);
// Where a sound's preview is kept: AppFolder()/cache/previews/<id>.mp3, under the same rules.
std::filesystem::path PreviewCacheFile(const std::string& id);

bool IsRegularFile(const std::filesystem::path& path);

// Removes the oldest written files of `keep`'s folder (part files of running downloads and anything
// that is no regular file stay) until those left hold `max_bytes` or less; `keep` itself stays.
void TrimCacheFolder(const std::filesystem::path& keep, uint64_t max_bytes);

}  // namespace padloom
