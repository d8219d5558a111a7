/*
 * Plays a CLAP plug-in through a JACK client or, failing that, an RtAudio stream on ALSA, and
 * feeds it MIDI either from JACK or from RtMidi inputs on the ALSA sequencer. Devices are opened
 * on a thread of their own into an Opening, and the main thread's Poll takes that up: it activates
 * the plug-in, then starts the output or a silent clock, follows JACK's period and rate changes,
 * and falls back to the silent clock when the output is lost. Each of the three block callbacks
 * ends in Render, which calls the plug-in's process in pieces no longer than the activated
 * maximum. The main thread and JACK's process thread agree through prepared_for_ and held_for_.
 * MIDI reaches the audio thread through one lock-free MidiRing per input, which is drained at each
 * block's start.
 */
#include "modules/standalone/audio_midi.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>

#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>
#include <rtmidi/RtMidi.h>

#include "modules/standalone/jack_client.h"

namespace padloom::standalone {
namespace {

// Chosen whenever the device lists it, and used as the silent clock's rate when the first opening
// finds no output.
constexpr unsigned kPreferredRate = 48000;
// Only a request: RtAudio may change the frame count it is given. It is also the silent clock's
// block when nothing was found at first.
constexpr unsigned kBlockFrames = 256;
// JACK may change its period later; the plug-in is prepared for more than it asks now, and activated anew
// only for a period beyond this.
constexpr unsigned kLeastMaxFrames = 4096;
// Set after every opening taken up and after a lost output; Poll starts no new opening before it.
constexpr auto kRetry = std::chrono::seconds(2);
// The names users see and connect to in their scripts.
constexpr char kClientName[] = "Kelvara Padloom";
// Also matched as a substring of port names, to skip this program's own sequencer ports.
constexpr char kMidiClientName[] = "Kelvara Padloom MIDI";

uint32_t EventCount(const clap_input_events* list);
const clap_event_header* EventAt(const clap_input_events* list, uint32_t index);
// ALSA prints every failed probe of a missing card itself; the program says what matters in one line.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Accepting every output event lets the plug-in's pushes succeed while nothing is kept.
bool DropEvent(const clap_output_events*, const clap_event_header*) { return true; }

// RtAudio's error callback carries no context, and the program has one ALSA stream at a time.
std::atomic<bool> alsa_stream_failed{false};

// Every non-warning error counts as a failure, and so does any warning AlsaStreamFailed accepts;
// underrun warnings are ignored. Start reads the flag right after startStream, and Poll reads it
// while playing.
void OnAlsaError(RtAudioError::Type type, const std::string& text) {
  if (type != RtAudioError::WARNING || AlsaStreamFailed(text)) alsa_stream_failed.store(true, std::memory_order_release);
}

// The ctx of one sub-block's clap_input_events: a window into events_ that begins at that
// sub-block's first event.
struct EventList {
  const ClapNoteOrMidi* events;
  uint32_t count;
};

uint32_t EventCount(const clap_input_events* list) { return static_cast<const EventList*>(list->ctx)->count; }

const clap_event_header* EventAt(const clap_input_events* list, uint32_t index) {
  const auto* events = static_cast<const EventList*>(list->ctx);
  // An index past the window gives nullptr rather than a neighbouring sub-block's event.
  return index < events->count ? &events->events[index].header : nullptr;
}

// For example, a period of 256 gives 4096, and a period of 8192 gives 8192.
unsigned MaxFrames(unsigned period) { return std::max(period, kLeastMaxFrames); }

}  // namespace

// One producer (the input's RtMidi thread) and one consumer (the audio thread). The counters wrap
// freely, and write minus read stays the number of filled slots because 1024 divides 2^32. When
// the ring is full, or the message is empty or longer than three bytes, it is dropped and the call
// returns false.
bool MidiRing::Push(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0 || size > 3) return false;
  const std::uint32_t write = write_.load(std::memory_order_relaxed);
  if (write - read_.load(std::memory_order_acquire) >= kCapacity) return false;
  auto& slot = slots_[write % kCapacity];
  // Shorter messages are zero-padded, so no stale bytes from an earlier message survive.
  slot = {0, 0, 0};
  std::copy_n(bytes, size, slot.begin());
  // The release publishes the slot's bytes before the consumer's acquire of write_ can see it.
  write_.store(write + 1, std::memory_order_release);
  return true;
}

