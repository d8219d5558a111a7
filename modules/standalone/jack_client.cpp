/*
 * Runs the program's JACK client: Open registers two audio outputs and a MIDI input, reads the
 * server's rate and period into atomics and sets the callbacks with this object as their argument.
 * On the process thread, Process copies incoming MIDI into midi_ and calls block_; the size and
 * rate callbacks count real changes in changes_, and ShutDown only sets lost_. Activate comes
 * after a successful Open, and the destructor first raises closing_ and waits out a running block
 * before closing the client.
 */
#include "modules/standalone/jack_client.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace padloom::standalone {
namespace {

constexpr char kMidiPortName[] = "MIDI In";

// libjack writes its own failures to stderr (a missing server: several lines); the program says what
// matters in its own lines.
void Quiet(const char*) {}

// jack_get_ports returns a null-terminated array, or null when nothing matches, which gives an
// empty vector; the array is freed with jack_free.
std::vector<std::string> PortNames(jack_client_t* client, const char* type, unsigned long flags) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, nullptr, type, flags);
  for (const char** port = ports; port != nullptr && *port != nullptr; ++port) names.emplace_back(*port);
  if (ports != nullptr) jack_free(ports);
  return names;
}

}  // namespace

std::unique_ptr<JackClient> JackClient::Open(const char* name, BlockFunction block, void* context,
                                             std::string* error) {
  // The function-local static sets the quiet handlers once per process, on the first Open, before
  // any client exists.
  static const bool quieted = [] {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
    return true;
  }();
  (void)quieted;
  // The constructor is private, hence new; on every failed return below the destructor runs,
  // returning at once while client_ is null and otherwise ending the blocks and closing the
  // client.
  std::unique_ptr<JackClient> self(new JackClient());
  self->block_ = block;
  self->context_ = context;
  jack_status_t status{};
  // JackNoStartServer makes the call fail rather than launch a server when none is running.
  self->client_ = jack_client_open(name, JackNoStartServer, &status);
  if (self->client_ == nullptr) {
    *error = "no JACK server";
    return nullptr;
  }
  self->outputs_[0] = jack_port_register(self->client_, "outport 0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  self->outputs_[1] = jack_port_register(self->client_, "outport 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  self->midi_in_ = jack_port_register(self->client_, kMidiPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (self->outputs_[0] == nullptr || self->outputs_[1] == nullptr || self->midi_in_ == nullptr) {
    *error = "the JACK server refused the program's ports";
    return nullptr;
  }
  // Connection scripts written for the program's earlier MIDI client still find its input.
  jack_port_set_alias(self->midi_in_, self->midi_port_alias().c_str());
  // The starting values are stored before the callbacks are set, so those callbacks count only
  // changes away from them.
  self->sample_rate_.store(static_cast<double>(jack_get_sample_rate(self->client_)), std::memory_order_release);
  self->period_.store(jack_get_buffer_size(self->client_), std::memory_order_release);
  // Every callback gets self.get(), a heap address that stays fixed for the client's whole life.
  if (jack_set_process_callback(self->client_, &JackClient::Process, self.get()) != 0 ||
      jack_set_buffer_size_callback(self->client_, &JackClient::BufferSizeChanged, self.get()) != 0 ||
      jack_set_sample_rate_callback(self->client_, &JackClient::SampleRateChanged, self.get()) != 0) {
    *error = "the JACK server refused the program's callbacks";
    return nullptr;
  }
  // A server that goes away only sets lost_; the main thread must then destroy this object.
  jack_on_info_shutdown(self->client_, &JackClient::ShutDown, self.get());
  return self;
}

JackClient::~JackClient() {
  if (client_ == nullptr) return;
  EndBlocks();
  // Joins libjack's threads, also those of a server that went away; the ports go with the client.
  jack_client_close(client_);
}

bool JackClient::Activate(std::vector<std::string>* midi_sources, std::string* error) {
  if (jack_activate(client_) != 0) {
    *error = "the JACK server did not start the program's client";
    return false;
  }
  const std::vector<std::string> playback =
      PortNames(client_, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
  // Outputs 0 and 1 go to the first two physical playback ports in the server's order; with fewer
  // ports fewer are connected, and a failed connection is passed over.
  for (std::size_t i = 0; i < 2 && i < playback.size(); ++i) {
    jack_connect(client_, jack_port_name(outputs_[i]), playback[i].c_str());
  }
  for (const std::string& source : PortNames(client_, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
    const jack_port_t* port = jack_port_by_name(client_, source.c_str());
    // This client's own ports are skipped, and only sources that connected are reported.
    if (port == nullptr || jack_port_is_mine(client_, port)) continue;
    if (jack_connect(client_, source.c_str(), jack_port_name(midi_in_)) == 0) midi_sources->push_back(source);
  }
  return true;
}

std::string JackClient::midi_port_name() const { return jack_port_name(midi_in_); }

std::string JackClient::midi_port_alias() const {
  // "Kelvara Padloom" gives "Kelvara Padloom MIDI:MIDI In"; a second copy's "Kelvara Padloom-01" gives
  // "Kelvara Padloom MIDI-01:MIDI In", as JACK numbered the second MIDI client.
  const std::string client = jack_get_client_name(client_);
  const std::size_t dash = client.rfind('-');
  // Numbered needs at least one character after the last dash, all of them digits: "Pad-01" splits
  // into "Pad" and "-01", while "Pad-x2" and "Pad-" stay whole, giving "Pad-x2 MIDI:MIDI In".
  const bool numbered = dash != std::string::npos && dash + 1 < client.size() &&
                        std::all_of(client.begin() + static_cast<std::ptrdiff_t>(dash) + 1, client.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
  const std::string base = numbered ? client.substr(0, dash) : client;
  const std::string suffix = numbered ? client.substr(dash) : std::string();
  return base + " MIDI" + suffix + ":" + kMidiPortName;
}

void JackClient::EndBlocks() {
  // With both sides sequentially consistent, either Process sees closing_ and skips its block, or
  // this loop sees in_block_ set and waits until that block has ended.
  closing_.store(true, std::memory_order_seq_cst);
  while (in_block_.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// No object with a destructor lives in this frame: libjack's cancel of its thread may land here.
int JackClient::Process(jack_nframes_t frames, void* self_pointer) {
  auto& self = *static_cast<JackClient*>(self_pointer);
  // in_block_ is set before closing_ is read, which is the order EndBlocks relies on.
  self.in_block_.store(true, std::memory_order_seq_cst);
  if (!self.closing_.load(std::memory_order_seq_cst)) {
    auto* left = static_cast<float*>(jack_port_get_buffer(self.outputs_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(self.outputs_[1], frames));
    void* midi = jack_port_get_buffer(self.midi_in_, frames);
    const std::uint32_t events = jack_midi_get_event_count(midi);
    std::size_t count = 0;
    // Beyond kMaxMidi messages the rest of the block's MIDI is dropped; empty events and those
    // over three bytes, such as system exclusive, are skipped and take no slot.
    for (std::uint32_t i = 0; i < events && count < kMaxMidi; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, midi, i) != 0 || event.size == 0 || event.size > 3) continue;
      TimedMidi& message = self.midi_[count++];
      // Shorter messages are zero-padded: a two-byte program change fills the first two bytes and
      // leaves the third 0.
      message.bytes = {0, 0, 0};
      std::copy_n(event.buffer, event.size, message.bytes.begin());
      // A time beyond the block is clamped to its last frame: with 256 frames, a time of 300
      // becomes 255.
      message.frame = std::min<std::uint32_t>(event.time, frames - 1);
    }
    self.block_(self.context_, left, right, frames, self.midi_.data(), count,
                self.changes_.load(std::memory_order_acquire));
  }
  self.in_block_.store(false, std::memory_order_seq_cst);
  return 0;
}

int JackClient::BufferSizeChanged(jack_nframes_t frames, void* self_pointer) {
  auto& self = *static_cast<JackClient*>(self_pointer);
  // Only a real change counts: going from 256 to 512 adds one, and a second report of 512 adds
  // nothing.
  if (self.period_.exchange(frames, std::memory_order_acq_rel) != frames) {
    self.changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  return 0;
}

int JackClient::SampleRateChanged(jack_nframes_t rate, void* self_pointer) {
  auto& self = *static_cast<JackClient*>(self_pointer);
  if (self.sample_rate_.exchange(static_cast<double>(rate), std::memory_order_acq_rel) != static_cast<double>(rate)) {
    self.changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  return 0;
}

void JackClient::ShutDown(jack_status_t, const char*, void* self_pointer) {
  // Only a mark for the main thread, which reads lost() and destroys the client.
  static_cast<JackClient*>(self_pointer)->lost_.store(true, std::memory_order_release);
}

}  // namespace padloom::standalone
