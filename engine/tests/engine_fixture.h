/*
 * Builds test sounds, kits and note patterns, then drives a SamplerEngine block by block and reads
 * the result back through SamplerEngineProbe. A test makes buffers with MakeBuffer, Constant, Ramp
 * or Sine, wraps them in a kit with Snapshot or BusySnapshot, lists Events with NoteOn, NoteOff or
 * BusyPattern, and hands them to RenderBuses. RenderBuses expects its events in ascending frame
 * order, which BusyPattern provides by sorting.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_probe.h"

namespace padloom::test {

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// The channel vectors are moved into a new shared buffer, so each call yields a separate buffer.
inline AudioBufferPtr MakeBuffer(std::vector<std::vector<float>> channels, double rate = 48000.0) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->channels = std::move(channels);
  buffer->sample_rate = rate;
  return buffer;
}

// Gives `channels` identical channels of `frames` samples, all equal to `value`.
inline AudioBufferPtr Constant(size_t frames, float value = 1.0f, int channels = 1, double rate = 48000.0) {
  return MakeBuffer(std::vector<std::vector<float>>(static_cast<size_t>(channels), std::vector<float>(frames, value)),
                    rate);
}

// Each sample holds its own index, so frame 100 has the value 100.0.
inline AudioBufferPtr Ramp(size_t frames, double rate = 48000.0) {
  std::vector<float> ramp(frames);
  for (size_t i = 0; i < frames; ++i) ramp[i] = static_cast<float>(i);
  return MakeBuffer({ramp}, rate);
}

// A 220 Hz wave at 44100 Hz repeats about every 200.45 frames.
inline AudioBufferPtr Sine(double hz, size_t frames, double rate = 48000.0, float amplitude = 0.5f) {
  std::vector<float> wave(frames);
  for (size_t i = 0; i < frames; ++i) {
    wave[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return MakeBuffer({wave}, rate);
}

// A kit in which pad p answers to note 36 + p and plays `buffer` when it has one.
inline std::unique_ptr<KitSnapshot> Snapshot(const AudioBufferPtr& buffer = nullptr) {
  auto snapshot = std::make_unique<KitSnapshot>();
  for (int pad = 0; pad < kPadCount; ++pad) {
    auto& settings = snapshot->pads[static_cast<size_t>(pad)];
    settings.note = 36 + pad;
    settings.decay = 0.3f;
    if (buffer) {
      settings.asset_id = "local:sound";
      snapshot->play[static_cast<size_t>(pad)] = buffer;
      snapshot->source[static_cast<size_t>(pad)] = buffer;
    }
  }
  return snapshot;
}

// A host event at a frame of the rendered stretch: a note by key, or any action on the engine.
struct Event {
  uint32_t frame = 0;
  std::function<void(SamplerEngine&)> action;
};

inline Event NoteOn(uint32_t frame, int pad, int velocity = 127) {
  return {frame, [=](SamplerEngine& e) { e.NoteOnByKey(36 + pad, velocity); }};
}
inline Event NoteOff(uint32_t frame, int pad) {
  return {frame, [=](SamplerEngine& e) { e.NoteOffByKey(36 + pad); }};
}

// Renders `frames` frames in blocks of `block`, the way the plug-in does: events split the voice
// rendering at their frames. Returns the sum of the buses selected by `bus` (-1: all of them).
inline Stereo RenderBuses(SamplerEngine& engine, uint32_t frames, uint32_t block,
                          const std::vector<Event>& events = {}, int bus = -1, double tempo = 120.0) {
  // Both channels start at zero, and each bus is added into them.
  Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
  size_t next_event = 0;
  // The last block can be shorter: 1000 frames in blocks of 256 render as 256, 256, 256 and 232.
  for (uint32_t done = 0; done < frames; done += block) {
    const uint32_t length = std::min(block, frames - done);
    engine.BeginBlock(length, tempo);
    uint32_t cursor = 0;
    // An event belongs to the block that contains its frame. An event whose frame is earlier than
    // the block start, which can only happen when the events are out of order, runs at offset 0.
    while (next_event < events.size() && events[next_event].frame < done + length) {
      const uint32_t at = events[next_event].frame > done ? events[next_event].frame - done : 0;
      // Voices are rendered up to the event's offset before its action runs, so a note starts
      // exactly at its frame. Events at the same offset run back to back with nothing rendered
      // between them.
      if (at > cursor) {
        engine.RenderVoices(cursor, at);
        cursor = at;
      }
      events[next_event].action(engine);
      ++next_event;
    }
    engine.RenderVoices(cursor, length);
    // With bus -1 every one of the kBusCount buses is summed; otherwise only the selected bus is
    // summed.
    for (int b = 0; b < kBusCount; ++b) {
      if (bus >= 0 && b != bus) continue;
      for (uint32_t i = 0; i < length; ++i) {
        out.left[done + i] += SamplerEngineProbe::Buses(engine)[static_cast<size_t>(b)].left[i];
        out.right[done + i] += SamplerEngineProbe::Buses(engine)[static_cast<size_t>(b)].right[i];
      }
    }
  }
  return out;
}

// A kit that exercises every voice path: mono and stereo sounds at two sample rates, all four
// modes, tunings, pans, choke groups, cut markers and Pitch sync.
inline std::unique_ptr<KitSnapshot> BusySnapshot() {
  auto snapshot = Snapshot();
  // The mono sound lasts 2 s at 44.1 kHz. The stereo sound lasts 2 s at 48 kHz, and its two
  // channels are 1 Hz apart.
  const AudioBufferPtr mono = Sine(220.0, 88200, 44100.0, 0.3f);
  std::vector<float> left(96000), right(96000);
  for (size_t i = 0; i < left.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    left[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * t));
    right[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 331.0 * t));
  }
  const AudioBufferPtr stereo = MakeBuffer({left, right});
  for (int p = 0; p < kPadCount; ++p) {
    const auto index = static_cast<size_t>(p);
    Pad& pad = snapshot->pads[index];
    pad.asset_id = "local:busy";
    // Modes cycle through four values, tune runs from -6 to +6, and pan runs from -0.8 to +0.8 in
    // steps of 0.4. Choke group 1 goes to every eighth pad, and attack is 0, 0.002 or 0.004.
    pad.mode = static_cast<PadMode>(p % 4);
    pad.tune = static_cast<float>(p % 13 - 6);
    pad.pan = static_cast<float>(p % 5 - 2) * 0.4f;
    pad.choke = p % 8 == 0 ? 1 : 0;
    pad.attack = 0.002f * static_cast<float>(p % 3);
    pad.sustain = p % 2 == 0 ? 0.6f : 1.0f;
    pad.velocity = 0.5f;
    // On every sixth pad the start marker lies after the end marker.
    if (p % 6 == 0) {
      pad.start = 0.8f;
      pad.end = 0.1f;
    }
    // Every third pad syncs pitch from a source tempo of 100, while RenderBuses plays at 120 by
    // default.
    if (p % 3 == 0) {
      pad.sync = SyncMode::Pitch;
      snapshot->source_bpm[index] = 100.0;
    }
    // Even pads play the mono sound and odd pads the stereo one, with the same buffer as play and
    // source.
    snapshot->play[index] = p % 2 == 0 ? mono : stereo;
    snapshot->source[index] = snapshot->play[index];
  }
  snapshot->preview = stereo;
  snapshot->preview_serial = 1;
  return snapshot;
}

// A fixed, dense pattern of note-ons and note-offs over `frames` frames.
inline std::vector<Event> BusyPattern(uint32_t frames, uint32_t notes, uint32_t seed = 1) {
  std::vector<Event> events;
  uint32_t state = seed;
  // A linear congruential step that wraps mod 2^32 through uint32 arithmetic. The shift drops the
  // weakest low bits, and a given seed always yields the same pattern.
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (uint32_t n = 0; n < notes; ++n) {
    // Notes are spread evenly, with the product taken in 64 bits, plus 0 to 15 frames of jitter.
    // For example, with 48000 frames and 100 notes, note 10 lands at 4800 to 4815. The frame is
    // then clamped to the last frame.
    const uint32_t frame = static_cast<uint32_t>(static_cast<uint64_t>(n) * frames / notes) + next() % 16;
    const int pad = static_cast<int>(next() % kPadCount);
    // One event in four is a note-off; the rest are note-ons with velocity 1 to 127.
    if (next() % 4 == 0) {
      events.push_back(NoteOff(std::min(frame, frames - 1), pad));
    } else {
      events.push_back(NoteOn(std::min(frame, frames - 1), pad, static_cast<int>(1 + next() % 127)));
    }
  }
  // The stable sort keeps generation order among events at the same frame and gives RenderBuses
  // the ascending order it needs.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
  return events;
}

inline int CountActiveVoices(const SamplerEngine& engine) {
  int count = 0;
  for (const auto& voice : SamplerEngineProbe::Voices(engine)) count += voice.active;
  return count;
}

}  // namespace padloom::test
