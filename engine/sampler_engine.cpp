#include "engine/sampler_engine.h"

#include <algorithm>
#include <cmath>

#include "engine/denormal_guard.h"

namespace padloom {

namespace {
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
constexpr int64_t kKeepSpacingNs = 100'000'000;
constexpr int64_t kLatenessShedNs = 1'000'000;
// A block asked for this much later than the output's clock says: the host paused, the clock starts again.
constexpr int64_t kClockRestartNs = 200'000'000;
constexpr double kClockWindowSeconds = 0.5;
constexpr int64_t kCommandHorizonNs = 1'000'000'000;

void RaisePeak(std::atomic<float>& peak, float value) {
  if (value > peak.load(std::memory_order_relaxed)) peak.store(value, std::memory_order_relaxed);
}
}  // namespace

SamplerEngine::SamplerEngine() {
  for (auto& playhead : playheads) playhead.store(-1.0f, std::memory_order_relaxed);
}

SamplerEngine::~SamplerEngine() {
  std::vector<KitSnapshot*> owned = superseded;
  owned.push_back(pending.exchange(nullptr, std::memory_order_acq_rel));
  owned.push_back(current);
  owned.push_back(last_published);
  for (auto& slot : retired) owned.push_back(slot.exchange(nullptr, std::memory_order_acq_rel));
  std::sort(owned.begin(), owned.end());
  owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
  for (KitSnapshot* snapshot : owned) delete snapshot;
}

void SamplerEngine::Prepare(double rate, uint32_t frames) {
  sample_rate = rate;
  max_frames = frames;
  for (auto& bus : buses) {
    bus.left.assign(frames, 0.0f);
    bus.right.assign(frames, 0.0f);
  }
  for (auto& slot : fx_slots) slot.Prepare(rate);
  delay.Prepare(rate);
  reverb.Prepare(rate);
  compressor.Prepare(rate);
  volume_coef = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.02)));
  volume_level = -1.0f;
  for (size_t slot = 0; slot < voices.size(); ++slot) {
    voices[slot].active = 0;
    voices[slot].stage = kStageAttack;
    voices[slot].buffer.reset();
    MarkIdle(slot);
  }
  all_sure_until = 0;
  starts_count = 0;
  ++setup_epoch;  // the setups were worked out for the old rate
  pad_constants_snapshot.fill(0);
  if (voice_strips.empty()) voice_strips = ZeroedFloats(static_cast<size_t>(kVoiceCount) * 2 * kStripFrames);
  block_frames = 0;
  strip_start = 0;
  block_position = 0;
  next_block_position = 0;
  head_placed = false;
  clock_known = false;
  has_last_timed = false;
  pad_on_due_ns.fill(0);
  last_command_position = 0;
  voices_due = 0;
  voice_rendered.fill(0);
  sure_until.fill(0);
  for (auto& runs : strip_runs) runs.count = 0;
  ReleaseParkedBuffers();
}

void SamplerEngine::PublishSnapshot(std::unique_ptr<KitSnapshot> snapshot) {
  KitSnapshot* fresh = snapshot.release();
  KitSnapshot* untaken = pending.exchange(fresh, std::memory_order_acq_rel);
  if (untaken != nullptr) superseded.push_back(untaken);
  last_published = fresh;
}

void SamplerEngine::ReclaimSnapshots() {
  // First, so that what is parked after it comes from at most the retire slots freed below.
  ReleaseParkedBuffers();
  for (auto& slot : retired) {
    KitSnapshot* snapshot = slot.load(std::memory_order_acquire);
    if (snapshot == nullptr || snapshot == last_published) continue;
    if (slot.compare_exchange_strong(snapshot, nullptr, std::memory_order_acq_rel)) delete snapshot;
  }
  std::erase_if(superseded, [this](KitSnapshot* snapshot) {
    if (snapshot == last_published) return false;
    delete snapshot;
    return true;
  });
}

void SamplerEngine::Queue(EngineCommandType type, int32_t target, int32_t value, int64_t due_ns) {
  const uint32_t write = command_write.load(std::memory_order_relaxed);
  const uint32_t next = (write + 1) % kCommandRingSize;
  if (next == command_read.load(std::memory_order_acquire)) return;
  commands[write] = EngineCommand{static_cast<uint8_t>(type), target, value, due_ns};
  command_write.store(next, std::memory_order_release);
}

