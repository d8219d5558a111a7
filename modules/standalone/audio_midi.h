#pragma once
// Sound and MIDI for the standalone program: a JACK client of its own plays the plug-in and takes its
// MIDI in the same process callback; without a JACK server RtAudio plays it through ALSA (the default
// output device at 48 kHz or the device's own rate) and RtMidi feeds it from every ALSA sequencer port
// and from a virtual port of its own. Without a device that plays, a silent clock runs the plug-in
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

class JackClient;
struct TimedMidi;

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

// Whether one of RtAudio's ALSA warnings says that the output device failed: a write error other than an
// underrun (an unplugged device fails every write with "No such device").
bool AlsaStreamFailed(const std::string& warning);

// What the program says of its sound once the stream was asked to start: where it plays, or why
// there is no sound.
std::string SoundLine(bool started, const std::string& error, bool uses_jack, double sample_rate);

class AudioMidi {
 public:
  explicit AudioMidi(const clap_plugin* plugin);
  ~AudioMidi();
  AudioMidi(const AudioMidi&) = delete;
  AudioMidi& operator=(const AudioMidi&) = delete;

  // Opens the output (JACK, else ALSA) and the MIDI inputs on a thread of its own: the audio system may
  // take a second to answer, and the editor does not wait for it.
  void BeginOpening();
  // On the main thread, every turn. Once the first opening has ended: activates the plug-in at the
  // output's rate and starts it; without an output, or when it does not start, activates the plug-in at
  // 48 kHz (or the device's rate) and starts the silent clock. Later: a JACK server that changed its
  // period or rate has the plug-in activated anew for it; an output that went away (the JACK server
  // ended, the ALSA device failed) gives way to the silent clock, and while silent the output is tried
  // again every two seconds (the same system a lost output played on, else JACK, then ALSA); MIDI
  // follows the sound to its system. The lines the program says of its sound and MIDI; none while
  // nothing changed.
  std::vector<std::string> Poll();
  // Whether the first opening was taken up.
  bool started() const { return started_; }
  // Whether the output runs, so the plug-in is heard; false while the devices are still opening.
  bool playing() const { return playing_; }
  // Stops the output or the silent clock (no more blocks afterwards), stops processing and deactivates
  // the plug-in.
  void Close();

 private:
  struct MidiInput;
  // What one opening found, written by the opening thread and taken up on the main thread.
  struct Opening {
    std::unique_ptr<JackClient> jack;
    std::unique_ptr<RtAudio> alsa;
    double sample_rate = 0;
    unsigned block_frames = 0;  // the output's period
    std::string audio_error;
    // ALSA sequencer MIDI opened, for an opening without JACK while none was open.
    bool midi_opened = false;
    std::vector<std::unique_ptr<MidiInput>> midi;
    std::vector<std::string> midi_ports;
    std::string midi_error;
  };
  // The opening thread's work: the output on the systems given, then ALSA sequencer MIDI unless the
  // output is JACK's (whose client takes MIDI itself) or the sequencer's inputs are open already.
  void Open(Opening& opening, bool jack, bool alsa, bool alsa_midi_open);
  bool OpenJack(Opening& opening);
  bool OpenAlsa(Opening& opening);
  static void OpenAlsaMidi(Opening& opening);
  std::vector<std::string> TakeOpening();
  std::vector<std::string> FollowJack();
  std::vector<std::string> TakeLostOutput();
  bool Activate(double sample_rate, unsigned max_frames);
  void EndProcessing();
  void StartSilentClock();
  bool Start(std::string* error, std::vector<std::string>* midi_lines);
  // Closes the output: no block of it runs afterwards.
  void CloseOutput();
  static int AlsaBlock(void* output, void* input, unsigned frames, double time, unsigned status, void* self);
  static void JackBlock(void* self, float* left, float* right, std::uint32_t frames, const TimedMidi* midi,
                        std::size_t midi_count, std::uint32_t changes);
  static void SilentBlock(void* self);
  // Events from the ALSA sequencer's inputs, all at the block's start.
  void TakeRingEvents();
  int Render(float* left, float* right, unsigned frames);

  const clap_plugin* plugin_;
  std::unique_ptr<JackClient> jack_;
  std::unique_ptr<RtAudio> alsa_;
  std::vector<std::unique_ptr<MidiInput>> midi_;
  bool alsa_midi_open_ = false;
  bool active_ = false;
  double active_rate_ = 0;
  unsigned active_max_frames_ = 0;
  double sample_rate_ = 0;
  unsigned block_frames_ = 0;
  unsigned max_frames_ = 0;

  // The opening thread fills `opening_` until `opened_`; the main thread reads it after joining it.
  std::thread opener_;
  std::atomic<bool> opened_{false};
  Opening opening_;
  // What an opening tries: JACK then ALSA, or only the system a lost output played on.
  bool try_jack_ = true;
  bool try_alsa_ = true;
  // Main thread only: the first opening was taken up, whether the output runs, when to try again.
  bool started_ = false;
  bool playing_ = false;
  std::chrono::steady_clock::time_point next_try_{};
  SilentClock clock_;
  // What the silent clock renders, both channels, never read.
  std::vector<float> silent_output_;

  // The JACK server's changes the plug-in is activated for (written by the main thread), and the last
  // change seen on JACK's process thread, which processes nothing and plays silence until the two agree.
  std::atomic<std::uint32_t> prepared_for_{0};
  std::atomic<std::uint32_t> held_for_{0};

  // Audio thread only.
  bool processing_ = false;
  std::int64_t steady_time_ = 0;
  static constexpr std::size_t kMaxEvents = 512;
  std::array<ClapNoteOrMidi, kMaxEvents> events_{};
  std::uint32_t event_count_ = 0;
};

}  // namespace padloom::standalone
