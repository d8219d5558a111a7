#pragma once
// A plug-in instance built directly (no dlopen) for a fake host, with helpers to look at what it
// handed to the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engine_probe.h"
#include "plugin/plugin.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_test_host.h"
#include "tests/support/wait_for.h"

namespace padloom::test {

inline AudioBufferPtr Tone(size_t frames, double hz = 440.0, double rate = 48000.0) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->sample_rate = rate;
  buffer->channels.emplace_back(frames);
  for (size_t i = 0; i < frames; ++i) {
    buffer->channels[0][i] =
        0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return buffer;
}

// The engine commands queued and not yet run by an audio block.
inline std::vector<EngineCommand> QueuedCommands(const SamplerEngine& engine) {
  return SamplerEngineProbe::QueuedCommands(engine);
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_unique<PadloomPlugin>(host_.clap());
    ASSERT_TRUE(plugin_->Init());
    ASSERT_TRUE(plugin_->Activate(48000.0, 1, 512));
    host_.ClearCalls();
  }

  PadloomPlugin& P() { return *plugin_; }
  const KitSnapshot& Published() { return *SamplerEngineProbe::LastPublished(Inside(P()).engine); }

  // Runs `change` and tells whether it rebuilt: every rebuild copies the preview serial into the
  // snapshot it publishes, so a serial nobody else uses marks the snapshots made since.
  bool Rebuilds(const std::function<void()>& change) {
    const int32_t saved = Inside(P()).preview_serial;
    const int32_t mark = --rebuild_mark_;
    Inside(P()).preview_serial = mark;
    change();
    const bool rebuilt =
        SamplerEngineProbe::LastPublished(Inside(P()).engine) != nullptr && Published().preview_serial == mark;
    Inside(P()).preview_serial = saved;
    return rebuilt;
  }

  // Pumps until `done` holds (false only on a hang).
  bool PumpUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      P().OnMainThread();
      return done();
    });
  }

  bool PumpUntilRendersSettle() {
    return PumpUntil([&] { return Inside(P()).render_pending.empty(); });
  }

  FakeHost host_;
  std::unique_ptr<PadloomPlugin> plugin_;
  int32_t rebuild_mark_ = -1000;
};

}  // namespace padloom::test
