#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"
#include "tests/support/alloc_guard.h"

namespace padloom {
namespace {

// The main thread publishes snapshots, reclaims and queues commands while the audio thread
// renders blocks, for long enough to cycle every retired slot many times. The main thread lets go of
// every preview right after publishing it, so voices often hold a buffer's last references: the
// audio thread must never be the one that frees it.
TEST(HandoverStress, SnapshotsAndCommandsCrossThreadsWithoutLossOrDoubleFree) {
  constexpr int kPublishes = 6000;
  std::vector<std::weak_ptr<const AudioBuffer>> probes;
  probes.reserve(kPublishes);
  std::atomic<int> blocks{0};
  {
    SamplerEngine engine;
    engine.Prepare(48000.0, 64);
    const AudioBufferPtr sound = test::Constant(4800, 0.1f, 2);
    std::atomic<bool> done{false};

    std::thread audio([&] {
      std::vector<float> left(64), right(64);
      const FxSettings fx;
      while (!done.load(std::memory_order_acquire) || blocks.load() < 1000) {
        test::AllocationGuard guard("an engine block while snapshots cross");
        engine.BeginBlock(64, 120.0);
        engine.NoteOnByKey(36 + blocks.load() % 64, 100);
        engine.RenderVoices(0, 32);
        engine.RenderVoices(32, 64);
        engine.ProcessMaster(left.data(), right.data(), 64, fx, 120.0);
        blocks.fetch_add(1);
      }
    });

    for (int i = 0; i < kPublishes; ++i) {
      auto snapshot = test::Snapshot(sound);
      snapshot->preview = test::Constant(128, 0.1f);
      snapshot->preview_serial = i;
      probes.push_back(snapshot->preview);
      engine.PublishSnapshot(std::move(snapshot));
      engine.QueuePreview(i);
      engine.QueueNoteOn(i % kPadCount, 90);
      if (i % 3 == 0) engine.QueueNoteOff(i % kPadCount);
      if (i % 50 == 0) engine.QueueStopAll();
      if (i % 4 == 0) engine.ReclaimSnapshots();
      (void)engine.ReadMeters();
      (void)engine.TakePeaks();
      if (i % 16 == 0) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    engine.ReclaimSnapshots();
    EXPECT_GT(engine.ReadMeters().pad_triggers[0], 0);
  }
  EXPECT_GE(blocks.load(), 1000);
  for (const auto& probe : probes) ASSERT_TRUE(probe.expired());
}

}  // namespace
}  // namespace padloom
