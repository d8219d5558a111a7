#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio_buffer.h"
#include "engine/fx_settings.h"
#include "engine/fx_slot.h"
#include "engine/kit.h"
#include "engine/master_effects.h"
#include "engine/zeroed_floats.h"

namespace padloom {

constexpr int kVoiceCount = 96;
constexpr int kBusCount = 5;  // Bank A to Bank D, then Master
constexpr int kMasterBus = 4;
constexpr int kRetiredSlots = 64;
constexpr uint32_t kCommandRingSize = 512;
constexpr uint32_t kNoCommandDue = 0xFFFFFFFFu;
// A voice parks a buffer only when the snapshot it took it from is no longer current, so at most once
// per voice for each snapshot the audio thread takes. Between two drains it takes at most one snapshot
// per retire slot that was free and one per slot the drain's reclaim frees, and its first one: the
// ring holds all of those parks, so a park never finds it full.
constexpr uint32_t kReleasedBufferSlots = 16384;
static_assert(kReleasedBufferSlots > static_cast<uint32_t>(kVoiceCount) * (2 * kRetiredSlots + 1));

// What a voice of one pad needs that follows from the pad's settings and the sample rate alone,
// worked out once per snapshot rather than for every voice and block.
struct PadVoiceConstants {
  double tune_factor = 1.0;  // 2^(tune / 12)
  double gain = 1.0;         // of the pad's gain in dB, 0 at -60 dB and below
  float decay_coef = 0.0f;   // the decay's step towards the sustain level
  // Pan gains of the pan law for a sound played as mono and as stereo.
  float mono_left = 0.0f;
  float mono_right = 0.0f;
  float stereo_left = 0.0f;
  float stereo_right = 0.0f;
};

// What the audio thread plays: built on the main thread, never changed once published.
struct KitSnapshot {
  std::array<Pad, kPadCount> pads{};
  std::array<AudioBufferPtr, kPadCount> play{};    // what each pad plays, null when nothing
  std::array<AudioBufferPtr, kPadCount> source{};  // the decoded sounds, kept in use for the caches
  std::array<double, kPadCount> source_bpm{};      // 0 when the sound's tempo is unknown
  AudioBufferPtr preview;
  int32_t preview_serial = 0;
};

enum class EngineCommandType : uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  StopPad = 2,
  StopAll = 3,
  Preview = 4,
  StopPreviews = 5,
};

struct EngineCommand {
  uint8_t type = 0;
  int32_t target = -1;  // pad 0..63, or -1 where no pad is meant
  int32_t value = 0;    // velocity of a note-on, serial of a preview
  // The time to sound at, in nanoseconds of the clock the blocks are stamped with; 0: at once.
  int64_t due_ns = 0;
};

enum VoiceStage : uint8_t { kStageAttack = 0, kStageDecay = 1, kStageRelease = 2 };

struct Voice {
  uint8_t active = 0;
  int32_t pad = -1;  // -1 for the preview voice
  AudioBufferPtr buffer;  // kept after the voice ends, until the slot is reused
  uint64_t buffer_snapshot = 0;  // the snapshot_count of the snapshot the buffer was taken from
  double position = 0.0;
  // The read position the render steps, in 1/2^32 frames; `position` follows it.
  uint64_t fixed_position = 0;
  double start = 0.0;
  double end = 0.0;
  uint8_t loop = 0;
  uint8_t end_fade = 0;
  uint8_t stage = kStageAttack;
  float level = 0.0f;
  float peak = 0.0f;
  float attack_step = 0.0f;
  float decay_coef = 0.0f;
  float sustain = 1.0f;
  float release_step = 0.0f;
  int64_t serial = 0;
};

// What a voice needs for rendering that stays fixed while the tempo, the snapshot and the rate do,
// worked out at its first span after any of them changed.
struct VoiceSetup {
  uint64_t epoch = 0;  // the setup epoch it was worked out in; 0: not yet
  const float* left = nullptr;
  const float* right = nullptr;
  bool stereo = false;
  int64_t frames = 0;
  int64_t loop_start = 0;   // integer part of the region start
  int64_t loop_end = 0;     // first frame past the region
  int64_t loop_length = 1;  // at least 1
  int64_t fast_limit = 0;   // taps below this need neither the loop mapping nor a bounds check
  double rate = 1.0;
  uint64_t fixed_rate = uint64_t{1} << 32;  // the rate in 1/2^32 frames, at least 1
  double inverse_rate = 1.0;
  float fade_frames = 0.0f;
  float mix_ll = 0.0f;
  float mix_lr = 0.0f;
  float mix_rl = 0.0f;
  float mix_rr = 0.0f;
  int bus = kMasterBus;
};

