#pragma once
// What the pad panel and its waveform compute apart from drawing: the knob scales and their texts, the
// pad edits, the lines of text about a sound, the envelope's outline and the waveform's peak table.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/session_view.h"
#include "engine/audio_buffer.h"
#include "engine/kit.h"

namespace padloom {

// Setters the pad knobs hand to a pad edit.
void SetPadGain(Pad& pad, float db);
void SetPadPan(Pad& pad, float pan);
void SetPadTune(Pad& pad, float semitones);
void SetPadVelocity(Pad& pad, float amount);
void SetPadAttack(Pad& pad, float seconds);
void SetPadDecay(Pad& pad, float seconds);
void SetPadSustain(Pad& pad, float level);  // rounded to hundredths
void SetPadRelease(Pad& pad, float seconds);

// Knob position 0..1 from a pad value and back, in the steps the pad keeps.
float GainToKnob(float db);     // -60 .. +12 dB
float KnobToGain(float knob);   // tenths of a dB
float PanToKnob(float pan);     // -1 .. +1
float KnobToPan(float knob);    // hundredths
float TuneToKnob(float semitones);  // -48 .. +48
float KnobToTune(float knob);   // tenths of a semitone
float SameKnob(float value);
float EnvSecondsToKnob(float seconds);
float EnvKnobToPadSeconds(float knob);

std::string GainText(float db);
std::string PanText(float pan);
std::string TuneText(float semitones);
std::string PercentText(float amount);  // 0..1 as "%.0f%%"

// The pad edits of the panel and the waveform.
std::function<void(Pad&)> EditKnob(void (*setter)(Pad&, float), float value);
std::function<void(Pad&)> EditMarkers(int which, float position);  // 0 start, 1 end; 0.002 apart at least

// "PAD A01  ·  C2  ·  ONE SHOT".
std::string PadHeaderText(int pad_index, const Pad& pad);
// The line that says what tempo sync does to the sound; empty for an empty pad.
std::string TempoLine(const Pad& pad, const SoundInfo* info, double tempo, int32_t slices);
// The sound's kind, tempo and key, then the decoded length, rate and channels when a buffer is given.
std::string SoundDetailLine(const SoundInfo* info, const AudioBuffer* buffer);
// The sentence for a sound's unavailability reason.
std::string UnavailableText(const std::string& reason);
// The short line under a pad tile's title: the sound's load state, else what it plays like.
std::string PadStatusLine(const Pad& pad, const SoundInfo* info, const SessionView* view);
// What the waveform strip says while it has no waveform: only a sound still on its way is "loading".
const char* NoWaveformText(const std::string& id, const SoundInfo* info, const SessionView* view);

// The envelope's outline as (seconds, level) points and the time span it is drawn over.
struct EnvelopeOutline {
  std::vector<std::pair<float, float>> points;
  float span = 0.0f;
};
EnvelopeOutline EnvelopePoints(float attack, float decay, float sustain, float release);

// 600 columns of (minimum, maximum) over every channel: 1200 floats; empty for a buffer without samples.
inline constexpr size_t kPeakColumns = 600;
std::vector<float> PeakTable(const AudioBuffer& buffer);

}  // namespace padloom
