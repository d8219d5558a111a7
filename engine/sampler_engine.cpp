/*
 * Carries the audio-thread side of the engine and its hand-over to the main thread, with nothing
 * locked on the audio side. Snapshots go through pending_ and the retired_ slots, commands through
 * a single-writer ring, and buffers leaving voice slots through a ring that the main thread
 * drains. Each block starts with BeginBlock, which flushes the last strip, takes a waiting
 * snapshot, clears the buses, estimates the block's output time and runs the commands due at its
 * start. NextCommandFrame and RunCommandsDueBy let later commands land at their own frames.
 * ProcessMaster mixes the bank buses through their effects into the master chain, writes the
 * output, and publishes the peaks and playheads.
 */
#include "engine/sampler_engine.h"

#include <algorithm>
#include <cmath>

#include "engine/denormal_guard.h"

namespace padloom {

namespace {
// Fade lengths in seconds passed to FadeVoice: for a pad's voices on StopPad, for every voice on
// StopAll, and for a sounding preview cut by a new preview or by StopPreviews.
constexpr double kStopPadFade = 0.030;
constexpr double kStopAllFade = 0.020;
constexpr double kPreviewFade = 0.020;
// Timed commands go at their own time, in order. A note-on that comes too late for it goes at once, and
// those less than kKeepSpacingNs after it carry that lateness less kLatenessShedNs each, so a roll keeps its
// spacing within a millisecond and is back on its own time a few taps later. Note-ons due at one moment (a
// chord, or taps a busy X server stamped alike) start kNoteSplitNs apart, so each is heard: a push that no
// later note inherits. A note-off keeps its note's held length after wherever the note started. A command
// due further ahead than the horizon is run at once: its clock cannot be the blocks'.
constexpr int64_t kNoteSplitNs = 3'000'000;
// Worked spacing at 48 kHz: frames_in(kLatenessShedNs) is 48. A note-on 20 ms after one that
// carried 240 frames of lateness is pushed 192 frames, the next one 144, and so on until the
// lateness is gone.
constexpr int64_t kKeepSpacingNs = 100'000'000;
constexpr int64_t kLatenessShedNs = 1'000'000;
// A block asked for this much later than the output's clock says: the host paused, the clock starts again.
constexpr int64_t kClockRestartNs = 200'000'000;
// At 48 kHz one window is 24000 frames, and the clock offset is the minimum over this window and
// the one before.
constexpr double kClockWindowSeconds = 0.5;
constexpr int64_t kCommandHorizonNs = 1'000'000'000;

// Only the audio thread raises the peak, so a plain load then store keeps the maximum, and
// TakePeaks' exchange starts it again from 0.
void RaisePeak(std::atomic<float>& peak, float value) {
  if (value > peak.load(std::memory_order_relaxed)) peak.store(value, std::memory_order_relaxed);
}
}  // namespace

SamplerEngine::SamplerEngine() {
  // -1 is the "no voice" value that PublishPlayheads also writes.
  for (auto& playhead : meters_.playheads) playhead.store(-1.0f, std::memory_order_relaxed);
}

SamplerEngine::~SamplerEngine() {
  // One snapshot can sit in several of these places at once, for example as both current and last
  // published. Sorting and dropping duplicates deletes each one only once, and the null entries
  // delete nothing.
  std::vector<KitSnapshot*> owned = main_.superseded;
  owned.push_back(pending_.exchange(nullptr, std::memory_order_acq_rel));
  owned.push_back(audio_.current);
  owned.push_back(main_.last_published);
  for (auto& slot : retired_) owned.push_back(slot.exchange(nullptr, std::memory_order_acq_rel));
  std::sort(owned.begin(), owned.end());
  owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
  for (KitSnapshot* snapshot : owned) delete snapshot;
}

void SamplerEngine::Prepare(double rate, uint32_t frames) {
  sample_rate_ = rate;
  max_frames_ = 0;  // until every allocation below has succeeded
  for (auto& bus : audio_.buses) {
    bus.left.assign(frames, 0.0f);
    bus.right.assign(frames, 0.0f);
  }
  for (auto& slot : audio_.fx_slots) slot.Prepare(rate);
  audio_.delay.Prepare(rate);
  audio_.reverb.Prepare(rate);
  audio_.compressor.Prepare(rate);
  // One-pole step with a 20 ms time constant: at 48 kHz it is 1 - exp(-1/960), about 0.00104 per
  // frame. The -1 level makes the first ProcessMaster take the volume at once.
  audio_.volume_coef = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.02)));
  audio_.volume_level = -1.0f;
  for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
    audio_.voices[slot].active = 0;
    audio_.voices[slot].stage = kStageAttack;
    audio_.voices[slot].buffer.reset();
    // Resets the idle, unsure and start-order bookkeeping of a voice that no longer sounds.
    MarkIdle(slot);
  }
  audio_.all_sure_until = 0;
  audio_.starts_count = 0;
  ++audio_.setup_epoch;  // the setups were worked out for the old rate
  // 0 means none, so each pad's constants are worked out again at first use for the new rate.
  audio_.pad_constants_snapshot.fill(0);
  if (audio_.voice_strips.empty())
    audio_.voice_strips = ZeroedFloats(static_cast<size_t>(kVoiceCount) * 2 * kStripFrames);
  audio_.block_frames = 0;
  audio_.strip_start = 0;
  audio_.block_position = 0;
  audio_.next_block_position = 0;
  audio_.head_placed = false;
  audio_.clock_known = false;
  audio_.has_last_timed = false;
  audio_.pad_on_due_ns.fill(0);
  audio_.last_command_position = 0;
  audio_.voices_due = 0;
  audio_.voice_rendered.fill(0);
  audio_.sure_until.fill(0);
  for (auto& runs : audio_.strip_runs) runs.count = 0;
  // Drops the buffers that voices parked before, because every voice was just cleared.
  ReleaseParkedBuffers();
  max_frames_ = frames;
}