bool MidiRing::Pop(std::array<std::uint8_t, 3>& message) {
  const std::uint32_t read = read_.load(std::memory_order_relaxed);
  if (read == write_.load(std::memory_order_acquire)) return false;
  message = slots_[read % kCapacity];
  // The release keeps the producer from reusing this slot before it has been copied out.
  read_.store(read + 1, std::memory_order_release);
  return true;
}

// A first byte below 0x80 (a data byte, so running status is not followed) or from 0xF0 up is
// rejected. Note on with velocity 0 counts as note off. Example: {0x91, 60, 100} becomes a note on
// with channel 1, key 60 and velocity 100/127, about 0.787. A control change such as {0xB0, 7, 90}
// goes through as raw MIDI.
bool MidiToClapEvent(const std::array<std::uint8_t, 3>& message, ClapNoteOrMidi& event) {
  const std::uint8_t status = message[0] & 0xF0;
  const auto channel = static_cast<int16_t>(message[0] & 0x0F);
  if (message[0] < 0x80 || message[0] >= 0xF0) return false;
  const bool note_on = status == 0x90 && message[2] > 0;
  const bool note_off = status == 0x80 || (status == 0x90 && message[2] == 0);
  if (note_on || note_off) {
    event.note = clap_event_note{};
    // The time stays 0, which puts the event at the block's start; JackBlock overwrites it with
    // the event's frame.
    event.note.header = {sizeof(clap_event_note), 0, CLAP_CORE_EVENT_SPACE_ID,
                         note_on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, 0};
    event.note.note_id = -1;
    event.note.port_index = 0;
    event.note.channel = channel;
    event.note.key = static_cast<int16_t>(message[1] & 0x7F);
    event.note.velocity = static_cast<double>(message[2] & 0x7F) / 127.0;
    return true;
  }
  event.midi = clap_event_midi{};
  event.midi.header = {sizeof(clap_event_midi), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
  event.midi.port_index = 0;
  std::copy(message.begin(), message.end(), event.midi.data);
  return true;
}

// One RtMidiIn and its ring live together behind a unique_ptr, so the self pointer given to the
// callback stays valid when the vectors holding them move.
struct AudioMidi::MidiInput {
  std::unique_ptr<RtMidiIn> in;
  MidiRing ring;

  // Runs on RtMidi's thread, and drops a message when the ring is full.
  static void OnMessage(double, std::vector<unsigned char>* message, void* self) {
    if (message != nullptr) static_cast<MidiInput*>(self)->ring.Push(message->data(), message->size());
  }
};

// Checks that the warning starts with the callback prefix, using rfind at position 0. For example,
// "RtApiAlsa::callbackEvent: audio write error, No such device." counts as a failure, while the
// same prefix followed by "underrun" does not.
bool AlsaStreamFailed(const std::string& warning) {
  return warning.rfind("RtApiAlsa::callbackEvent", 0) == 0 &&
         warning.find("audio write error, underrun") == std::string::npos;
}

// A null rdbuf makes every later write to std::cerr in the process fail silently, not only the
// libraries' writes.
AudioMidi::AudioMidi(const clap_plugin* plugin) : plugin_(plugin) {
  // RtAudio and RtMidi write their own notices to std::cerr; the program says what matters in its own
  // lines, as it does for ALSA and libjack.
  std::cerr.rdbuf(nullptr);
}

// Close also joins an opening thread that is still running, so opening_ is not written after
// destruction.
AudioMidi::~AudioMidi() { Close(); }

// JackBlock is registered with this object as its context; the rate and period come from the
// server.
bool AudioMidi::OpenJack(Opening& opening) {
  std::string error;
  auto client = JackClient::Open(kClientName, &AudioMidi::JackBlock, this, &error);
  if (client == nullptr) {
    opening.audio_error = error;
    return false;
  }
  opening.sample_rate = client->sample_rate();
  opening.block_frames = client->period();
  opening.jack = std::move(client);
  return true;
}

// Installs a process-wide ALSA error handler. The rate is 48 kHz if the device lists it, otherwise
// the device's preferred rate, otherwise 48 kHz. For example, a device listing only 44100 with a
// preferred rate of 44100 opens at 44100. The stream is non-interleaved float32 stereo, which is
// what AlsaBlock's plane layout depends on.
bool AudioMidi::OpenAlsa(Opening& opening) {
  snd_lib_error_set_handler(&QuietAlsa);
  try {
    auto audio = std::make_unique<RtAudio>(RtAudio::LINUX_ALSA);
    audio->showWarnings(false);
    if (audio->getDeviceCount() == 0) {
      opening.audio_error = "no ALSA output device";
      return false;
    }
    const unsigned device = audio->getDefaultOutputDevice();
    const RtAudio::DeviceInfo info = audio->getDeviceInfo(device);
    if (!info.probed || info.outputChannels < 2) {
      opening.audio_error = "no ALSA output device";
      return false;
    }
    unsigned rate = info.preferredSampleRate != 0 ? info.preferredSampleRate : kPreferredRate;
    if (std::find(info.sampleRates.begin(), info.sampleRates.end(), kPreferredRate) != info.sampleRates.end()) {
      rate = kPreferredRate;
    }
    RtAudio::StreamParameters output;
    output.deviceId = device;
    output.nChannels = 2;
    RtAudio::StreamOptions options;
    options.flags = RTAUDIO_NONINTERLEAVED;
    options.streamName = kClientName;
    unsigned frames = kBlockFrames;
    audio->openStream(&output, nullptr, RTAUDIO_FLOAT32, rate, &frames, &AudioMidi::AlsaBlock, this, &options,
                      &OnAlsaError);
    // A reported rate of 0 falls back to the rate that was asked for.
    opening.sample_rate = audio->getStreamSampleRate() != 0 ? audio->getStreamSampleRate() : rate;
    opening.block_frames = frames;
    opening.alsa = std::move(audio);
    return true;
  } catch (const std::exception& e) {
    opening.audio_error = e.what();
  }
  return false;
}

// Runs on the opening thread. The virtual port is added first and is always listed first. Every
// other port gets its own RtMidiIn and ring, because one RtMidiIn opens one port. If an exception
// is thrown partway, the inputs already added are kept beside midi_error, and TakeOpening reports
// both.
void AudioMidi::OpenAlsaMidi(Opening& opening) {
  // RtMidi prints its own failure to open the sequencer before it throws; asked first, it is one line.
  snd_seq_t* sequencer = nullptr;
  if (const int result = snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_INPUT, 0); result < 0) {
    opening.midi_error = std::string("the ALSA sequencer cannot be opened (") + snd_strerror(result) + ")";
    return;
  }
  snd_seq_close(sequencer);
  try {
    auto virtual_input = std::make_unique<MidiInput>();
    virtual_input->in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kMidiClientName);
    const unsigned ports = virtual_input->in->getPortCount();
    // Drops system exclusive, timing and active sensing messages before they reach the ring.
    virtual_input->in->ignoreTypes(true, true, true);
    virtual_input->in->setCallback(&MidiInput::OnMessage, virtual_input.get());
    virtual_input->in->openVirtualPort("MIDI In");
    opening.midi_ports.push_back("MIDI In (virtual)");
    opening.midi.push_back(std::move(virtual_input));
    for (unsigned port = 0; port < ports; ++port) {
      auto input = std::make_unique<MidiInput>();
      input->in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kMidiClientName);
      const std::string name = input->in->getPortName(port);
      // Our own virtual port shows up in the list too.
      if (name.find(kMidiClientName) != std::string::npos) continue;
      input->in->ignoreTypes(true, true, true);
      input->in->setCallback(&MidiInput::OnMessage, input.get());
      input->in->openPort(port, "MIDI In " + std::to_string(port + 1));
      opening.midi_ports.push_back(name);
      opening.midi.push_back(std::move(input));
    }
  } catch (const std::exception& e) {
    opening.midi_error = e.what();
  }
}

