/*
 * Builds the records a CLAP process call takes, backed by storage reserved up front. InputEvents
 * packs copies of events into one byte buffer at 8-byte-aligned offsets and serves them through
 * the clap_input_events callbacks. OutputEvents keeps pushed events in fixed 128-byte slots, up to
 * a capacity. AudioBlock ties both lists, its channel buffers and an optional transport into a
 * clap_process whose steady time advances by each call's frames. Tests add events, call Process,
 * pass the record to the plug-in, then read the output and clear the lists before the next block.
 */
#include "tests/support/clap_process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace padloom::test {
namespace {

clap_event_header Header(uint32_t size, uint32_t time, uint16_t type) {
  return clap_event_header{size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
}

}  // namespace

// ---- InputEvents ----

InputEvents::InputEvents() : list_{this, nullptr, Get} {
  // A captureless lambda converts to the function pointer the C struct needs; it reads the count
  // through ctx.
  list_.size = [](const clap_input_events* list) { return static_cast<const InputEvents*>(list->ctx)->size(); };
  // Clear keeps this capacity, so later blocks refill the lists without reallocating as long as
  // they stay within 64 KiB and 1024 events.
  storage_.reserve(1 << 16);
  offsets_.reserve(1024);
}

void InputEvents::Clear() {
  storage_.clear();
  offsets_.clear();
}

void InputEvents::Add(const clap_event_header& event) {
  // Each event starts at the next multiple of 8: with 50 bytes already stored, the next event goes
  // at offset 56.
  const size_t offset = (storage_.size() + 7) / 8 * 8;
  // resize may move the buffer; Get computes pointers from offsets each time it is called, so
  // earlier events stay reachable.
  storage_.resize(offset + event.size);
  std::memcpy(storage_.data() + offset, &event, event.size);
  offsets_.push_back(offset);
}

const clap_event_header* InputEvents::Get(const clap_input_events* list, uint32_t index) {
  const auto* self = static_cast<const InputEvents*>(list->ctx);
  // An index past the end gives null instead of reading outside the buffer.
  if (index >= self->offsets_.size()) return nullptr;
  return reinterpret_cast<const clap_event_header*>(self->storage_.data() + self->offsets_[index]);
}

void InputEvents::NoteOn(uint32_t time, int16_t key, double velocity, int16_t channel, int32_t note_id) {
  clap_event_note e{Header(sizeof e, time, CLAP_EVENT_NOTE_ON), note_id, 0, channel, key, velocity};
  Add(e.header);
}

void InputEvents::NoteOff(uint32_t time, int16_t key, int16_t channel) {
  clap_event_note e{Header(sizeof e, time, CLAP_EVENT_NOTE_OFF), -1, 0, channel, key, 0.0};
  Add(e.header);
}

void InputEvents::NoteChoke(uint32_t time, int16_t key) {
  // A choke sets note id, port and channel to -1, the CLAP wildcard, so only the key selects the
  // notes.
  clap_event_note e{Header(sizeof e, time, CLAP_EVENT_NOTE_CHOKE), -1, -1, -1, key, 0.0};
  Add(e.header);
}

void InputEvents::Midi(uint32_t time, uint8_t status, uint8_t data1, uint8_t data2) {
  clap_event_midi e{Header(sizeof e, time, CLAP_EVENT_MIDI), 0, {status, data1, data2}};
  Add(e.header);
}

void InputEvents::ParamValue(uint32_t time, clap_id id, double value) {
  // No cookie, and -1 for note id, port, channel and key, so the event addresses the parameter as
  // a whole.
  clap_event_param_value e{Header(sizeof e, time, CLAP_EVENT_PARAM_VALUE), id, nullptr, -1, -1, -1, -1, value};
  Add(e.header);
}

void InputEvents::ParamGesture(uint32_t time, clap_id id, bool begin) {
  clap_event_param_gesture e{
      Header(sizeof e, time, begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END), id};
  Add(e.header);
}

void InputEvents::Transport(uint32_t time, double tempo) {
  // Zero-initialised first, so every field other than the tempo and its flag is zero.
  clap_event_transport e{};
  e.header = Header(sizeof e, time, CLAP_EVENT_TRANSPORT);
  e.flags = CLAP_TRANSPORT_HAS_TEMPO;
  e.tempo = tempo;
  Add(e.header);
}

// ---- OutputEvents ----

OutputEvents::OutputEvents(size_t capacity)
    : storage_(capacity * kSlot), capacity_(capacity), list_{this, TryPush} {}

const clap_event_header& OutputEvents::at(size_t i) const {
  // Reading beyond the pushed count aborts the run instead of returning stale slot contents.
  if (i >= count_) std::abort();
  return *reinterpret_cast<const clap_event_header*>(storage_.data() + i * kSlot);
}

bool OutputEvents::TryPush(const clap_output_events* list, const clap_event_header* event) {
  auto* self = static_cast<OutputEvents*>(list->ctx);
  // Every refusal is counted: a forced refusal, a null event, an event larger than a slot, or a
  // full queue.
  if (self->refuse_ || event == nullptr || event->size > kSlot || self->count_ == self->capacity_) {
    ++self->refused_;
    return false;
  }
  // Only event->size bytes are copied; the rest of the slot keeps its earlier contents.
  std::memcpy(self->storage_.data() + self->count_ * kSlot, event, event->size);
  ++self->count_;
  return true;
}

// ---- AudioBlock ----

AudioBlock::AudioBlock(uint32_t max_frames, uint32_t channels)
    : channels_(channels, std::vector<float>(max_frames, 1.0f)) {
  // pointers_ points into the inner vectors, which nothing here resizes afterwards, so the
  // pointers stay valid.
  for (auto& c : channels_) pointers_.push_back(c.data());
  output_.data32 = pointers_.data();
  output_.channel_count = channels;
}

void AudioBlock::Fill(float value) {
  for (auto& c : channels_) std::fill(c.begin(), c.end(), value);
}

void AudioBlock::SetTempo(double bpm) {
  // The record is reset completely, so nothing from a previous transport remains.
  transport = clap_event_transport{};
  transport.header = clap_event_header{sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  transport.flags = CLAP_TRANSPORT_HAS_TEMPO;
  transport.tempo = bpm;
  has_transport_ = true;
}

clap_process AudioBlock::Process(uint32_t frames) {
  clap_process p{};
  p.steady_time = steady_time_;
  // steady_time counts frames across calls: with blocks of 256, the third call reports 512.
  steady_time_ += frames;
  p.frames_count = frames;
  // The transport pointer stays null until SetTempo; ClearTransport turns it off but keeps the
  // record.
  p.transport = has_transport_ ? &transport : nullptr;
  p.audio_outputs = &output_;
  p.audio_outputs_count = 1;
  // The record points at this block's own lists and buffers, so it is usable only while the block
  // lives.
  p.in_events = events.clap();
  p.out_events = out.clap();
  return p;
}

}  // namespace padloom::test
