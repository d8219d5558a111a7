// Any bytes through the container walks: no crash, no sanitizer report, and an extent that is a known
// container's and lies within the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/sound_extent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvara::SoundReader reader(size, [&](uint64_t offset, void* destination, size_t count) {
    std::memcpy(destination, data + offset, count);
    return count;
  });
  const std::optional<kelvara::SoundExtent> extent = kelvara::FindSoundExtent(reader);
  if (!extent) return 0;
  const std::string_view type = extent->contentType;
  const bool known = type == "audio/wav" || type == "audio/aiff" || type == "audio/flac" || type == "audio/ogg" ||
                     type == "audio/mpeg";
  if (!known || extent->bytes == 0 || extent->bytes > size) std::abort();
  return 0;
}
