// A channel's samples arrive in any pieces and leave as one run, exactly as they came, whatever the
// source said of its length; a raised stop ends the long copies.

#include "core/sample_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace padloom {
namespace {

// Appends frames 0..count-1 (each sample its own index) in pieces of uneven sizes.
void AppendCounting(SampleRun& run, size_t count) {
  std::vector<float> piece(5000);
  size_t done = 0;
  for (size_t i = 0; done < count; ++i) {
    const size_t n = std::min(count - done, 1000 + (i * 613) % 4000);
    for (size_t f = 0; f < n; ++f) piece[f] = static_cast<float>(done + f);
    run.Append(piece.data(), n);
    done += n;
  }
}

// The first sample that is not its own index, or the size when all are.
size_t FirstWrong(const std::vector<float>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != static_cast<float>(i)) return i;
  }
  return samples.size();
}

// Long enough to cross the pieces, steps and copy parts of a join; short enough for exact floats.
constexpr size_t kFrames = 5'000'000;

TEST(SampleRun, HandsOverEverySampleInOrderWhateverTheLengthSaid) {
  const struct {
    const char* name;
    ChannelLength length;
    size_t kept;
  } cases[] = {
      {"stated", {kFrames, true}, kFrames},
      {"stated shorter: the rest is not kept", {kFrames - 12345, true}, kFrames - 12345},
      {"stated longer", {kFrames + 3'000'000, true}, kFrames},
      {"estimate short by a little", {kFrames - 1000, false}, kFrames},
      {"estimate short by most", {kFrames / 7, false}, kFrames},
      {"estimate long", {2 * kFrames, false}, kFrames},
      {"nothing known", {0, false}, kFrames},
  };
  for (const auto& c : cases) {
    SampleRun run(c.length);
    AppendCounting(run, kFrames);
    std::vector<float> samples;
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(run.Take(samples, &stop)) << c.name;
    EXPECT_EQ(samples.size(), c.kept) << c.name;
    EXPECT_EQ(FirstWrong(samples), samples.size()) << c.name;
    EXPECT_EQ(run.size(), 0u) << c.name;
  }
}

// A channel taken from interleaved frames, into reserved memory and into pieces alike.
TEST(SampleRun, TakesOneChannelOfInterleavedFrames) {
  constexpr size_t kStereoFrames = 300'000;
  std::vector<float> interleaved(2 * kStereoFrames);
  for (size_t f = 0; f < kStereoFrames; ++f) {
    interleaved[2 * f] = static_cast<float>(f);
    interleaved[2 * f + 1] = -1.0f;
  }
  for (const ChannelLength length : {ChannelLength{kStereoFrames, true}, ChannelLength{1000, false}}) {
    SampleRun run(length);
    run.Append(interleaved.data(), 1000, 2);
    run.Append(interleaved.data() + 2000, kStereoFrames - 1000, 2);
    std::vector<float> samples;
    ASSERT_TRUE(run.Take(samples, nullptr));
    EXPECT_EQ(samples.size(), kStereoFrames) << length.frames;
    EXPECT_EQ(FirstWrong(samples), kStereoFrames) << length.frames;
  }
}

// A stop raised before a join or a copy of a long run ends it without the samples; a run that needs
// no join is handed over as it is.
TEST(SampleRun, StopEndsJoinsAndCopies) {
  const std::atomic<bool> stop{true};
  for (const ChannelLength length : {ChannelLength{kFrames / 2, false}, ChannelLength{0, false}}) {
    SampleRun run(length);
    AppendCounting(run, kFrames);
    std::vector<float> samples{1.0f};
    EXPECT_FALSE(run.Take(samples, &stop)) << length.frames;
    EXPECT_TRUE(samples.empty());

    SampleRun copy(length);
    SampleRun source(length);
    AppendCounting(source, kFrames);
    EXPECT_FALSE(copy.AppendCopyOf(source, &stop));
  }

  SampleRun exact(ChannelLength{kFrames, true});
  AppendCounting(exact, kFrames);
  std::vector<float> samples;
  EXPECT_TRUE(exact.Take(samples, &stop));
  EXPECT_EQ(FirstWrong(samples), kFrames);

  // Without a stop, a copy holds what its source holds, pieces included.
  SampleRun source(ChannelLength{kFrames / 3, false});
  AppendCounting(source, kFrames);
  SampleRun copy(ChannelLength{0, false});
  const std::atomic<bool> go{false};
  ASSERT_TRUE(copy.AppendCopyOf(source, &go));
  std::vector<float> copied;
  ASSERT_TRUE(copy.Take(copied, &go));
  EXPECT_EQ(copied.size(), kFrames);
  EXPECT_EQ(FirstWrong(copied), kFrames);
}

}  // namespace
}  // namespace padloom
