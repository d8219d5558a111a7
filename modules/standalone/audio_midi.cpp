#include "modules/standalone/audio_midi.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>

#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>
#include <rtmidi/RtMidi.h>

#include "modules/standalone/jack_threads.h"

namespace padloom::standalone {
namespace {

constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kBlockFrames = 256;
constexpr char kClientName[] = "Kelvara Padloom";
constexpr char kMidiClientName[] = "Kelvara Padloom MIDI";

uint32_t EventCount(const clap_input_events* list);
const clap_event_header* EventAt(const clap_input_events* list, uint32_t index);
// ALSA prints every failed probe of a missing card itself; the program says what matters in one line.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

bool DropEvent(const clap_output_events*, const clap_event_header*) { return true; }

// RtMidi unregisters its JACK port on the way out, which crashes inside libjack once the server has gone:
// the inputs of such a server stay, unused and silent, for the rest of the run.
template <typename Input>
void Park(std::vector<std::unique_ptr<Input>>& inputs) {
  static auto* parked = new std::vector<std::unique_ptr<Input>>();
  for (auto& input : inputs) parked->push_back(std::move(input));
  inputs.clear();
}

struct EventList {
  const ClapNoteOrMidi* events;
  uint32_t count;
};

uint32_t EventCount(const clap_input_events* list) { return static_cast<const EventList*>(list->ctx)->count; }

const clap_event_header* EventAt(const clap_input_events* list, uint32_t index) {
  const auto* events = static_cast<const EventList*>(list->ctx);
  return index < events->count ? &events->events[index].header : nullptr;
}

}  // namespace

bool MidiRing::Push(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0 || size > 3) return false;
  const std::uint32_t write = write_.load(std::memory_order_relaxed);
  if (write - read_.load(std::memory_order_acquire) >= kCapacity) return false;
  auto& slot = slots_[write % kCapacity];
  slot = {0, 0, 0};
  std::copy_n(bytes, size, slot.begin());
  write_.store(write + 1, std::memory_order_release);
  return true;
}

bool MidiRing::Pop(std::array<std::uint8_t, 3>& message) {
  const std::uint32_t read = read_.load(std::memory_order_relaxed);
  if (read == write_.load(std::memory_order_acquire)) return false;
  message = slots_[read % kCapacity];
  read_.store(read + 1, std::memory_order_release);
  return true;
}