void SamplerEngine::QueueNoteOn(int pad, int velocity, int64_t due_ns) {
  Queue(EngineCommandType::NoteOn, pad, velocity, due_ns);
}
void SamplerEngine::QueueNoteOff(int pad, int64_t due_ns) { Queue(EngineCommandType::NoteOff, pad, 0, due_ns); }
void SamplerEngine::QueueStopPad(int pad) { Queue(EngineCommandType::StopPad, pad, 0); }
void SamplerEngine::QueueStopAll() { Queue(EngineCommandType::StopAll, -1, 0); }
void SamplerEngine::QueuePreview(int serial) { Queue(EngineCommandType::Preview, -1, serial); }
void SamplerEngine::QueueStopPreviews() { Queue(EngineCommandType::StopPreviews, -1, 0); }

void SamplerEngine::BeginBlock(uint32_t frames, double block_tempo, int64_t start_ns) {
  DenormalGuard denormal_guard;
  FinishStrip();  // what the last block asked its voices for
  const uint64_t epoch_before = setup_epoch;
  if (block_tempo != tempo) ++setup_epoch;
  tempo = block_tempo;

  if (pending.load(std::memory_order_acquire) != nullptr) {
    std::atomic<KitSnapshot*>* free_slot = nullptr;
    if (current != nullptr) {
      for (auto& slot : retired) {
        if (slot.load(std::memory_order_acquire) == nullptr) {
          free_slot = &slot;
          break;
        }
      }
    }
    if (current == nullptr || free_slot != nullptr) {
      KitSnapshot* taken = pending.exchange(nullptr, std::memory_order_acq_rel);
      if (taken != nullptr) {
        if (current != nullptr) free_slot->store(current, std::memory_order_release);
        current = taken;
        ++snapshot_count;
        ++setup_epoch;
        for (size_t pad = 0; pad < pad_notes.size(); ++pad) {
          pad_notes[pad] = current->pads[pad].note;
          pad_chokes[pad] = current->pads[pad].choke;
        }
      }
    }
  }

  for (auto& bus : buses) {
    const size_t count = std::min<size_t>(bus.left.size(), frames);
    std::fill_n(bus.left.begin(), count, 0.0f);
    std::fill_n(bus.right.begin(), count, 0.0f);
  }
  block_frames = static_cast<uint32_t>(std::min<size_t>(buses[kMasterBus].left.size(), frames));
  strip_start = 0;
  // How far each voice was sure to sound carries over, counted from the new block's start, while the
  // setups it was foreseen with hold.
  const auto carried = [this, same = setup_epoch == epoch_before](uint32_t sure) {
    return same && sure > voices_due ? sure - voices_due : 0;
  };
  for (uint32_t& sure : sure_until) sure = carried(sure);
  all_sure_until = carried(all_sure_until);
  voices_due = 0;
  voice_rendered.fill(0);

  block_position = next_block_position;
  next_block_position += block_frames;
  block_start_ns = start_ns != 0 ? OutputTimeOfBlock(start_ns) : 0;
  RunCommandsDueBy(0);
}

int64_t SamplerEngine::OutputTimeOfBlock(int64_t asked_ns) {
  const auto position_ns = static_cast<int64_t>(std::llround(static_cast<double>(block_position) * 1e9 / sample_rate));
  const int64_t offset = asked_ns - position_ns;
  const int64_t estimate = std::min(offset_this_window_ns, offset_last_window_ns);
  // A first block, or one after the host stopped asking for a while: the output starts again from here.
  if (!clock_known || offset > estimate + kClockRestartNs) {
    clock_known = true;
    head_placed = false;  // where the waiting command goes was worked out on the old clock
    offset_this_window_ns = offset;
    offset_last_window_ns = offset;
    window_end_position = block_position + static_cast<uint64_t>(sample_rate * kClockWindowSeconds);
  } else if (block_position >= window_end_position) {
    offset_last_window_ns = offset_this_window_ns;
    offset_this_window_ns = offset;
    window_end_position = block_position + static_cast<uint64_t>(sample_rate * kClockWindowSeconds);
  } else {
    offset_this_window_ns = std::min(offset_this_window_ns, offset);
  }
  return position_ns + std::min(offset_this_window_ns, offset_last_window_ns);
}

