#pragma once

#include <array>
#include <vector>

#include "engine/sampler_engine.h"

namespace padloom {

// Looks inside an engine that no block runs at the moment: what tests and benchmarks check or set up
// beyond the engine's own interface.
struct SamplerEngineProbe {
  static const std::array<Voice, kVoiceCount>& Voices(const SamplerEngine& engine) { return engine.audio_.voices; }
  static int64_t VoiceSerial(const SamplerEngine& engine) { return engine.audio_.voice_serial; }
  static std::array<StereoBus, kBusCount>& Buses(SamplerEngine& engine) { return engine.audio_.buses; }
  static MasterCompressor& Compressor(SamplerEngine& engine) { return engine.audio_.compressor; }
  static void SetWideVoices(SamplerEngine& engine, bool wide) { engine.audio_.wide_voices = wide; }
  static void SetLastNote(SamplerEngine& engine, int32_t value) { engine.meters_.last_note.store(value); }

  // The snapshot the audio thread plays, the one waiting for it, and the one published last.
  static const KitSnapshot* Current(const SamplerEngine& engine) { return engine.audio_.current; }
  static const KitSnapshot* Pending(const SamplerEngine& engine) { return engine.pending_.load(); }
  static const KitSnapshot* LastPublished(const SamplerEngine& engine) { return engine.main_.last_published; }

  // The commands waiting in the ring, oldest first, and the ring slot the audio thread reads next.
  static std::vector<EngineCommand> QueuedCommands(const SamplerEngine& engine) {
    std::vector<EngineCommand> queued;
    const uint32_t write = engine.command_write_.load();
    for (uint32_t read = engine.command_read_.load(); read != write; read = (read + 1) % kCommandRingSize) {
      queued.push_back(engine.commands_[read]);
    }
    return queued;
  }
  static uint32_t CommandReadIndex(const SamplerEngine& engine) { return engine.command_read_.load(); }
  // Empties the ring without running what waits in it.
  static void DropQueuedCommands(SamplerEngine& engine) { engine.command_read_.store(engine.command_write_.load()); }
};

}  // namespace padloom
