#pragma once
// Process calls for tests: input event lists built from CLAP records, an output queue that keeps
// what the plug-in pushes, a transport, and the audio buffers. Nothing here allocates while the
// plug-in processes, so process calls can run under the allocation guard.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/clap_abi/clap.h"

namespace padloom::test {

class InputEvents {
 public:
  InputEvents();
  InputEvents(const InputEvents&) = delete;
  InputEvents& operator=(const InputEvents&) = delete;

  const clap_input_events* clap() const { return &list_; }
  uint32_t size() const { return static_cast<uint32_t>(offsets_.size()); }
  void Clear();

  // Copies any event of size bytes; events must be added in time order.
  void Add(const clap_event_header& event);
  void NoteOn(uint32_t time, int16_t key, double velocity, int16_t channel = 0, int32_t note_id = -1);
  void NoteOff(uint32_t time, int16_t key, int16_t channel = 0);
  void NoteChoke(uint32_t time, int16_t key);
  void Midi(uint32_t time, uint8_t status, uint8_t data1, uint8_t data2);
  void ParamValue(uint32_t time, clap_id id, double value);
  void ParamGesture(uint32_t time, clap_id id, bool begin);
  void Transport(uint32_t time, double tempo);

 private:
  static const clap_event_header* Get(const clap_input_events* list, uint32_t index);
  std::vector<std::byte> storage_;
  std::vector<size_t> offsets_;
  clap_input_events list_;
};

class OutputEvents {
 public:
  explicit OutputEvents(size_t capacity = 4096);
  OutputEvents(const OutputEvents&) = delete;
  OutputEvents& operator=(const OutputEvents&) = delete;

  const clap_output_events* clap() const { return &list_; }
  size_t size() const { return count_; }
  const clap_event_header& at(size_t i) const;
  template <typename T>
  const T& As(size_t i) const {
    return *reinterpret_cast<const T*>(&at(i));
  }
  void Clear() { count_ = 0; }
  // Makes try_push refuse (and count) every event, as a host with a full queue does.
  void Refuse(bool refuse) { refuse_ = refuse; }
  size_t refused() const { return refused_; }

 private:
  static constexpr size_t kSlot = 128;  // bytes per event, enough for any core event
  static bool TryPush(const clap_output_events* list, const clap_event_header* event);
  std::vector<std::byte> storage_;
  size_t capacity_;
  size_t count_ = 0;
  bool refuse_ = false;
  size_t refused_ = 0;
  clap_output_events list_;
};

// Output buffers (channels of max_frames, filled with 1.0 so untouched samples show), events in
// and out, and an optional transport.
class AudioBlock {
 public:
  explicit AudioBlock(uint32_t max_frames, uint32_t channels = 2);

  // A process record for frames, at most max_frames.
  clap_process Process(uint32_t frames);
  float* Channel(uint32_t c) { return pointers_[c]; }
  void Fill(float value);
  // A transport record with a tempo, or none.
  void SetTempo(double bpm);
  void ClearTransport() { has_transport_ = false; }

  InputEvents events;
  OutputEvents out;
  clap_event_transport transport{};

 private:
  std::vector<std::vector<float>> channels_;
  std::vector<float*> pointers_;
  clap_audio_buffer output_{};
  bool has_transport_ = false;
  int64_t steady_time_ = 0;
};

}  // namespace padloom::test