uint64_t SamplerEngine::HeadPosition(const EngineCommand& command) {
  if (head_placed) return head_position;
  head_placed = true;
  head_position = block_position;
  head_lateness = 0;
  const int64_t ahead_ns = command.due_ns - block_start_ns;
  if (!IsTimed(command)) return head_position;
  const auto frames_in = [this](int64_t ns) {
    return static_cast<int64_t>(std::llround(static_cast<double>(ns) * sample_rate / 1e9));
  };
  const auto block = static_cast<int64_t>(block_position);
  const int64_t own = block + frames_in(ahead_ns);
  const bool note_on = command.type == static_cast<uint8_t>(EngineCommandType::NoteOn);
  int64_t position = own;
  if (note_on && has_last_timed) {
    const int64_t gap_ns = command.due_ns - last_timed_due_ns;
    if (gap_ns >= 0 && gap_ns < kKeepSpacingNs) {
      position += std::max<int64_t>(0, last_timed_lateness - frames_in(kLatenessShedNs));
    }
  }
  position = std::max(position, block);
  if (note_on) head_lateness = position - own;
  position = std::max(position, static_cast<int64_t>(last_command_position));
  if (note_on && has_last_timed) {
    position = std::max(position, static_cast<int64_t>(last_timed_position) + frames_in(kNoteSplitNs));
  }
  if (command.type == static_cast<uint8_t>(EngineCommandType::NoteOff) && command.target >= 0 &&
      command.target < kPadCount) {
    const auto pad = static_cast<size_t>(command.target);
    const int64_t held_ns = command.due_ns - pad_on_due_ns[pad];
    if (pad_on_due_ns[pad] != 0 && held_ns >= 0) {
      position = std::max(position, static_cast<int64_t>(pad_on_position[pad]) + frames_in(held_ns));
    }
  }
  head_position = static_cast<uint64_t>(position);
  return head_position;
}

bool SamplerEngine::IsTimed(const EngineCommand& command) const {
  return command.due_ns != 0 && block_start_ns != 0 && command.due_ns - block_start_ns <= kCommandHorizonNs;
}

uint32_t SamplerEngine::NextCommandFrame() {
  const uint32_t read = command_read.load(std::memory_order_relaxed);
  if (read == command_write.load(std::memory_order_acquire)) return kNoCommandDue;
  const uint64_t frame = HeadPosition(commands[read]) - block_position;
  return frame < block_frames ? static_cast<uint32_t>(frame) : kNoCommandDue;
}

void SamplerEngine::RunCommandsDueBy(uint32_t frame) {
  const uint32_t write = command_write.load(std::memory_order_acquire);
  uint32_t read = command_read.load(std::memory_order_relaxed);
  while (read != write) {
    const EngineCommand& command = commands[read];
    const uint64_t position = HeadPosition(command);
    if (position > block_position + frame) break;
    RunCommand(command);
    // Where it went: a command run after its place went at the frame it was run at, that much later.
    last_command_position = std::max(position, block_position + frame);
    if (IsTimed(command) && command.type == static_cast<uint8_t>(EngineCommandType::NoteOn)) {
      has_last_timed = true;
      last_timed_due_ns = command.due_ns;
      last_timed_position = last_command_position;
      last_timed_lateness = head_lateness + static_cast<int64_t>(last_command_position - position);
      if (command.target >= 0 && command.target < kPadCount) {
        pad_on_due_ns[static_cast<size_t>(command.target)] = command.due_ns;
        pad_on_position[static_cast<size_t>(command.target)] = last_command_position;
      }
    }
    head_placed = false;
    read = (read + 1) % kCommandRingSize;
  }
  command_read.store(read, std::memory_order_release);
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
      if (command.target < 0 || command.target >= kPadCount) break;
      for (size_t slot = 0; slot < voices.size(); ++slot) {
        if (voices[slot].active && voices[slot].pad == command.target) FadeVoice(slot, kStopPadFade);
      }
      break;
    case EngineCommandType::StopAll:
      for (size_t slot = 0; slot < voices.size(); ++slot) {
        if (voices[slot].active) FadeVoice(slot, kStopAllFade);
      }
      break;
    case EngineCommandType::Preview:
    case EngineCommandType::StopPreviews:
      for (size_t slot = 0; slot < voices.size(); ++slot) {
        if (voices[slot].active && voices[slot].pad < 0) FadeVoice(slot, kPreviewFade);
      }
      if (command.type == static_cast<uint8_t>(EngineCommandType::Preview)) StartPreview(command.value);
      break;
  }
}

