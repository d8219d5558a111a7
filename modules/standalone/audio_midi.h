#pragma once
// Sound and MIDI for the standalone program: RtAudio plays the plug-in (JACK, else ALSA: the default
// output device at 48 kHz or the device's own rate), RtMidi feeds it from every MIDI input port and
// from a virtual input port of its own. Without a device that plays, a silent clock runs the plug-in
// instead, so that its editor shows what it plays. RtAudio and RtMidi report failures by throwing;
// this layer catches them and gives texts back.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clap_abi/clap.h"
#include "modules/standalone/silent_clock.h"

class RtAudio;
class RtMidiIn;

namespace padloom::standalone {

// Three-byte MIDI messages from one input's thread to the audio thread; no lock, no allocation.
class MidiRing {
 public:
  bool Push(const std::uint8_t* bytes, std::size_t size);
  bool Pop(std::array<std::uint8_t, 3>& message);

 private:
  static constexpr std::uint32_t kCapacity = 1024;
  std::array<std::array<std::uint8_t, 3>, kCapacity> slots_{};
  std::atomic<std::uint32_t> write_{0};
  std::atomic<std::uint32_t> read_{0};
};

// MIDI messages as the plug-in's CLAP events: note on and off as notes, everything else of three bytes
// or less as MIDI. False for messages it cannot pass on (system exclusive, real time).
union ClapNoteOrMidi {
  clap_event_header header;
  clap_event_note note;
  clap_event_midi midi;
};
bool MidiToClapEvent(const std::array<std::uint8_t, 3>& message, ClapNoteOrMidi& event);

// What the program says of its sound once the stream was asked to start: where it plays, or why
// there is no sound.
std::string SoundLine(bool started, const std::string& error, bool uses_jack, double sample_rate);

class AudioMidi {
 public:
  explicit AudioMidi(const clap_plugin* plugin);
  ~AudioMidi();
  AudioMidi(const AudioMidi&) = delete;
  AudioMidi& operator=(const AudioMidi&) = delete;

  // Opens the default output device and the MIDI inputs on a thread of its own: the audio system may
  // take a second to answer, and the editor does not wait for it.
  void BeginOpening();
  // On the main thread, once the opening has ended: activates the plug-in at the device's rate and
  // starts the stream; without a device, or when the stream does not start, activates it at 48 kHz (or
  // the device's rate) and starts the silent clock. The lines the program says of its sound and MIDI,
  // given once; none while the devices are still opening.
  std::vector<std::string> StartWhenOpened();
  // Whether the stream started, so the plug-in is heard; false while the devices are still opening.
  bool playing() const { return playing_; }
  // Stops the stream or the silent clock (no more blocks afterwards), stops processing and deactivates
  // the plug-in.
  void Close();

 private:
  struct MidiInput;
  // The opening thread's work: the output stream, then MIDI on the same system (JACK or ALSA).
  void OpenDevices();
  bool OpenAudio(std::string* error);
  std::vector<std::string> OpenMidi(std::string* error);
  bool Start(std::string* error);
  static int Callback(void* output, void* input, unsigned frames, double time, unsigned status, void* self);
  static void SilentBlock(void* self);
  int Render(float* left, float* right, unsigned frames);

  const clap_plugin* plugin_;
  std::unique_ptr<RtAudio> audio_;
  std::vector<std::unique_ptr<MidiInput>> midi_;
  bool active_ = false;
  bool uses_jack_ = false;
  double sample_rate_ = 0;
  unsigned block_frames_ = 0;  // the stream's period
  unsigned max_frames_ = 0;

  // Written by the opening thread until `opened_`, read by the main thread after joining it.
  std::thread opener_;
  std::atomic<bool> opened_{false};
  std::string audio_error_;
  std::string midi_error_;
  std::vector<std::string> midi_ports_;
  // Main thread only: the opened devices were taken up, and whether the stream then started.
  bool started_ = false;
  bool playing_ = false;
  SilentClock clock_;
  // What the silent clock renders, both channels, never read.
  std::vector<float> silent_output_;

  // Audio thread only.
  bool processing_ = false;
  std::int64_t steady_time_ = 0;
  static constexpr std::size_t kMaxEvents = 512;
  std::array<ClapNoteOrMidi, kMaxEvents> events_{};
  std::uint32_t event_count_ = 0;
};

}  // namespace padloom::standalone
