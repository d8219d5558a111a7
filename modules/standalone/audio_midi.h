#pragma once
// Sound and MIDI for the standalone program: RtAudio plays the plug-in (JACK, else ALSA: the default
// output device at 48 kHz or the device's own rate), RtMidi feeds it from every MIDI input port and
// from a virtual input port of its own. Without a device that plays, a silent clock runs the plug-in
// instead, so that its editor shows what it plays. RtAudio and RtMidi report failures by throwing;
// this layer catches them and gives texts back.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  // On the main thread, every turn. Once the first opening has ended: activates the plug-in at the
  // device's rate and starts the stream; without a device, or when the stream does not start, activates
  // it at 48 kHz (or the device's rate) and starts the silent clock. Later: a stream the audio system
  // ended (the JACK server went away) gives way to the silent clock, and while silent the device is
  // tried again every two seconds (the same system a lost stream played on, else JACK, then ALSA); MIDI
  // follows the sound to its system. The lines the program says of its sound and MIDI; none while
  // nothing changed.
  std::vector<std::string> Poll();
  // Whether the first opening was taken up.
  bool started() const { return started_; }
  // Whether the stream runs, so the plug-in is heard; false while the devices are still opening.
  bool playing() const { return playing_; }
  // Stops the stream or the silent clock (no more blocks afterwards), stops processing and deactivates
  // the plug-in.
  void Close();

 private:
  struct MidiInput;
  // What one opening found, written by the opening thread and taken up on the main thread.
  struct Opening {
    std::unique_ptr<RtAudio> audio;
    bool uses_jack = false;
    double sample_rate = 0;
    unsigned block_frames = 0;  // the stream's period
    unsigned max_frames = 0;
    std::string audio_error;
    // MIDI opened anew on the sound's system; the inputs of the last system otherwise stay.
    bool midi_opened = false;
    bool midi_on_jack = false;
    std::vector<std::unique_ptr<MidiInput>> midi;
    std::vector<std::string> midi_ports;
    std::string midi_error;
  };
  // The opening thread's work: the output stream on the systems given, then MIDI on the sound's system
  // unless it is already there (`midi_on_jack_now`: none before the first opening, nor once its JACK server
  // went away).
  void Open(Opening& opening, bool jack, bool alsa, std::optional<bool> midi_on_jack_now);
  bool OpenAudio(Opening& opening, bool jack, bool alsa);
  static void OpenMidi(Opening& opening);
  std::vector<std::string> TakeOpening();
  std::vector<std::string> TakeLostStream();
  bool Activate(double sample_rate, unsigned max_frames);
  void EndProcessing();
  void StartSilentClock();
  bool Start(std::string* error);
  // Lets the MIDI inputs go, keeping those of a JACK server that went away (see Park).
  void ReleaseMidi();
  static int Callback(void* output, void* input, unsigned frames, double time, unsigned status, void* self);
  static void SilentBlock(void* self);
  int Render(float* left, float* right, unsigned frames);

  const clap_plugin* plugin_;
  std::unique_ptr<RtAudio> audio_;
  std::vector<std::unique_ptr<MidiInput>> midi_;
  bool active_ = false;
  double active_rate_ = 0;
  unsigned active_max_frames_ = 0;
  bool uses_jack_ = false;
  bool midi_on_jack_ = false;
  bool jack_gone_ = false;  // the JACK server of the stream and of the MIDI inputs went away
  double sample_rate_ = 0;
  unsigned block_frames_ = 0;
  unsigned max_frames_ = 0;

  // The opening thread fills `opening_` until `opened_`; the main thread reads it after joining it.
  std::thread opener_;
  std::atomic<bool> opened_{false};
  Opening opening_;
  // What an opening tries: JACK then ALSA, or only the system a lost stream played on.
  bool try_jack_ = true;
  bool try_alsa_ = true;
  // Main thread only: the first opening was taken up, whether the stream runs, when to try again.
  bool started_ = false;
  bool playing_ = false;
  std::chrono::steady_clock::time_point next_try_{};
  SilentClock clock_;
  // What the silent clock renders, both channels, never read.
  std::vector<float> silent_output_;

  // Audio thread only.
  bool processing_ = false;
  std::int64_t steady_time_ = 0;
  static constexpr std::size_t kMaxEvents = 512;
  std::array<ClapNoteOrMidi, kMaxEvents> events_{};
  std::uint32_t event_count_ = 0;
  // Counts the stream's callbacks: read after the audio system ended a stream, it hands the callback's
  // work over to the thread that renders next.
  std::atomic<std::uint64_t> callbacks_{0};
};

}  // namespace padloom::standalone