void SamplerEngine::PublishSnapshot(std::unique_ptr<KitSnapshot> snapshot) {
  // The engine now owns the snapshot. A pending one that the audio thread never took goes to
  // superseded, which only the main thread touches.
  KitSnapshot* fresh = snapshot.release();
  KitSnapshot* untaken = pending_.exchange(fresh, std::memory_order_acq_rel);
  if (untaken != nullptr) main_.superseded.push_back(untaken);
  main_.last_published = fresh;
}

void SamplerEngine::ReclaimSnapshots() {
  // First, so that what is parked after it comes from at most the retire slots freed below.
  ReleaseParkedBuffers();
  for (auto& slot : retired_) {
    KitSnapshot* snapshot = slot.load(std::memory_order_acquire);
    // The last published snapshot is left alone because main_ still points at it. The
    // compare-exchange empties the slot, so the audio thread can retire into it again.
    if (snapshot == nullptr || snapshot == main_.last_published) continue;
    if (slot.compare_exchange_strong(snapshot, nullptr, std::memory_order_acq_rel)) delete snapshot;
  }
  // Superseded snapshots were never taken by the audio thread, so nothing else refers to them.
  std::erase_if(main_.superseded, [this](KitSnapshot* snapshot) {
    if (snapshot == main_.last_published) return false;
    delete snapshot;
    return true;
  });
}