bool MidiToClapEvent(const std::array<std::uint8_t, 3>& message, ClapNoteOrMidi& event) {
  const std::uint8_t status = message[0] & 0xF0;
  const auto channel = static_cast<int16_t>(message[0] & 0x0F);
  if (message[0] < 0x80 || message[0] >= 0xF0) return false;
  const bool note_on = status == 0x90 && message[2] > 0;
  const bool note_off = status == 0x80 || (status == 0x90 && message[2] == 0);
  if (note_on || note_off) {
    event.note = clap_event_note{};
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

struct AudioMidi::MidiInput {
  std::unique_ptr<RtMidiIn> in;
  MidiRing ring;

  static void OnMessage(double, std::vector<unsigned char>* message, void* self) {
    if (message != nullptr) static_cast<MidiInput*>(self)->ring.Push(message->data(), message->size());
  }
};

AudioMidi::AudioMidi(const clap_plugin* plugin) : plugin_(plugin) {
  GuardJackThreads();
  // RtAudio and RtMidi write their own notices to std::cerr, some of them on libjack's threads; the
  // program says what matters in its own lines, as it does for ALSA. Without a buffer, a tie or unitbuf,
  // the stream writes nothing and reaches no cancellation point.
  std::cerr.rdbuf(nullptr);
  std::cerr.tie(nullptr);
  std::cerr.unsetf(std::ios_base::unitbuf);
}

AudioMidi::~AudioMidi() { Close(); }

bool AudioMidi::OpenAudio(Opening& opening, bool jack, bool alsa) {
  snd_lib_error_set_handler(&QuietAlsa);
  std::vector<RtAudio::Api> apis;
  if (jack) apis.push_back(RtAudio::UNIX_JACK);
  if (alsa) apis.push_back(RtAudio::LINUX_ALSA);
  try {
    for (const RtAudio::Api api : apis) {
      auto audio = std::make_unique<RtAudio>(api);
      audio->showWarnings(false);
      if (audio->getDeviceCount() == 0) continue;
      const unsigned device = audio->getDefaultOutputDevice();
      const RtAudio::DeviceInfo info = audio->getDeviceInfo(device);
      if (!info.probed || info.outputChannels < 2) continue;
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
      audio->openStream(&output, nullptr, RTAUDIO_FLOAT32, rate, &frames, &AudioMidi::Callback, this, &options);
      opening.sample_rate = audio->getStreamSampleRate() != 0 ? audio->getStreamSampleRate() : rate;
      opening.block_frames = frames;
      // JACK may change its period later; the plug-in is prepared for more than it asks now.
      opening.max_frames = std::max(frames, 4096u);
      opening.uses_jack = api == RtAudio::UNIX_JACK;
      opening.audio = std::move(audio);
      return true;
    }
    opening.audio_error = jack && alsa ? "no audio output device (neither a JACK server nor an ALSA device)"
                          : jack       ? "no JACK server"
                                       : "no ALSA output device";
  } catch (const std::exception& e) {
    opening.audio_error = e.what();
  }
  opening.audio.reset();
  return false;
}

void AudioMidi::OpenMidi(Opening& opening) {
  const RtMidi::Api api = opening.midi_on_jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
  // RtMidi prints its own failure to open the sequencer before it throws; asked first, it is one line.
  if (api == RtMidi::LINUX_ALSA) {
    snd_seq_t* sequencer = nullptr;
    if (const int result = snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_INPUT, 0); result < 0) {
      opening.midi_error = std::string("the ALSA sequencer cannot be opened (") + snd_strerror(result) + ")";
      return;
    }
    snd_seq_close(sequencer);
  }
  try {
    auto virtual_input = std::make_unique<MidiInput>();
    virtual_input->in = std::make_unique<RtMidiIn>(api, kMidiClientName);
    const unsigned ports = virtual_input->in->getPortCount();
    virtual_input->in->ignoreTypes(true, true, true);
    virtual_input->in->setCallback(&MidiInput::OnMessage, virtual_input.get());
    virtual_input->in->openVirtualPort("MIDI In");
    opening.midi_ports.push_back("MIDI In (virtual)");
    opening.midi.push_back(std::move(virtual_input));
    for (unsigned port = 0; port < ports; ++port) {
      auto input = std::make_unique<MidiInput>();
      input->in = std::make_unique<RtMidiIn>(api, kMidiClientName);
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

void AudioMidi::Open(Opening& opening, bool jack, bool alsa, std::optional<bool> midi_on_jack_now) {
  OpenAudio(opening, jack, alsa);
  // Without sound, MIDI still plays the silent plug-in, through ALSA where hardware ports are.
  const bool midi_on_jack = opening.audio != nullptr && opening.uses_jack;
  if (midi_on_jack_now == midi_on_jack) return;
  opening.midi_opened = true;
  opening.midi_on_jack = midi_on_jack;
  OpenMidi(opening);
}

void AudioMidi::BeginOpening() {
  const bool jack = try_jack_;
  const bool alsa = try_alsa_;
  // The inputs of a JACK server that went away take nothing from the next one.
  const bool midi_open = started_ && !(jack_gone_ && midi_on_jack_);
  const std::optional<bool> midi_on_jack_now = midi_open ? std::optional<bool>(midi_on_jack_) : std::nullopt;
  opening_ = Opening{};
  try {
    opener_ = std::thread([this, jack, alsa, midi_on_jack_now] {
      Open(opening_, jack, alsa, midi_on_jack_now);
      opened_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Without a thread to spare, the devices open here.
    Open(opening_, jack, alsa, midi_on_jack_now);
    opened_.store(true, std::memory_order_release);
  }
}

std::vector<std::string> AudioMidi::Poll() {
  if (opened_.load(std::memory_order_acquire)) return TakeOpening();
  if (!started_ || !active_ || opener_.joinable()) return {};
  if (playing_) return TakeLostStream();
  if (std::chrono::steady_clock::now() >= next_try_) BeginOpening();
  return {};
}

std::vector<std::string> AudioMidi::TakeOpening() {
  constexpr auto kRetry = std::chrono::seconds(2);
  if (opener_.joinable()) opener_.join();
  opened_.store(false, std::memory_order_relaxed);
  Opening opening = std::move(opening_);
  opening_ = Opening{};
  const bool first = !started_;
  started_ = true;
  const bool found = opening.audio != nullptr;
  next_try_ = std::chrono::steady_clock::now() + kRetry;
  // A try that found nothing new changes nothing, and says nothing.
  if (!first && !found && !opening.midi_opened) return {};

  // Nothing renders from here until the stream or the clock starts again.
  clock_.Stop();
  std::vector<std::string> lines;
  if (opening.midi_opened) {
    ReleaseMidi();
    midi_ = std::move(opening.midi);
    midi_on_jack_ = opening.midi_on_jack;
    if (!opening.midi_error.empty()) lines.push_back("no MIDI input: " + opening.midi_error);
    for (const std::string& port : opening.midi_ports) lines.push_back("MIDI input: " + port);
  }
  if (found) {
    sample_rate_ = opening.sample_rate;
    block_frames_ = opening.block_frames;
    max_frames_ = opening.max_frames;
    uses_jack_ = opening.uses_jack;
  } else if (first) {
    sample_rate_ = kPreferredRate;
    block_frames_ = kBlockFrames;
    max_frames_ = kBlockFrames;
  }
  if (!Activate(sample_rate_, max_frames_)) {
    opening.audio.reset();
    Close();
    lines.push_back(SoundLine(false, "the plug-in could not be activated", false, 0.0));
    return lines;
  }
  std::string error = opening.audio_error;
  audio_ = std::move(opening.audio);
  playing_ = Start(&error);
  if (!playing_) {
    // The editor still shows what is played: pads flash, meters move.
    audio_.reset();
    StartSilentClock();
  }
  if (playing_ || first) lines.push_back(SoundLine(playing_, error, uses_jack_, sample_rate_));
  return lines;
}

std::vector<std::string> AudioMidi::TakeLostStream() {
  // RtAudio closes a stream whose JACK server went away on a thread of its own; once it is closed, no
  // callback runs any more.
  if (audio_ == nullptr || audio_->isStreamOpen()) return {};
  callbacks_.load(std::memory_order_acquire);
  audio_.reset();
  playing_ = false;
  jack_gone_ = uses_jack_;
  // The same system again: a program that took the ALSA device a JACK server had would keep it out.
  try_jack_ = uses_jack_;
  try_alsa_ = !uses_jack_;
  StartSilentClock();
  next_try_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  return {SoundLine(false, uses_jack_ ? "the JACK server has gone" : "the audio device has gone", uses_jack_,
                    sample_rate_)};
}

void AudioMidi::ReleaseMidi() {
  if (jack_gone_ && midi_on_jack_) {
    Park(midi_);
  } else {
    midi_.clear();
  }
  jack_gone_ = false;
}

bool AudioMidi::Activate(double sample_rate, unsigned max_frames) {
  if (active_ && sample_rate == active_rate_ && max_frames == active_max_frames_) return true;
  EndProcessing();
  if (active_) plugin_->deactivate(plugin_);
  active_ = plugin_->activate(plugin_, sample_rate, 1, max_frames);
  active_rate_ = sample_rate;
  active_max_frames_ = max_frames;
  return active_;
}

void AudioMidi::EndProcessing() {
  // No block runs: the processing role passes to this thread to end it.
  if (processing_) {
    plugin_->stop_processing(plugin_);
    processing_ = false;
  }
}

void AudioMidi::StartSilentClock() {
  if (clock_.running()) return;
  silent_output_.assign(std::size_t{block_frames_} * 2, 0.0f);
  clock_.Start(sample_rate_, block_frames_, &AudioMidi::SilentBlock, this);
}

std::string SoundLine(bool started, const std::string& error, bool uses_jack, double sample_rate) {
  if (!started) return "no sound: " + error + "; the editor runs silently";
  return std::string("playing through ") + (uses_jack ? "JACK" : "ALSA") + " at " +
         std::to_string(static_cast<int>(sample_rate)) + " Hz";
}

bool AudioMidi::Start(std::string* error) {
  if (audio_ == nullptr) return false;
  try {
    audio_->startStream();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return false;
}

void AudioMidi::Close() {
  if (opener_.joinable()) opener_.join();
  opened_.store(false, std::memory_order_relaxed);
  // A stream opened meanwhile never started; it closes with its object.
  opening_ = Opening{};
  clock_.Stop();
  if (audio_ != nullptr) {
    try {
      // Aborted, not stopped: RtAudio's JACK stop waits for the last buffers to play on a mutex it never
      // locked, and nothing is left to play out at the end anyway.
      if (audio_->isStreamRunning()) audio_->abortStream();
      if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const std::exception&) {
      // The stream is gone either way.
    }
    audio_.reset();
  }
  playing_ = false;
  // The audio thread no longer reads the inputs' rings.
  ReleaseMidi();
  EndProcessing();
  if (active_) {
    plugin_->deactivate(plugin_);
    active_ = false;
  }
}

int AudioMidi::Callback(void* output, void*, unsigned frames, double, unsigned, void* self) {
  auto* left = static_cast<float*>(output);
  auto& io = *static_cast<AudioMidi*>(self);
  const int result = io.Render(left, left + frames, frames);
  io.callbacks_.fetch_add(1, std::memory_order_release);
  return result;
}

void AudioMidi::SilentBlock(void* self) {
  auto& io = *static_cast<AudioMidi*>(self);
  float* left = io.silent_output_.data();
  io.Render(left, left + io.block_frames_, io.block_frames_);
}

int AudioMidi::Render(float* left, float* right, unsigned frames) {
  if (!processing_) processing_ = plugin_->start_processing(plugin_);
  if (!processing_) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return 0;
  }
  event_count_ = 0;
  std::array<std::uint8_t, 3> message{};
  for (const auto& input : midi_) {
    while (event_count_ < kMaxEvents && input->ring.Pop(message)) {
      if (MidiToClapEvent(message, events_[event_count_])) ++event_count_;
    }
  }

  unsigned done = 0;
  while (done < frames) {
    const unsigned block = std::min(frames - done, max_frames_);
    float* channels[2] = {left + done, right + done};
    clap_audio_buffer out{channels, nullptr, 2, 0, 0};
    // Events go with the first block of the callback.
    EventList list{events_.data(), done == 0 ? event_count_ : 0};
    const clap_input_events in_events{&list, &EventCount, &EventAt};
    const clap_output_events out_events{nullptr, &DropEvent};
    const clap_process process{steady_time_, block, nullptr, nullptr, &out, 0, 1, &in_events, &out_events};
    if (plugin_->process(plugin_, &process) == CLAP_PROCESS_ERROR) {
      std::fill_n(channels[0], block, 0.0f);
      std::fill_n(channels[1], block, 0.0f);
    }
    steady_time_ += block;
    done += block;
  }
  return 0;
}

}  // namespace padloom::standalone