// Voices render ahead into strips of their own, one per slot, which are then added into the buses
// slot by slot. Every bus frame thus sums its voices in slot order however the block was split by
// events, and a voice that no event touches renders in one long run.
constexpr uint32_t kStripFrames = 256;
constexpr size_t kMaxStripRuns = 4;

constexpr size_t kSlotWords = (kVoiceCount + 63) / 64;
constexpr uint32_t kStartRingSize = 256;

struct VoiceStart {
  int64_t serial = 0;
  uint32_t slot = 0;
};

// A run of frames of a slot's strip, relative to the strip's start, that goes into one bus.
struct StripRun {
  uint16_t from = 0;
  uint16_t to = 0;
  uint8_t bus = 0;
};

struct StripRuns {
  std::array<StripRun, kMaxStripRuns> runs{};
  uint8_t count = 0;
};

struct StereoBus {
  std::vector<float> left;
  std::vector<float> right;
};

PadVoiceConstants VoiceConstantsOf(const Pad& pad, double sample_rate);
// Whether the voices can render eight frames at a time (256-bit vectors).
bool ProcessorHasWideVectors();

// What the audio thread has published for the main thread, as one reading.
struct EngineMeters {
  std::array<int32_t, kPadCount> pad_triggers{};  // raised at every start request of the pad
  std::array<float, kPadCount> playheads{};       // the newest voice's place in its sound 0..1; -1: none
  int32_t last_note = 0;                          // (count << 8) | note of the last note-on by key
  std::array<float, kFxSlotCount> fx_input{};     // each slot's input peak, linear
  std::array<float, kFxSlotCount> fx_lfo_phase{};  // each slot's flanger LFO phase 0..1
  float compressor_gr_db = 0.0f;                  // gain reduction
  float compressor_level_db = -120.0f;            // input level
};

// The output peaks since they were last taken.
struct OutputPeaks {
  float left = 0.0f;
  float right = 0.0f;
};

// The sound engine of one plug-in instance. The main thread prepares it, publishes kit snapshots,
// queues commands and reads what the audio thread publishes; the audio thread runs the block
// functions. Nothing on the audio side locks, allocates or frees memory.
class SamplerEngine {
 public:
  SamplerEngine();
  ~SamplerEngine();
  SamplerEngine(const SamplerEngine&) = delete;
  SamplerEngine& operator=(const SamplerEngine&) = delete;

  // Main thread, while no block runs. An allocation that fails throws std::bad_alloc and leaves the
  // engine unprepared.
  void Prepare(double rate, uint32_t frames);
  // The rate and the largest block of the last Prepare; MaxFrames 0: not prepared. Both threads read them.
  double SampleRate() const { return sample_rate_; }
  uint32_t MaxFrames() const { return max_frames_; }

  // Main thread.
  void PublishSnapshot(std::unique_ptr<KitSnapshot> snapshot);
  void ReclaimSnapshots();
  // A due time (nanoseconds of the blocks' clock) places the note at that moment of the output, after any
  // command queued before it; 0 plays it at the next block's start.
  void QueueNoteOn(int pad, int velocity, int64_t due_ns = 0);
  void QueueNoteOff(int pad, int64_t due_ns = 0);
  void QueueStopPad(int pad);
  void QueueStopAll();
  void QueuePreview(int serial);
  void QueueStopPreviews();
  // What the audio thread published at its last block, read without a lock.
  EngineMeters ReadMeters() const;
  // The output peaks since the last call, which starts them again from 0.
  OutputPeaks TakePeaks();
  // The serial of the last preview that has fallen silent (played out or stopped); 0 before any.
  int32_t FinishedPreview() const { return meters_.finished_preview.load(std::memory_order_acquire); }

