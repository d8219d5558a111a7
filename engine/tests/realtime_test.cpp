#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/sampler_engine.h"
#include "engine/tests/engine_fixture.h"

// Counts every allocation and release made by a thread while it runs audio-thread code.
namespace {
thread_local bool in_audio_code = false;
std::atomic<int> audio_heap_calls{0};

void* Allocate(std::size_t size) {
  if (in_audio_code) audio_heap_calls.fetch_add(1);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void Release(void* memory) noexcept {
  if (memory != nullptr && in_audio_code) audio_heap_calls.fetch_add(1);
  std::free(memory);
}

struct AudioScope {
  AudioScope() { in_audio_code = true; }
  ~AudioScope() { in_audio_code = false; }
};
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (in_audio_code) audio_heap_calls.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Release(memory); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }

namespace padloom {
namespace {

TEST(Realtime, TheGuardSeesAllocations) {
  {
    AudioScope scope;
    auto* leak_check = new int(3);
    delete leak_check;
  }
  EXPECT_EQ(audio_heap_calls.exchange(0), 2);
}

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
    if (done % 12800 == 0) engine.QueueStopAll();
    AudioScope scope;
    engine.BeginBlock(256, 128.0);
    uint32_t cursor = 0;
    while (next_event < events.size() && events[next_event].frame < done + 256) {
      const uint32_t at = events[next_event].frame - done;
      if (at > cursor) {
        engine.RenderVoices(cursor, at);
        cursor = at;
      }
      events[next_event++].action(engine);
    }
    engine.RenderVoices(cursor, 256);
    if (done % 25600 == 0) {
      engine.ReleaseAllVoices();
      engine.ResetEffects();
    }
    engine.ProcessMaster(left.data(), right.data(), 256, fx, 128.0);
  }
  EXPECT_EQ(test::CountActiveVoices(engine), kVoiceCount);  // full polyphony, so starts stole voices
  EXPECT_EQ(audio_heap_calls.load(), 0);
}

}  // namespace
}  // namespace padloom
