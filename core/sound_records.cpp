/*
 * Builds the plug-in's SoundInfo from either of the service's two sound records. Each public
 * function picks the fields of its record and passes them through the one private mapping, so both
 * fill SoundInfo the same way.
 */
#include "core/sound_records.h"

#include "client/catalogue_records.h"
#include "client/kit_records.h"

namespace padloom {
namespace {

// The one mapping both records go through; they name the same facts differently.
struct ServiceSound {
  // The members are references, so a ServiceSound must not outlive the strings it names.
  const std::string& title;
  const std::string& pack;
  const std::string& publisher;
  const std::string& sample_type;
  double bpm;
  const std::string& key;
  int64_t duration_ms;
  int64_t size_bytes;
  const std::string& audio;
  const std::string& preview;
};

SoundInfo Kept(const ServiceSound& sound) {
  SoundInfo info;
  info.title = sound.title;
  info.pack = sound.pack;
  info.publisher = sound.publisher;
  info.sample_type = sound.sample_type;
  info.bpm = sound.bpm;
  info.key = sound.key;
  info.duration_ms = sound.duration_ms;
  info.size_bytes = sound.size_bytes;
  info.audio = sound.audio;
  info.preview = sound.preview;
  return info;
}

}  // namespace

SoundInfo SoundInfoFromAsset(const kelvara::Asset& asset) {
  // The local pack lives until Kept has copied it; an asset without a pack gets an empty pack.
  const std::string pack = asset.pack ? asset.pack->title : std::string();
  return Kept({asset.title, pack, asset.publisher, asset.sampleType, asset.bpm, asset.key, asset.durationMs,
               asset.downloadSizeBytes, asset.webAudioUrl, asset.previewMp3});
}

SoundInfo SoundInfoFromKitSound(const kelvara::KitSound& record) {
  return Kept({record.title, record.pack, record.publisher, record.sampleType, record.bpm, record.key,
               record.durationMs, record.sizeBytes, record.audio, record.preview});
}

}  // namespace padloom