EngineMeters SamplerEngine::ReadMeters() const {
  // Every field is a separate relaxed load, so the fields of one reading may come from different
  // blocks.
  EngineMeters meters;
  for (size_t pad = 0; pad < meters.pad_triggers.size(); ++pad) {
    meters.pad_triggers[pad] = meters_.pad_triggers[pad].load(std::memory_order_relaxed);
    meters.playheads[pad] = meters_.playheads[pad].load(std::memory_order_relaxed);
  }
  meters.last_note = meters_.last_note.load(std::memory_order_relaxed);
  for (size_t slot = 0; slot < meters.fx_input.size(); ++slot) {
    meters.fx_input[slot] = audio_.fx_slots[slot].meter.load(std::memory_order_relaxed);
    meters.fx_lfo_phase[slot] = audio_.fx_slots[slot].lfo_phase_view.load(std::memory_order_relaxed);
  }
  meters.compressor_gr_db = audio_.compressor.gr_meter.load(std::memory_order_relaxed);
  meters.compressor_level_db = audio_.compressor.level_meter.load(std::memory_order_relaxed);
  return meters;
}

OutputPeaks SamplerEngine::TakePeaks() { return {meters_.peak_left.exchange(0.0f), meters_.peak_right.exchange(0.0f)}; }

void SamplerEngine::Queue(EngineCommandType type, int32_t target, int32_t value, int64_t due_ns) {
  // Single-producer ring: one slot always stays empty to tell full from empty, so at most 511
  // commands wait. A command that meets a full ring is dropped, and the release store makes the
  // slot's contents visible to the audio thread.
  const uint32_t write = command_write_.load(std::memory_order_relaxed);
  const uint32_t next = (write + 1) % kCommandRingSize;
  if (next == command_read_.load(std::memory_order_acquire)) return;
  commands_[write] = EngineCommand{static_cast<uint8_t>(type), target, value, due_ns};
  command_write_.store(next, std::memory_order_release);
}

void SamplerEngine::QueueNoteOn(int pad, int velocity, int64_t due_ns) {
  Queue(EngineCommandType::NoteOn, pad, velocity, due_ns);
}
void SamplerEngine::QueueNoteOff(int pad, int64_t due_ns) { Queue(EngineCommandType::NoteOff, pad, 0, due_ns); }
// With no due time these are untimed, so HeadPosition places them at the start of the block that
// finds them.
void SamplerEngine::QueueStopPad(int pad) { Queue(EngineCommandType::StopPad, pad, 0); }
void SamplerEngine::QueueStopAll() { Queue(EngineCommandType::StopAll, -1, 0); }
void SamplerEngine::QueuePreview(int serial) { Queue(EngineCommandType::Preview, -1, serial); }
void SamplerEngine::QueueStopPreviews() { Queue(EngineCommandType::StopPreviews, -1, 0); }

void SamplerEngine::BeginBlock(uint32_t frames, double block_tempo, int64_t start_ns) {
  DenormalGuard denormal_guard;
  FinishStrip();  // what the last block asked its voices for
  const uint64_t epoch_before = audio_.setup_epoch;
  // A new tempo changes the voice setups, so they are all worked out again.
  if (block_tempo != audio_.tempo) ++audio_.setup_epoch;
  audio_.tempo = block_tempo;

  // The outgoing snapshot needs an empty retire slot, because the audio thread never frees it.
  // While all 64 slots are full, the pending snapshot waits for a later block.
  if (pending_.load(std::memory_order_acquire) != nullptr) {
    std::atomic<KitSnapshot*>* free_slot = nullptr;
    if (audio_.current != nullptr) {
      for (auto& slot : retired_) {
        if (slot.load(std::memory_order_acquire) == nullptr) {
          free_slot = &slot;
          break;
        }
      }
    }
    if (audio_.current == nullptr || free_slot != nullptr) {
      KitSnapshot* taken = pending_.exchange(nullptr, std::memory_order_acq_rel);
      if (taken != nullptr) {
        if (audio_.current != nullptr) free_slot->store(audio_.current, std::memory_order_release);
        audio_.current = taken;
        // Raising snapshot_count tells ParkBuffer that voice buffers taken before now may have
        // lost their other holder.
        ++audio_.snapshot_count;
        ++audio_.setup_epoch;
        // Copies the notes and choke groups of the new snapshot into the flat arrays that the
        // per-note scans read.
        for (size_t pad = 0; pad < audio_.pad_notes.size(); ++pad) {
          audio_.pad_notes[pad] = audio_.current->pads[pad].note;
          audio_.pad_chokes[pad] = audio_.current->pads[pad].choke;
        }
      }
    }
  }

  for (auto& bus : audio_.buses) {
    const size_t count = std::min<size_t>(bus.left.size(), frames);
    std::fill_n(bus.left.begin(), count, 0.0f);
    std::fill_n(bus.right.begin(), count, 0.0f);
  }
  // Capped by the master bus, which Prepare sized to its largest block, so a larger host block
  // renders only that much.
  audio_.block_frames = static_cast<uint32_t>(std::min<size_t>(audio_.buses[kMasterBus].left.size(), frames));
  audio_.strip_start = 0;
  // How far each voice was sure to sound carries over, counted from the new block's start, while the
  // setups it was foreseen with hold.
  const auto carried = [this, same = audio_.setup_epoch == epoch_before](uint32_t sure) {
    return same && sure > audio_.voices_due ? sure - audio_.voices_due : 0;
  };
  for (uint32_t& sure : audio_.sure_until) sure = carried(sure);
  audio_.all_sure_until = carried(audio_.all_sure_until);
  audio_.voices_due = 0;
  audio_.voice_rendered.fill(0);

  audio_.block_position = audio_.next_block_position;
  audio_.next_block_position += audio_.block_frames;
  // Without a stamp the block has no clock time, and IsTimed then treats every command as untimed.
  audio_.block_start_ns = start_ns != 0 ? OutputTimeOfBlock(start_ns) : 0;
  RunCommandsDueBy(0);
}