// JACK is tried first, and ALSA only if JACK failed or was not asked for. The combined message
// replaces ALSA's own error only when both were tried. If JACK failed, sequencer MIDI opens even
// when ALSA audio failed too.
void AudioMidi::Open(Opening& opening, bool jack, bool alsa, bool alsa_midi_open) {
  const bool found = (jack && OpenJack(opening)) || (alsa && OpenAlsa(opening));
  if (!found && jack && alsa) opening.audio_error = "no audio output device (neither a JACK server nor an ALSA device)";
  // Without sound, MIDI still plays the silent plug-in, through ALSA where hardware ports are.
  if (opening.jack != nullptr || alsa_midi_open) return;
  opening.midi_opened = true;
  OpenAlsaMidi(opening);
}

// The try flags are copied here, so the thread never reads members the main thread may change.
// opened_ is set on both paths, so the next Poll takes the result up.
void AudioMidi::BeginOpening() {
  const bool jack = try_jack_;
  const bool alsa = try_alsa_;
  const bool alsa_midi_open = alsa_midi_open_;
  opening_ = Opening{};
  try {
    opener_ = std::thread([this, jack, alsa, alsa_midi_open] {
      Open(opening_, jack, alsa, alsa_midi_open);
      opened_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Without a thread to spare, the devices open here.
    Open(opening_, jack, alsa, alsa_midi_open);
    opened_.store(true, std::memory_order_release);
  }
}

// Order matters: a finished opening is handled first. Nothing happens before the first opening is
// taken up, after a failed activation has left active_ false, or while an opening is running. New
// openings begin only while not playing.
std::vector<std::string> AudioMidi::Poll() {
  if (opened_.load(std::memory_order_acquire)) return TakeOpening();
  if (!started_ || !active_ || opener_.joinable()) return {};
  if (playing_) {
    const bool lost = jack_ != nullptr ? jack_->lost() : alsa_stream_failed.load(std::memory_order_acquire);
    if (lost) return TakeLostOutput();
    return jack_ != nullptr ? FollowJack() : std::vector<std::string>{};
  }
  if (std::chrono::steady_clock::now() >= next_try_) BeginOpening();
  return {};
}

// On the first take-up with nothing found, the plug-in gets 48000 Hz, a 256-frame block and a
// maximum of max(0, 256) = 256. Stopping the clock first means no block runs while midi_ and the
// activation change; since an opening only begins while not playing, no output runs here either.
std::vector<std::string> AudioMidi::TakeOpening() {
  if (opener_.joinable()) opener_.join();
  opened_.store(false, std::memory_order_relaxed);
  Opening opening = std::move(opening_);
  opening_ = Opening{};
  const bool first = !started_;
  started_ = true;
  const bool found = opening.jack != nullptr || opening.alsa != nullptr;
  next_try_ = std::chrono::steady_clock::now() + kRetry;
  // A try that found nothing new changes nothing, and says nothing.
  if (!first && !found && !opening.midi_opened) return {};

  // Nothing renders from here until the output or the clock starts again.
  clock_.Stop();
  std::vector<std::string> lines;
  if (opening.midi_opened) {
    midi_ = std::move(opening.midi);
    alsa_midi_open_ = true;
    if (!opening.midi_error.empty()) lines.push_back("no MIDI input: " + opening.midi_error);
    for (const std::string& port : opening.midi_ports) lines.push_back("MIDI input: " + port);
  } else if (opening.jack != nullptr) {
    // JACK's client takes MIDI from here on.
    midi_.clear();
    alsa_midi_open_ = false;
  }
  if (found) {
    sample_rate_ = opening.sample_rate;
    block_frames_ = opening.block_frames;
  } else if (first) {
    sample_rate_ = kPreferredRate;
    block_frames_ = kBlockFrames;
  }
  // A found output gets at least 4096 frames of headroom; a MIDI-only opening never shrinks the
  // current maximum.
  const unsigned max_frames = found ? MaxFrames(block_frames_) : std::max(max_frames_, block_frames_);
  if (!Activate(sample_rate_, max_frames)) {
    opening.jack.reset();
    opening.alsa.reset();
    Close();
    lines.push_back(SoundLine(false, "the plug-in could not be activated", false, 0.0));
    return lines;
  }
  // Starts from the opening's error, so a failed Start without any output still gives its reason.
  std::string error = opening.audio_error;
  jack_ = std::move(opening.jack);
  alsa_ = std::move(opening.alsa);
  playing_ = Start(&error, &lines);
  if (!playing_) {
    // The editor still shows what is played: pads flash, meters move.
    CloseOutput();
    StartSilentClock();
  }
  // Retries that stay silent report only MIDI lines.
  if (playing_ || first) lines.push_back(SoundLine(playing_, error, jack_ != nullptr, sample_rate_));
  return lines;
}

// When changes equals prepared_for_, the plug-in is already prepared. Until held_for_ shows that
// the process thread has stopped processing for this change, the plug-in is not touched, so it is
// never re-activated in the middle of a Render. The maximum only grows: with a maximum of 4096, a
// new period of 8192 gives 8192, while a period of 128 keeps 4096.
std::vector<std::string> AudioMidi::FollowJack() {
  const std::uint32_t changes = jack_->changes();
  if (changes == prepared_for_.load(std::memory_order_relaxed)) return {};
  // JACK's process thread has stopped processing since this change and plays silence until it is prepared for.
  if (held_for_.load(std::memory_order_acquire) != changes) return {};
  const double rate = jack_->sample_rate();
  const bool rate_changed = rate != sample_rate_;
  sample_rate_ = rate;
  block_frames_ = jack_->period();
  const unsigned max_frames = block_frames_ > max_frames_ ? MaxFrames(block_frames_) : max_frames_;
  if (!Activate(sample_rate_, max_frames)) {
    Close();
    return {SoundLine(false, "the plug-in could not be activated", false, 0.0)};
  }
  // The release makes the new activation visible before the process thread resumes rendering.
  prepared_for_.store(changes, std::memory_order_release);
  if (!rate_changed) return {};
  return {SoundLine(true, "", true, sample_rate_)};
}

// The silent clock keeps the last rate and block, so the editor goes on running while the lost
// system is retried every two seconds.
std::vector<std::string> AudioMidi::TakeLostOutput() {
  const bool was_jack = jack_ != nullptr;
  CloseOutput();
  playing_ = false;
  // The same system again: a program that took the ALSA device a JACK server had would keep it out.
  try_jack_ = was_jack;
  try_alsa_ = !was_jack;
  StartSilentClock();
  next_try_ = std::chrono::steady_clock::now() + kRetry;
  return {SoundLine(false, was_jack ? "the JACK server has gone" : "the audio device has gone", was_jack,
                    sample_rate_)};
}

void AudioMidi::CloseOutput() {
  // Closing the client joins libjack's threads, a server gone or not.
  jack_.reset();
  if (alsa_ != nullptr) {
    try {
      if (alsa_->isStreamRunning()) alsa_->abortStream();
      if (alsa_->isStreamOpen()) alsa_->closeStream();
    } catch (const std::exception&) {
      // The stream is gone either way.
    }
    alsa_.reset();
  }
  // Cleared so that a closed stream's failure does not count against the next stream.
  alsa_stream_failed.store(false, std::memory_order_relaxed);
}

// Returns early when the rate and maximum are unchanged. Processing ends before deactivate. The
// rate and maximum are recorded even on failure; active_ then stays false, so a later call tries
// again. Render splits its blocks by max_frames_.
bool AudioMidi::Activate(double sample_rate, unsigned max_frames) {
  if (active_ && sample_rate == active_rate_ && max_frames == active_max_frames_) return true;
  EndProcessing();
  if (active_) plugin_->deactivate(plugin_);
  active_ = plugin_->activate(plugin_, sample_rate, 1, max_frames);
  active_rate_ = sample_rate;
  active_max_frames_ = max_frames;
  max_frames_ = max_frames;
  return active_;
}

// Called from the main thread (Activate, Close) and from JACK's process thread (JackBlock).
void AudioMidi::EndProcessing() {
  // No block runs: the processing role passes to this thread to end it.
  if (processing_) {
    plugin_->stop_processing(plugin_);
    processing_ = false;
  }
}

// Both channels lie back to back: a block of 256 frames needs 512 floats.
void AudioMidi::StartSilentClock() {
  if (clock_.running()) return;
  silent_output_.assign(std::size_t{block_frames_} * 2, 0.0f);
  clock_.Start(sample_rate_, block_frames_, &AudioMidi::SilentBlock, this);
}

// Example: (true, "", true, 48000) gives "playing through JACK at 48000 Hz". The rate is cut down
// to a whole number.
std::string SoundLine(bool started, const std::string& error, bool uses_jack, double sample_rate) {
  if (!started) return "no sound: " + error + "; the editor runs silently";
  return std::string("playing through ") + (uses_jack ? "JACK" : "ALSA") + " at " +
         std::to_string(static_cast<int>(sample_rate)) + " Hz";
}

bool AudioMidi::Start(std::string* error, std::vector<std::string>* midi_lines) {
  if (jack_ != nullptr) {
    // Reset before the client is activated, because the process thread compares against them from
    // its first block.
    prepared_for_.store(0, std::memory_order_relaxed);
    held_for_.store(0, std::memory_order_relaxed);
    std::vector<std::string> sources;
    if (!jack_->Activate(&sources, error)) return false;
    midi_lines->push_back("MIDI input: " + jack_->midi_port_name() + " (also " + jack_->midi_port_alias() + ")");
    for (const std::string& source : sources) midi_lines->push_back("MIDI input: " + source);
    return true;
  }
  if (alsa_ == nullptr) return false;
  // Cleared first, so only this stream's failures are seen below.
  alsa_stream_failed.store(false, std::memory_order_relaxed);
  try {
    alsa_->startStream();
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // With an error callback RtAudio reports a failed start there instead of throwing.
  if (alsa_stream_failed.load(std::memory_order_acquire)) {
    *error = "the ALSA output device did not start";
    return false;
  }
  return true;
}

// The order matters: the opening thread is joined before opening_ is reset, no block can run
// before midi_ is cleared, and processing stops before deactivate.
void AudioMidi::Close() {
  if (opener_.joinable()) opener_.join();
  opened_.store(false, std::memory_order_relaxed);
  // An output opened meanwhile never started; it closes with its object.
  opening_ = Opening{};
  clock_.Stop();
  CloseOutput();
  playing_ = false;
  // The audio thread no longer reads the inputs' rings.
  midi_.clear();
  alsa_midi_open_ = false;
  EndProcessing();
  if (active_) {
    plugin_->deactivate(plugin_);
    active_ = false;
  }
}

// Non-interleaved output puts the right plane frames floats after the left one. Returning 0 keeps
// the RtAudio stream running.
int AudioMidi::AlsaBlock(void* output, void*, unsigned frames, double, unsigned, void* self) {
  auto* left = static_cast<float*>(output);
  auto& io = *static_cast<AudioMidi*>(self);
  io.TakeRingEvents();
  return io.Render(left, left + frames, frames);
}

// Events keep their JACK frame offsets. Messages beyond kMaxEvents are dropped, and an
// unconvertible message leaves its slot free for the next one.
void AudioMidi::JackBlock(void* self, float* left, float* right, std::uint32_t frames, const TimedMidi* midi,
                          std::size_t midi_count, std::uint32_t changes) {
  auto& io = *static_cast<AudioMidi*>(self);
  if (changes != io.prepared_for_.load(std::memory_order_acquire)) {
    // The main thread activates the plug-in anew for the server's new period or rate; until then it is
    // not processed, and the block is silent.
    io.EndProcessing();
    io.held_for_.store(changes, std::memory_order_release);
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return;
  }
  io.event_count_ = 0;
  for (std::size_t i = 0; i < midi_count && io.event_count_ < kMaxEvents; ++i) {
    ClapNoteOrMidi& event = io.events_[io.event_count_];
    if (!MidiToClapEvent(midi[i].bytes, event)) continue;
    event.header.time = midi[i].frame;
    ++io.event_count_;
  }
  io.Render(left, right, frames);
}

// The rendered output is thrown away; only the plug-in's side effects matter.
void AudioMidi::SilentBlock(void* self) {
  auto& io = *static_cast<AudioMidi*>(self);
  float* left = io.silent_output_.data();
  io.TakeRingEvents();
  io.Render(left, left + io.block_frames_, io.block_frames_);
}

// Inputs are drained in order. Once 512 events are taken, the remaining messages stay in their
// rings for the next block.
void AudioMidi::TakeRingEvents() {
  event_count_ = 0;
  std::array<std::uint8_t, 3> message{};
  for (const auto& input : midi_) {
    while (event_count_ < kMaxEvents && input->ring.Pop(message)) {
      if (MidiToClapEvent(message, events_[event_count_])) ++event_count_;
    }
  }
}

// start_processing is asked for on the audio thread, and asked again on every block that follows a
// failure. For example, 8192 frames with a maximum of 4096 and events at frames 100 and 5000 give
// two process calls: the first with the event at 100, the second with the event retimed to 5000 -
// 4096 = 904.
int AudioMidi::Render(float* left, float* right, unsigned frames) {
  if (!processing_) processing_ = plugin_->start_processing(plugin_);
  if (!processing_) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return 0;
  }
  // Each event goes with the block that holds its frame, timed within it; events come in frame order.
  unsigned done = 0;
  std::uint32_t first = 0;
  while (done < frames) {
    const unsigned block = std::min(frames - done, max_frames_);
    std::uint32_t end = first;
    while (end < event_count_ && events_[end].header.time < done + block) {
      events_[end].header.time -= done;
      ++end;
    }
    float* channels[2] = {left + done, right + done};
    clap_audio_buffer out{channels, nullptr, 2, 0, 0};
    EventList list{events_.data() + first, end - first};
    const clap_input_events in_events{&list, &EventCount, &EventAt};
    const clap_output_events out_events{nullptr, &DropEvent};
    const clap_process process{steady_time_, block, nullptr, nullptr, &out, 0, 1, &in_events, &out_events};
    // A sub-block that fails is silenced; the ones around it still play.
    if (plugin_->process(plugin_, &process) == CLAP_PROCESS_ERROR) {
      std::fill_n(channels[0], block, 0.0f);
      std::fill_n(channels[1], block, 0.0f);
    }
    // Counts the frames rendered since this object first rendered, across outputs and the silent
    // clock.
    steady_time_ += block;
    done += block;
    first = end;
  }
  return 0;
}

}  // namespace padloom::standalone
