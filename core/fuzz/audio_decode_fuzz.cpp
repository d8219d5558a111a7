// Any bytes through the whole decoder, every format included: no crash, no sanitizer report, and either
// a well-formed buffer within the limit or one of the loader's texts.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/audio_file.h"

namespace {

// Small, so that a stream of near-endless silence costs little time per input.
constexpr uint64_t kMaxSamples = uint64_t{1} << 18;

bool IsLoaderText(const std::string& error) {
  for (const char* text : {"the file is empty", "could not decode the FLAC file",
                           "could not decode the Ogg file (Vorbis only)", "could not decode the WAV or AIFF file",
                           "not an audio file this plugin can read (WAV, AIFF, FLAC, MP3, Ogg Vorbis)",
                           "the sound is too long (more than 2^28 samples)"}) {
    if (error == text) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const padloom::AudioBufferPtr buffer =
      padloom::DecodeAudio(data, size, error, padloom::DecodeLimits{.max_samples = kMaxSamples});
  if (buffer == nullptr) {
    if (!IsLoaderText(error)) std::abort();
    return 0;
  }
  if (!error.empty() || !(buffer->sample_rate > 0.0)) std::abort();
  const size_t channels = buffer->channels.size();
  if (channels < 1 || channels > 2 || buffer->Frames() == 0 || buffer->Frames() * channels > kMaxSamples) std::abort();
  for (const auto& channel : buffer->channels) {
    if (channel.size() != buffer->Frames()) std::abort();
    for (const float sample : channel) {
      if (!std::isfinite(sample)) std::abort();
    }
  }
  return 0;
}