int64_t SamplerEngine::OutputTimeOfBlock(int64_t asked_ns) {
  // Example at 48 kHz: the block at position 48000 (1 s) asked for at 5.003 s has an offset of
  // 4.003 s. With an estimate of 4.000 s it is taken to start at 5.000 s, and the 3 ms of asking
  // jitter is ignored.
  const auto position_ns =
      static_cast<int64_t>(std::llround(static_cast<double>(audio_.block_position) * 1e9 / sample_rate_));
  const int64_t offset = asked_ns - position_ns;
  const int64_t estimate = std::min(audio_.offset_this_window_ns, audio_.offset_last_window_ns);
  // A first block, or one after the host stopped asking for a while: the output starts again from here.
  if (!audio_.clock_known || offset > estimate + kClockRestartNs) {
    audio_.clock_known = true;
    audio_.head_placed = false;  // where the waiting command goes was worked out on the old clock
    audio_.offset_this_window_ns = offset;
    audio_.offset_last_window_ns = offset;
    audio_.window_end_position = audio_.block_position + static_cast<uint64_t>(sample_rate_ * kClockWindowSeconds);
  } else if (audio_.block_position >= audio_.window_end_position) {
    audio_.offset_last_window_ns = audio_.offset_this_window_ns;
    audio_.offset_this_window_ns = offset;
    audio_.window_end_position = audio_.block_position + static_cast<uint64_t>(sample_rate_ * kClockWindowSeconds);
  } else {
    audio_.offset_this_window_ns = std::min(audio_.offset_this_window_ns, offset);
  }
  return position_ns + std::min(audio_.offset_this_window_ns, audio_.offset_last_window_ns);
}

