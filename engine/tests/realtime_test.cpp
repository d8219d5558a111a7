/*
 * Plays a second of busy pattern through SamplerEngine with an AllocationGuard around each block's
 * audio-thread calls, so any allocation or free inside them fails the test. Snapshot publishing,
 * the preview and stop queuing and ReclaimSnapshots all run before the guard exists.
 */
#include <gtest/gtest.h>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"
#include "tests/support/alloc_guard.h"

namespace padloom {
namespace {

TEST(Realtime, AudioThreadEntryPointsNeitherAllocateNorFree) {
  SamplerEngine engine;
  engine.Prepare(48000.0, 256);
  const auto events = test::BusyPattern(48000, 4000);
  FxSettings fx;
  fx.delay_mix = 0.3f;
  fx.reverb_mix = 0.3f;
  fx.comp_ratio = 1.0f;
  fx.fx_type = {1, 2, 3, 1, 3};
  std::vector<float> left(256), right(256);
  size_t next_event = 0;
  int32_t preview_serial = 1;
  for (uint32_t done = 0; done < 48000; done += 256) {
    if (done % 2560 == 0) {  // a kit change with a fresh preview every ten blocks
      auto snapshot = test::BusySnapshot();
      snapshot->preview = test::Constant(512, 0.2f, 2);
      snapshot->preview_serial = ++preview_serial;
      engine.PublishSnapshot(std::move(snapshot));
      engine.QueuePreview(preview_serial);
      engine.QueueStopPad(7);
      engine.ReclaimSnapshots();
    }
    // Stop-all is queued every fifty blocks.
    if (done % 12800 == 0) engine.QueueStopAll();
    // The guard lives until the end of this iteration, covering rendering, event actions and
    // ProcessMaster.
    test::AllocationGuard guard("an engine block");
    engine.BeginBlock(256, 128.0);
    uint32_t cursor = 0;
    while (next_event < events.size() && events[next_event].frame < done + 256) {
      // Voices are rendered up to each event's offset in the block before the event acts.
      const uint32_t at = events[next_event].frame - done;
      if (at > cursor) {
        engine.RenderVoices(cursor, at);
        cursor = at;
      }
      events[next_event++].action(engine);
    }
    engine.RenderVoices(cursor, 256);
    if (done % 25600 == 0) {
      // Every hundred blocks, voices are released and effects reset, also under the guard.
      engine.ReleaseAllVoices();
      engine.ResetEffects();
    }
    engine.ProcessMaster(left.data(), right.data(), 256, fx, 128.0);
  }
  EXPECT_EQ(test::CountActiveVoices(engine), kVoiceCount);  // full polyphony, so starts stole voices
}

}  // namespace
}  // namespace padloom