  // Audio thread.
  // block_start_ns: the clock's time when the block was asked for, 0 without a clock (every command then
  // runs at the block's start). Runs the commands due at the start.
  void BeginBlock(uint32_t frames, double block_tempo, int64_t block_start_ns = 0);
  // The frame of this block at which the next waiting command is due, or kNoCommandDue.
  uint32_t NextCommandFrame();
  // Runs, in order, the waiting commands due at or before `frame` of this block.
  void RunCommandsDueBy(uint32_t frame);
  void ResetEffects();
  void NoteOnByKey(int key, int velocity);
  void NoteOffByKey(int key);
  void StartPad(int pad, int velocity);
  void ReleasePad(int pad);
  void ReleaseAllVoices();
  void RenderVoices(uint32_t from, uint32_t to);
  void ProcessMaster(float* out_left, float* out_right, uint32_t frames, const FxSettings& fx,
                     double block_tempo);

 private:
  friend struct SamplerEngineProbe;  // tests and benchmarks look inside an engine that no block runs

  // The snapshots handed over whose fate only the main thread follows.
  struct MainState {
    KitSnapshot* last_published = nullptr;  // not an owner
    std::vector<KitSnapshot*> superseded;   // published, never taken by the audio thread
  };

  // Everything the block functions work with. Prepare and the destructor touch it while no block runs;
  // otherwise it is the audio thread's alone, but for the meters that the effect slots and the
  // compressor keep, which ReadMeters loads.
  struct AudioState {
    double tempo = 120.0;
    KitSnapshot* current = nullptr;
    // Timed commands: the block's place in the output stream (frames since Prepare) and clock time, where
    // the command waiting first goes and how late that is against its own time, where the last command
    // went; of the last timed note-on its time, where it started and the lateness it carried; of each pad's
    // last timed note-on its time (0: none) and where it started.
    uint64_t block_position = 0;
    uint64_t next_block_position = 0;
    int64_t block_start_ns = 0;
    // The output's clock: each block plays right after the one before, so its time is its place in the output
    // plus an offset. A block is asked for late at times but never early, so the offset is the smallest of the
    // blocks of the window running now and of the window before (which follows a drift between the clocks).
    bool clock_known = false;
    int64_t offset_this_window_ns = 0;
    int64_t offset_last_window_ns = 0;
    uint64_t window_end_position = 0;
    bool head_placed = false;
    uint64_t head_position = 0;
    int64_t head_lateness = 0;
    uint64_t last_command_position = 0;
    bool has_last_timed = false;
    int64_t last_timed_due_ns = 0;
    uint64_t last_timed_position = 0;
    int64_t last_timed_lateness = 0;
    std::array<int64_t, kPadCount> pad_on_due_ns{};
    std::array<uint64_t, kPadCount> pad_on_position{};
    std::array<Voice, kVoiceCount> voices{};
    int64_t voice_serial = 0;
    std::array<StereoBus, kBusCount> buses{};
    std::array<FxSlot, kFxSlotCount> fx_slots{};  // one per bus, in bus order
    MasterDelay delay;
    MasterReverb reverb;
    MasterCompressor compressor;
    float volume_level = 0.0f;
    float volume_coef = 1.0f;