void SamplerEngine::ResetEffects() {
  DenormalGuard denormal_guard;
  for (auto& slot : fx_slots) slot.Reset();
  delay.Reset();
  reverb.Reset();
  compressor.Reset();
}

void SamplerEngine::ProcessMaster(float* out_left, float* out_right, uint32_t frames,
                                  const FxSettings& fx, double block_tempo) {
  DenormalGuard denormal_guard;
  FinishStrip();
  StereoBus& master = buses[kMasterBus];
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(master.left.size(), frames));

  for (size_t b = 0; b < kMasterBus; ++b) {
    StereoBus& bank = buses[b];
    fx_slots[b].Process(bank.left.data(), bank.right.data(), count, fx.fx_type[b], fx.fx_knob[b]);
    for (uint32_t i = 0; i < count; ++i) {
      master.left[i] += bank.left[i];
      master.right[i] += bank.right[i];
    }
  }
  fx_slots[kMasterBus].Process(master.left.data(), master.right.data(), count, fx.fx_type[kMasterBus],
                               fx.fx_knob[kMasterBus]);
  delay.Process(master.left.data(), master.right.data(), count, fx.delay_division, fx.delay_feedback,
                fx.delay_tone, fx.delay_mix, block_tempo);
  reverb.Process(master.left.data(), master.right.data(), count, fx.reverb_size, fx.reverb_tone,
                 fx.reverb_predelay, fx.reverb_mix);

  if (volume_level < 0.0f) volume_level = fx.volume;
  for (uint32_t i = 0; i < count; ++i) {
    volume_level += (fx.volume - volume_level) * volume_coef;
    master.left[i] *= volume_level;
    master.right[i] *= volume_level;
  }
  compressor.Process(master.left.data(), master.right.data(), count, fx.comp_threshold, fx.comp_ratio,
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
  RaisePeak(peak_left, block_peak_left);
  RaisePeak(peak_right, block_peak_right);

  PublishPlayheads();
}

void SamplerEngine::PublishPlayheads() {
  std::array<const Voice*, kPadCount> newest{};
  bool preview_sounding = false;
  for (const auto& voice : voices) {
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
    playheads[static_cast<size_t>(pad)].store(value, std::memory_order_relaxed);
  }
  if (!preview_sounding && sounding_preview != 0) {
    finished_preview.store(sounding_preview, std::memory_order_release);
    sounding_preview = 0;
  }
}

void SamplerEngine::ParkBuffer(Voice& voice) {
  if (!voice.buffer) return;
  // The current snapshot still holds the buffer, and only this thread lets go of it, so dropping the
  // voice's reference frees nothing. Any other count of holders may fall to one on the main thread
  // at any moment: such a buffer always goes to the main thread.
  if (voice.buffer_snapshot == snapshot_count) {
    voice.buffer.reset();
    return;
  }
  const uint32_t write = released_write.load(std::memory_order_relaxed);
  released_buffers[write] = std::move(voice.buffer);
  released_write.store((write + 1) % kReleasedBufferSlots, std::memory_order_release);
}

void SamplerEngine::ReleaseParkedBuffers() {
  const uint32_t write = released_write.load(std::memory_order_acquire);
  uint32_t read = released_read.load(std::memory_order_relaxed);
  while (read != write) {
    released_buffers[read].reset();
    read = (read + 1) % kReleasedBufferSlots;
  }
  released_read.store(read, std::memory_order_release);
}

}  // namespace padloom
