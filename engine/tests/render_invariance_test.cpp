/*
 * Requires SamplerEngine output to be bit-identical whatever the block size and whether voices
 * render four or eight frames at a time. RenderOutput splits each block at event frames as a host
 * would, so any state tied to block boundaries shows up as a difference.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

namespace padloom {
namespace {

// Renders the busy pattern through the whole engine in blocks of `block` frames, the way the
// plug-in drives it: events split the voice rendering at their frames.
test::Stereo RenderOutput(uint32_t block, const FxSettings& fx, uint32_t notes, bool wide = ProcessorHasWideVectors()) {
  constexpr uint32_t kFrames = 48000;
  SamplerEngine engine;
  SamplerEngineProbe::SetWideVoices(engine, wide);
  // 1024 is the largest block any test here uses.
  engine.Prepare(48000.0, 1024);
  engine.PublishSnapshot(test::BusySnapshot());
  engine.QueuePreview(1);
  const auto events = test::BusyPattern(kFrames, notes);
  test::Stereo out{std::vector<float>(kFrames), std::vector<float>(kFrames)};
  size_t next_event = 0;
  for (uint32_t done = 0; done < kFrames; done += block) {
    // The last block can be shorter: with blocks of 7, 6857 full blocks leave one frame.
    const uint32_t length = std::min(block, kFrames - done);
    engine.BeginBlock(length, 128.0);
    uint32_t cursor = 0;
    while (next_event < events.size() && events[next_event].frame < done + length) {
      const uint32_t at = events[next_event].frame - done;
      if (at > cursor) {
        engine.RenderVoices(cursor, at);
        cursor = at;
      }
      events[next_event++].action(engine);
    }
    engine.RenderVoices(cursor, length);
    // Each block's master output lands at its own offset, so the buffers compare frame for frame.
    engine.ProcessMaster(out.left.data() + done, out.right.data() + done, length, fx, 128.0);
  }
  return out;
}

TEST(RenderInvariance, TheSameNotesGiveBitIdenticalOutputForEveryBlockSize) {
  FxSettings fx;
  fx.volume = 0.7f;
  fx.fx_type = {1, 2, 3, 0, 3};
  fx.fx_knob = {{{0.4f, 0.8f, 1.0f, 0.8f}, {0.5f, 0.4f, 0.3f, 1.0f}, {0.35f, 0.6f, 0.75f, 0.5f}, {}, {0.5f, 0.5f, 0.8f, 0.5f}}};
  fx.delay_mix = 0.3f;
  fx.reverb_mix = 0.3f;
  fx.comp_threshold = 0.5f;
  fx.comp_ratio = 0.6f;
  // A note every 80 frames, and one every 4, which keeps every voice busy and steals, chokes and
  // fades voices between the events of one block.
  for (uint32_t notes : {600u, 12000u}) {
    SCOPED_TRACE(notes);
    const auto reference = RenderOutput(1024, fx, notes);
    float loudest = 0.0f;
    for (float sample : reference.left) loudest = std::max(loudest, std::fabs(sample));
    // A silent reference would make the comparisons pass trivially.
    ASSERT_GT(loudest, 0.1f);
    for (uint32_t block : {1u, 7u, 64u, 256u}) {
      SCOPED_TRACE(block);
      const auto out = RenderOutput(block, fx, notes);
      // memcmp demands the same bits, so even a zero of the other sign counts as a difference.
      EXPECT_EQ(std::memcmp(out.left.data(), reference.left.data(), reference.left.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(out.right.data(), reference.right.data(), reference.right.size() * sizeof(float)), 0);
    }
  }
}

TEST(RenderInvariance, EightFramesAtATimeGiveTheOutputOfFour) {
  if (!ProcessorHasWideVectors()) GTEST_SKIP() << "no 256-bit vectors here";
  const FxSettings fx;
  // Only the last argument differs, choosing the four- or eight-frame voice path; the default
  // FxSettings, 12000 notes and 64-frame blocks stay the same.
  const auto four = RenderOutput(64, fx, 12000, false);
  const auto eight = RenderOutput(64, fx, 12000, true);
  EXPECT_EQ(std::memcmp(four.left.data(), eight.left.data(), four.left.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(four.right.data(), eight.right.data(), four.right.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace padloom