uint64_t SamplerEngine::HeadPosition(const EngineCommand& command) {
  // Cached until RunCommandsDueBy runs the command, so NextCommandFrame and the run agree, and the
  // lateness is worked out only once.
  if (audio_.head_placed) return audio_.head_position;
  audio_.head_placed = true;
  audio_.head_position = audio_.block_position;
  audio_.head_lateness = 0;
  const int64_t ahead_ns = command.due_ns - audio_.block_start_ns;
  if (!IsTimed(command)) return audio_.head_position;
  const auto frames_in = [this](int64_t ns) {
    return static_cast<int64_t>(std::llround(static_cast<double>(ns) * sample_rate_ / 1e9));
  };
  const auto block = static_cast<int64_t>(audio_.block_position);
  // own comes before the block start when the command arrives late, because ahead_ns is negative
  // then.
  const int64_t own = block + frames_in(ahead_ns);
  const bool note_on = command.type == static_cast<uint8_t>(EngineCommandType::NoteOn);
  int64_t position = own;
  if (note_on && audio_.has_last_timed) {
    const int64_t gap_ns = command.due_ns - audio_.last_timed_due_ns;
    // Only note-ons less than 100 ms after the last timed note-on, and not before it, inherit its
    // lateness minus the 1 ms shed.
    if (gap_ns >= 0 && gap_ns < kKeepSpacingNs) {
      position += std::max<int64_t>(0, audio_.last_timed_lateness - frames_in(kLatenessShedNs));
    }
  }
  position = std::max(position, block);
  // Lateness counts the inherited push and the clamp to the block start. The order and split
  // pushes below are left out of it, so no later note carries them.
  if (note_on) audio_.head_lateness = position - own;
  position = std::max(position, static_cast<int64_t>(audio_.last_command_position));
  if (note_on && audio_.has_last_timed) {
    // Example: at 48 kHz a note-on goes at least 144 frames (3 ms) after the last timed note-on.
    position = std::max(position, static_cast<int64_t>(audio_.last_timed_position) + frames_in(kNoteSplitNs));
  }
  // Example at 48 kHz: a note-off due 50 ms after its note-on goes at least 2400 frames after the
  // frame where that note started, even if the note started late.
  if (command.type == static_cast<uint8_t>(EngineCommandType::NoteOff) && command.target >= 0 &&
      command.target < kPadCount) {
    const auto pad = static_cast<size_t>(command.target);
    const int64_t held_ns = command.due_ns - audio_.pad_on_due_ns[pad];
    if (audio_.pad_on_due_ns[pad] != 0 && held_ns >= 0) {
      position = std::max(position, static_cast<int64_t>(audio_.pad_on_position[pad]) + frames_in(held_ns));
    }
  }
  audio_.head_position = static_cast<uint64_t>(position);
  return audio_.head_position;
}

bool SamplerEngine::IsTimed(const EngineCommand& command) const {
  // Late commands, with a negative gap, stay timed. Only those more than a second ahead are run at
  // once.
  return command.due_ns != 0 && audio_.block_start_ns != 0 &&
         command.due_ns - audio_.block_start_ns <= kCommandHorizonNs;
}

uint32_t SamplerEngine::NextCommandFrame() {
  const uint32_t read = command_read_.load(std::memory_order_relaxed);
  if (read == command_write_.load(std::memory_order_acquire)) return kNoCommandDue;
  // The head is never placed before the block start, so this unsigned difference does not wrap. A
  // place at or beyond block_frames belongs to a later block.
  const uint64_t frame = HeadPosition(commands_[read]) - audio_.block_position;
  return frame < audio_.block_frames ? static_cast<uint32_t>(frame) : kNoCommandDue;
}

void SamplerEngine::RunCommandsDueBy(uint32_t frame) {
  // Commands queued after this load wait for the next call.
  const uint32_t write = command_write_.load(std::memory_order_acquire);
  uint32_t read = command_read_.load(std::memory_order_relaxed);
  while (read != write) {
    const EngineCommand& command = commands_[read];
    const uint64_t position = HeadPosition(command);
    // The ring is run in order, so a command never runs before the one ahead of it, even if it is
    // due earlier.
    if (position > audio_.block_position + frame) break;
    RunCommand(command);
    // Where it went: a command run after its place went at the frame it was run at, that much later.
    audio_.last_command_position = std::max(position, audio_.block_position + frame);
    if (IsTimed(command) && command.type == static_cast<uint8_t>(EngineCommandType::NoteOn)) {
      audio_.has_last_timed = true;
      audio_.last_timed_due_ns = command.due_ns;
      audio_.last_timed_position = audio_.last_command_position;
      // The lateness carried is the head's own lateness plus how far past its place it actually
      // ran.
      audio_.last_timed_lateness = audio_.head_lateness + static_cast<int64_t>(audio_.last_command_position - position);
      if (command.target >= 0 && command.target < kPadCount) {
        audio_.pad_on_due_ns[static_cast<size_t>(command.target)] = command.due_ns;
        audio_.pad_on_position[static_cast<size_t>(command.target)] = audio_.last_command_position;
      }
    }
    // The next command's place is worked out afresh, after the values above.
    audio_.head_placed = false;
    read = (read + 1) % kCommandRingSize;
  }
  // The release store hands the slots that were run back to Queue.
  command_read_.store(read, std::memory_order_release);
}

