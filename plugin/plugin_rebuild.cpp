// Rebuild: the main thread's view of the kit handed to the audio thread, and the loop renders
// that tempo-synced pads need.

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "engine/slicing.h"
#include "engine/stretch.h"
#include "plugin/plugin.h"

namespace padloom {

void PadloomPlugin::Rebuild() {
  // Edits change what the pads keep: sounds asked for from here on decode within what is left.
  sound_total.SetKept(KeptSoundSamples({}));
  const bool any_sound =
      std::any_of(kit.pads.begin(), kit.pads.end(), [](const Pad& pad) { return !pad.asset_id.empty(); });
  if (any_sound) Cloud();
  RequestMissingSounds();

  const double t = EffectiveTempo();
  rebuild_tempo = t;
  // A batch still waiting is replaced by this rebuild's batch: its keys stop being pending first,
  // so that every key this kit still needs is asked for again below.
  CancelWaitingRenderBatch();

  auto snapshot = std::make_unique<KitSnapshot>();
  std::vector<RenderJob> batch;
  for (size_t p = 0; p < kit.pads.size(); ++p) {
    const Pad& pad = kit.pads[p];
    snapshot->pads[p] = pad;
    if (pad.asset_id.empty()) continue;

    const auto decoded_at = buffers.find(pad.asset_id);
    const AudioBufferPtr decoded = decoded_at == buffers.end() ? nullptr : decoded_at->second;
    snapshot->play[p] = decoded;
    snapshot->source[p] = decoded;
    const auto info = sounds.find(pad.asset_id);
    const double bpm = info == sounds.end() ? 0.0 : info->second.bpm;
    snapshot->source_bpm[p] = bpm;

    if (decoded == nullptr || !NeedsRender(pad.sync, bpm, t)) continue;
    const double ratio = bpm / t;
    std::string key = RenderKey(pad.asset_id, pad.sync, ratio);
    if (const auto render = rendered.find(key); render != rendered.end()) {
      snapshot->play[p] = render->second;
      std::erase(rendered_order, key);
      rendered_order.push_back(std::move(key));
    } else if (!render_pending.contains(key)) {
      render_pending.insert(key);
      batch.push_back(RenderJob{std::move(key), pad.asset_id, pad.sync, ratio, decoded});
    }
  }
  snapshot->preview = preview_buffer;
  snapshot->preview_serial = preview_serial;

  engine.PublishSnapshot(std::move(snapshot));
  engine.ReclaimSnapshots();
  if (!batch.empty()) PostRenderBatch(std::move(batch));
}

void PadloomPlugin::CancelWaitingRenderBatch() {
  if (render_waiting == nullptr) return;
  if (render_waiting->Cancel()) {
    for (const std::string& key : render_waiting_keys) render_pending.erase(key);
  }
  render_waiting.reset();
  render_waiting_keys.clear();
}

void PadloomPlugin::PostRenderBatch(std::vector<RenderJob> batch) {
  auto claim = std::make_shared<RenderBatchClaim>();
  render_waiting = claim;
  render_waiting_keys.clear();
  for (const RenderJob& job : batch) render_waiting_keys.push_back(job.key);
  // The task holds the jobs (with their source buffers) by shared reference, so a task dropped
  // unrun by the worker frees them on the main thread.
  auto jobs = std::make_shared<const std::vector<RenderJob>>(std::move(batch));
  const uint64_t batch_number = render_batches_posted.fetch_add(1, std::memory_order_acq_rel) + 1;
  render_worker.Post([this, claim, jobs, batch_number] {
    if (claim->Start()) RunRenderJobs(*jobs);
    // Work memory sized for the longest loop is kept only while renders follow one another.
    if (render_batches_posted.load(std::memory_order_acquire) == batch_number) ReleaseRenderMemory();
  });
}

void PadloomPlugin::LetRenderGo(AudioBufferPtr render) {
  // A few are enough for the renders of one batch; more would only hold memory.
  constexpr size_t kMaxLetGo = 4;
  const std::lock_guard lock(render_mutex);
  renders_let_go.push_back(std::move(render));
  if (renders_let_go.size() > kMaxLetGo) renders_let_go.erase(renders_let_go.begin());
}

void PadloomPlugin::ReleaseRenderMemory() {
  std::vector<AudioBufferPtr> let_go;
  {
    const std::lock_guard lock(render_mutex);
    let_go.swap(renders_let_go);
  }
  render_scratch.Release();
}

void PadloomPlugin::RunRenderJobs(const std::vector<RenderJob>& batch) {
  std::vector<AudioBufferPtr> let_go;
  {
    const std::lock_guard lock(render_mutex);
    let_go.swap(renders_let_go);
  }
  try {
    for (AudioBufferPtr& render : let_go) render_scratch.GiveBack(std::move(render));
  } catch (const std::bad_alloc&) {
    // Without room to keep them, the let-go renders are simply freed.
  }
  for (const RenderJob& job : batch) {
    RenderResult result{job.key, job.sound_id, nullptr, 0};
    try {
      if (job.mode == SyncMode::Slice) {
        int slices = 0;
        result.buffer = RenderSlice(job.source, job.ratio, &slices, render_scratch);
        result.slice_count = slices;
      } else {
        result.buffer = RenderStretch(job.source, job.ratio, render_scratch);
      }
    } catch (const std::bad_alloc&) {
      // A render too large for the memory left gives nothing: the pad plays its sound unrendered.
      result.buffer = nullptr;
      result.slice_count = 0;
    }
    {
      const std::lock_guard lock(render_mutex);
      render_results.push_back(std::move(result));
    }
    NotifyHost();
  }
}

int32_t PadloomPlugin::SliceCount(const std::string& sound_id) const {
  const auto found = slice_counts.find(sound_id);
  return found == slice_counts.end() ? 0 : found->second;
}

AudioBufferPtr PadloomPlugin::GetSoundBuffer(const std::string& sound_id) const {
  const auto found = buffers.find(sound_id);
  return found == buffers.end() ? nullptr : found->second;
}

}  // namespace padloom
