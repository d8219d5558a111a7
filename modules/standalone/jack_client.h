#pragma once
// The program's own JACK client: two audio outputs and a MIDI input, all served in JACK's process
// callback. What libjack's threads run of ours is the block and a few marks: a server that went away, a
// period or rate that changed. The main thread reads the marks and closes the client; closing joins
// libjack's threads, so no block runs afterwards.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/types.h>

namespace padloom::standalone {

// One MIDI message of at most three bytes, at a frame of the block it came in.
struct TimedMidi {
  std::array<std::uint8_t, 3> bytes{};
  std::uint32_t frame = 0;
};

class JackClient {
 public:
  static constexpr std::size_t kMaxMidi = 512;
  // Renders `frames` frames into both channels, with the MIDI messages that arrived for them in the order
  // of their frames; `changes` counts the server's changes of rate or period so far (see changes()). On
  // JACK's process thread.
  using BlockFunction = void (*)(void* context, float* left, float* right, std::uint32_t frames,
                                 const TimedMidi* midi, std::size_t midi_count, std::uint32_t changes);

  // A client named `name` on the running server (none is started), its ports registered, not yet
  // active; nullptr and a text when there is no server or it refuses.
  static std::unique_ptr<JackClient> Open(const char* name, BlockFunction block, void* context, std::string* error);
  // Closes the client: returns once libjack's threads have ended, with no block in progress.
  ~JackClient();
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  // Starts the blocks and connects the outputs to the first two playback ports and every MIDI output of
  // the server to the MIDI input; the names of those MIDI outputs in `midi_sources`.
  bool Activate(std::vector<std::string>* midi_sources, std::string* error);

  // What the server runs now; both change with its callbacks.
  double sample_rate() const { return sample_rate_.load(std::memory_order_acquire); }
  std::uint32_t period() const { return period_.load(std::memory_order_acquire); }
  // Counts the changes of rate or period since the client opened.
  std::uint32_t changes() const { return changes_.load(std::memory_order_acquire); }
  // Whether the server went away (or ended the client); the client then only waits to be closed.
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // The MIDI input's full name and the one it is also known by, as a program without a client of its
  // own for MIDI named it.
  std::string midi_port_name() const;
  std::string midi_port_alias() const;

 private:
  JackClient() = default;
  static int Process(jack_nframes_t frames, void* self);
  static int BufferSizeChanged(jack_nframes_t frames, void* self);
  static int SampleRateChanged(jack_nframes_t rate, void* self);
  static void ShutDown(jack_status_t code, const char* reason, void* self);
  // Stops the blocks: returns once none is in progress and none will start.
  void EndBlocks();

  jack_client_t* client_ = nullptr;
  jack_port_t* outputs_[2] = {nullptr, nullptr};
  jack_port_t* midi_in_ = nullptr;
  BlockFunction block_ = nullptr;
  void* context_ = nullptr;
  std::atomic<double> sample_rate_{0.0};
  std::atomic<std::uint32_t> period_{0};
  std::atomic<std::uint32_t> changes_{0};
  std::atomic<bool> lost_{false};
  // A block that would start while the client closes returns at once; the closing thread waits for one
  // in progress. libjack cancels its process thread as it closes, which must find it outside our code.
  std::atomic<bool> closing_{false};
  std::atomic<bool> in_block_{false};
  // Process thread only.
  std::array<TimedMidi, kMaxMidi> midi_{};
};

}  // namespace padloom::standalone