void SamplerEngine::RunCommand(const EngineCommand& command) {
  switch (static_cast<EngineCommandType>(command.type)) {
    case EngineCommandType::NoteOn:
      StartPad(command.target, command.value);
      break;
    case EngineCommandType::NoteOff:
      ReleasePad(command.target);
      break;
    case EngineCommandType::StopPad:
      // Out-of-range pads are ignored here. Note-on and note-off pass their target to StartPad and
      // ReleasePad as they are.
      if (command.target < 0 || command.target >= kPadCount) break;
      for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
        if (audio_.voices[slot].active && audio_.voices[slot].pad == command.target) FadeVoice(slot, kStopPadFade);
      }
      break;
    case EngineCommandType::StopAll:
      for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
        if (audio_.voices[slot].active) FadeVoice(slot, kStopAllFade);
      }
      break;
    case EngineCommandType::Preview:
    case EngineCommandType::StopPreviews:
      for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
        // Preview voices are the ones with pad < 0. Any sounding preview is faded before a new
        // preview starts.
        if (audio_.voices[slot].active && audio_.voices[slot].pad < 0) FadeVoice(slot, kPreviewFade);
      }
      if (command.type == static_cast<uint8_t>(EngineCommandType::Preview)) StartPreview(command.value);
      break;
  }
}

void SamplerEngine::ResetEffects() {
  DenormalGuard denormal_guard;
  for (auto& slot : audio_.fx_slots) slot.Reset();
  audio_.delay.Reset();
  audio_.reverb.Reset();
  audio_.compressor.Reset();
}

void SamplerEngine::ProcessMaster(float* out_left, float* out_right, uint32_t frames,
                                  const FxSettings& fx, double block_tempo) {
  DenormalGuard denormal_guard;
  // Adds the voices' frames still in the strips into the buses before any bus is read.
  FinishStrip();
  StereoBus& master = audio_.buses[kMasterBus];
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(master.left.size(), frames));

  // Each bank bus runs through its own effect slot and is then summed into master. The sum then
  // runs through the master slot, delay, reverb, smoothed volume and compressor, in that order.
  for (size_t b = 0; b < kMasterBus; ++b) {
    StereoBus& bank = audio_.buses[b];
    audio_.fx_slots[b].Process(bank.left.data(), bank.right.data(), count, fx.fx_type[b], fx.fx_knob[b]);
    for (uint32_t i = 0; i < count; ++i) {
      master.left[i] += bank.left[i];
      master.right[i] += bank.right[i];
    }
  }
  audio_.fx_slots[kMasterBus].Process(master.left.data(), master.right.data(), count, fx.fx_type[kMasterBus],
                                      fx.fx_knob[kMasterBus]);
  audio_.delay.Process(master.left.data(), master.right.data(), count, fx.delay_division, fx.delay_feedback,
                       fx.delay_tone, fx.delay_mix, block_tempo);
  audio_.reverb.Process(master.left.data(), master.right.data(), count, fx.reverb_size, fx.reverb_tone,
                        fx.reverb_predelay, fx.reverb_mix);

  if (audio_.volume_level < 0.0f) audio_.volume_level = fx.volume;
  for (uint32_t i = 0; i < count; ++i) {
    // Follows the target one frame at a time, so a volume change glides over about 20 ms instead
    // of clicking.
    audio_.volume_level += (fx.volume - audio_.volume_level) * audio_.volume_coef;
    master.left[i] *= audio_.volume_level;
    master.right[i] *= audio_.volume_level;
  }
  audio_.compressor.Process(master.left.data(), master.right.data(), count, fx.comp_threshold, fx.comp_ratio,
                            fx.comp_release, fx.comp_makeup);

  float block_peak_left = 0.0f;
  float block_peak_right = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    out_left[i] = master.left[i];
    out_right[i] = master.right[i];
    block_peak_left = std::max(block_peak_left, std::fabs(master.left[i]));
    block_peak_right = std::max(block_peak_right, std::fabs(master.right[i]));
  }
  // A host that breaks its block-size promise gets silence past what the buses hold.
  std::fill(out_left + count, out_left + frames, 0.0f);
  std::fill(out_right + count, out_right + frames, 0.0f);
  RaisePeak(meters_.peak_left, block_peak_left);
  RaisePeak(meters_.peak_right, block_peak_right);

  PublishPlayheads();
}