    // Raised whenever what the voice setups follow from may have changed: the tempo, the snapshot, the rate.
    uint64_t setup_epoch = 1;
    int32_t sounding_preview = 0;  // the serial of the preview last started, until it falls silent
    std::array<VoiceSetup, kVoiceCount> voice_setups{};
    ZeroedFloats voice_strips;  // per slot: kStripFrames left, then kStripFrames right
    uint32_t block_frames = 0;  // of the block begun last
    uint32_t strip_start = 0;   // the block frame the strips start at
    uint32_t voices_due = 0;    // the block frame the voices have been asked to render up to
    std::array<uint32_t, kVoiceCount> voice_rendered{};  // the block frame each slot has rendered up to
    std::array<uint32_t, kVoiceCount> sure_until{};      // up to which block frame its voice sounds for certain
    // What the choice of a slot for a new voice looks at, kept as voices start, release and end: the
    // slots known to be idle and those whose voice is new or released since it was last looked at, a
    // bit each; a frame up to which every other voice sounds for certain; the voices in the order they
    // started (those since replaced are dropped as they come to the front).
    std::array<uint64_t, kSlotWords> idle_slots{};
    std::array<uint64_t, kSlotWords> unsure_slots{};
    std::array<uint64_t, kSlotWords> releasing_slots{};
    uint32_t all_sure_until = 0;
    std::array<VoiceStart, kStartRingSize> starts{};
    uint32_t starts_front = 0;
    uint32_t starts_count = 0;
    std::array<StripRuns, kVoiceCount> strip_runs{};
    bool wide_voices = ProcessorHasWideVectors();  // the same output either way
    // Constants of the pads of the current snapshot and rate, each worked out at its first use.
    uint64_t snapshot_count = 1;  // raised whenever the audio thread takes a snapshot
    std::array<PadVoiceConstants, kPadCount> pad_constants{};
    std::array<uint64_t, kPadCount> pad_constants_snapshot{};  // the snapshot they hold; 0: none
    // The current snapshot's pad notes and choke groups side by side, for the scans of every note.
    std::array<int, kPadCount> pad_notes{};
    std::array<int, kPadCount> pad_chokes{};
  };

  // Written by the audio thread, read by the main thread without a lock. The effect slots and the
  // compressor keep their own meters.
  struct PublishedMeters {
    std::array<std::atomic<int32_t>, kPadCount> pad_triggers{};
    std::array<std::atomic<float>, kPadCount> playheads{};
    std::atomic<int32_t> last_note{0};
    std::atomic<int32_t> finished_preview{0};
    // Raised by the audio thread, taken and zeroed by the main thread.
    std::atomic<float> peak_left{0.0f};
    std::atomic<float> peak_right{0.0f};
  };

  void Queue(EngineCommandType type, int32_t target, int32_t value, int64_t due_ns = 0);
  void RunCommand(const EngineCommand& command);
  // Where the command waiting first goes in the output stream, worked out once.
  uint64_t HeadPosition(const EngineCommand& command);
  // The time of the block's first frame in the output, from the time it was asked for.
  int64_t OutputTimeOfBlock(int64_t asked_ns);
  // Whether the command goes at a time of the blocks' clock.
  bool IsTimed(const EngineCommand& command) const;
  void StartPreview(int32_t serial);
  Voice& AllocateVoice();
  const PadVoiceConstants& PadConstants(size_t pad);
  void FadeVoice(size_t slot, double seconds);
  bool SoundsAtDueFrame(size_t slot);
  size_t FirstFreeSlot();
  size_t SlotToSteal();
  void MarkIdle(size_t slot);
  void MarkStarted(size_t slot);
  void MarkUnsure(size_t slot);
  uint32_t SureFrames(size_t slot) const;
  void CatchUpVoice(size_t slot);
  void FinishStrip();
  void AddStripRuns(size_t slot);
  void ParkBuffer(Voice& voice);
  void ReleaseParkedBuffers();
  bool SetUpVoice(size_t slot);
  bool SetUpForBlock(size_t slot);
  void PublishPlayheads();

  // Set by Prepare, read by both threads.
  double sample_rate_ = 48000.0;
  uint32_t max_frames_ = 0;

  // The hand-over. A snapshot goes main -> pending_ -> current (audio) -> a retired_ slot -> freed (main).
  std::atomic<KitSnapshot*> pending_{nullptr};
  std::array<std::atomic<KitSnapshot*>, kRetiredSlots> retired_{};  // filled by the audio thread, emptied by the main
  // The command ring: the main thread writes the slots and command_write_, the audio thread command_read_.
  std::array<EngineCommand, kCommandRingSize> commands_{};
  std::atomic<uint32_t> command_write_{0};
  std::atomic<uint32_t> command_read_{0};

  MainState main_;
  AudioState audio_;
  PublishedMeters meters_;

  // Buffers whose last holder may be a voice slot being reused: the audio thread parks them here
  // and ReclaimSnapshots lets them go on the main thread.
  std::array<AudioBufferPtr, kReleasedBufferSlots> released_buffers_{};
  std::atomic<uint32_t> released_write_{0};
  std::atomic<uint32_t> released_read_{0};
};

}  // namespace padloom