void SamplerEngine::PublishPlayheads() {
  // For each pad, the voice with the highest serial stands for the pad. Its place in the buffer,
  // clamped to 0..1, is published, or -1 when the pad has no sounding voice.
  std::array<const Voice*, kPadCount> newest{};
  bool preview_sounding = false;
  for (const auto& voice : audio_.voices) {
    if (voice.active && voice.pad < 0) preview_sounding = true;
    if (!voice.active || voice.pad < 0 || voice.pad >= kPadCount) continue;
    const Voice*& slot = newest[static_cast<size_t>(voice.pad)];
    if (slot == nullptr || voice.serial > slot->serial) slot = &voice;
  }
  for (int pad = 0; pad < kPadCount; ++pad) {
    const Voice* voice = newest[static_cast<size_t>(pad)];
    float value = -1.0f;
    if (voice != nullptr && voice->buffer && voice->buffer->Frames() > 0) {
      const double fraction = voice->position / static_cast<double>(voice->buffer->Frames());
      value = static_cast<float>(std::clamp(fraction, 0.0, 1.0));
    }
    meters_.playheads[static_cast<size_t>(pad)].store(value, std::memory_order_relaxed);
  }
  // The preview counts as finished once no preview voice is active. Its serial is published with
  // release and then cleared, so it is reported only once.
  if (!preview_sounding && audio_.sounding_preview != 0) {
    meters_.finished_preview.store(audio_.sounding_preview, std::memory_order_release);
    audio_.sounding_preview = 0;
  }
}

void SamplerEngine::ParkBuffer(Voice& voice) {
  if (!voice.buffer) return;
  // The current snapshot still holds the buffer, and only this thread lets go of it, so dropping the
  // voice's reference frees nothing. Any other count of holders may fall to one on the main thread
  // at any moment: such a buffer always goes to the main thread.
  if (voice.buffer_snapshot == audio_.snapshot_count) {
    voice.buffer.reset();
    return;
  }
  // Uses no bound check, relying on kReleasedBufferSlots being large enough.
  const uint32_t write = released_write_.load(std::memory_order_relaxed);
  released_buffers_[write] = std::move(voice.buffer);
  released_write_.store((write + 1) % kReleasedBufferSlots, std::memory_order_release);
}

void SamplerEngine::ReleaseParkedBuffers() {
  // Runs on the main thread, so the last reference to a buffer is dropped there, and the release
  // store returns the slots to ParkBuffer.
  const uint32_t write = released_write_.load(std::memory_order_acquire);
  uint32_t read = released_read_.load(std::memory_order_relaxed);
  while (read != write) {
    released_buffers_[read].reset();
    read = (read + 1) % kReleasedBufferSlots;
  }
  released_read_.store(read, std::memory_order_release);
}

}  // namespace padloom
