// The plug-in state of the built module through "clap.state", saved and restored as a host does.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clap_abi/clap.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"

namespace padloom::test {
namespace {

using nlohmann::json;

// 8'388'608 bytes is 8 MiB. The tests below show that a state of exactly this size loads and that
// one byte more is refused.
constexpr uint64_t kStateLimit = 8'388'608;

// kit_file in AuthoredState points under this folder, and the save must give back that same path.
// The test environment must set XDG_DATA_HOME.
std::string KitsFolder() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Kelvara/Padloom/Kits"; }

// Everything a state holds set away from what a fresh instance has. No pad has a sound, so no
// session and no network are involved.
json AuthoredState() {
  // The single pad sets every field away from its fresh value. Only note, mode, sync and start are
  // checked after the round trip.
  json pads = json::array({{{"note", 40}, {"gain_db", -6.5}, {"mode", "loop"}, {"sync", "slice"}, {"start", 0.125},
                            {"choke", 3}}});
  // Bank 0 holds the pad, banks 1 and 2 are empty objects, and bank 3's second pad is tuned and
  // gated. The save must keep banks[3].pads[1] in place rather than compacting the list.
  json kit = {{"bpm", 97.5},
              {"volume", 0.3},
              {"author", "me"},
              {"seq", {{"length", 32}}},
              {"banks", {{{"pads", pads}}, json::object(), json::object(),
                         {{"pads", {json::object(), {{"tune", 7}, {"mode", "gate"}}}}}}}};
  // params.volume (0.55) differs from kit.volume (0.3). The saved state reports 0.55 in both
  // places, so the parameter wins over the kit field.
  return {{"format", "Kelvara Padloom"},
          {"version", 1},
          {"kit", kit},
          {"meta", {{"id", "kit_7"}, {"title", "Live set"}, {"visibility", "public"}, {"editable", false},
                    {"owner", "someone"}}},
          {"sounds", json::object()},
          {"params", {{"volume", 0.55}, {"fx0_type", 2}, {"fx0_k1", 0.25}, {"delay_time", 3}, {"comp_makeup", 0.5}}},
          {"follow_host_tempo", false},
          {"unsaved", true},
          {"kit_file", KitsFolder() + "/Live set.json"},
          {"ui", {{"bank", 2}, {"selected", 9}}}};
}

// A 16-bit mono WAV file of a steady 440 Hz tone, 0.2 s at 48 kHz.
void WriteToneWav(const std::string& path) {
  // 9600 frames is 0.2 s at 48 kHz.
  constexpr uint32_t kFrames = 9600;
  // Bytes are written low byte first, the little-endian order that WAV fields use.
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size is 36 plus the data bytes, and the fmt chunk is 16 bytes with PCM format 1 and
  // one channel. The byte rate is 96000 = 48000 × 2 and the block align is 2 bytes, so the data is
  // 19200 bytes.
  std::string wav = "RIFF" + u32(36 + kFrames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(48000) +
                    u32(96000) + u16(2) + u16(16) + "data" + u32(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    // An amplitude of 16000 is about half of full scale. The cast through int16_t keeps negative
    // samples as their two's-complement bits.
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(16000.0 * std::sin(i * 2.0 * M_PI * 440.0 / 48000.0))));
  }
  // The file is opened in binary mode so no byte is translated on the way out.
  std::ofstream(path, std::ios::binary) << wav;
}

// A 16-bit stereo WAV file of the same tone, 0.2 s at 48 kHz, with both channels equal unless the
// right one is nudged by one step at one frame.
void WriteStereoToneWav(const std::string& path, bool nudge_right) {
  // 9600 frames is 0.2 s at 48 kHz.
  constexpr uint32_t kFrames = 9600;
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // Two channels double the frame size: the byte rate is 192000, the block align is 4 and the data
  // is 38400 bytes.
  std::string wav = "RIFF" + u32(36 + kFrames * 4) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48000) +
                    u32(192000) + u16(4) + u16(16) + "data" + u32(kFrames * 4);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const auto sample = static_cast<int16_t>(16000.0 * std::sin(i * 2.0 * M_PI * 440.0 / 48000.0));
    wav += u16(static_cast<uint16_t>(sample));
    // Only frame 4800 of the right channel differs, and by one step. Samples never exceed 16000,
    // so +1 cannot overflow int16_t.
    wav += u16(static_cast<uint16_t>(nudge_right && i == kFrames / 2 ? sample + 1 : sample));
  }
  std::ofstream(path, std::ios::binary) << wav;
}

// Each test loads the built module afresh and makes its own hosts and instances.
class ClapStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
  }

  // An Init failure is recorded but not fatal, so callers still receive the instance, or null if
  // creation failed.
  std::unique_ptr<PluginInstance> Fresh(FakeHost& host) {
    auto instance = PluginInstance::Create(*module_, host);
    EXPECT_NE(instance, nullptr);
    if (instance != nullptr) {
      EXPECT_TRUE(instance->Init());
    }
    return instance;
  }

  // This dereferences the extension pointer, so the module must provide CLAP_EXT_STATE.
  static const clap_plugin_state& State(const PluginInstance& instance) {
    return *instance.Extension<clap_plugin_state>(CLAP_EXT_STATE);
  }

  // Returns nullopt when the plug-in's save reports failure, otherwise everything the stream
  // collected.
  static std::optional<std::string> Save(const PluginInstance& instance, uint64_t max_chunk = 0) {
    MemoryOStream stream(max_chunk);
    if (!State(instance).save(instance.plugin(), stream.clap())) return std::nullopt;
    return stream.data();
  }

  static bool Load(const PluginInstance& instance, const std::string& text, uint64_t max_chunk = 0) {
    MemoryIStream stream(text, max_chunk);
    return State(instance).load(instance.plugin(), stream.clap());
  }

  // If get_value fails, the EXPECT fails and -1 comes back.
  static double Param(const PluginInstance& instance, clap_id id) {
    double value = -1.0;
    EXPECT_TRUE(instance.Extension<clap_plugin_params>(CLAP_EXT_PARAMS)->get_value(instance.plugin(), id, &value));
    return value;
  }

  std::unique_ptr<ClapModule> module_;
};

TEST_F(ClapStateTest, SavedStateRestoresExactlyInAFreshInstance) {
  FakeHost first_host;
  auto first = Fresh(first_host);
  // The state is fed with max_chunk 1, so the plug-in must keep reading until the stream ends.
  ASSERT_TRUE(Load(*first, AuthoredState().dump(), 1));
  const std::optional<std::string> saved = Save(*first);
  ASSERT_TRUE(saved.has_value());

  const json state = json::parse(*saved);
  EXPECT_EQ(state["params"]["volume"], 0.55);
  EXPECT_EQ(state["params"]["fx0_type"], 2.0);
  EXPECT_EQ(state["params"]["fx0_k1"], 0.25);
  // fx0_k2 was absent from the authored state and comes back as 0.5.
  EXPECT_EQ(state["params"]["fx0_k2"], 0.5);
  EXPECT_EQ(state["params"]["delay_time"], 3.0);
  EXPECT_EQ(state["kit"]["volume"], 0.55);
  EXPECT_EQ(state["kit"]["bpm"], 97.5);
  EXPECT_EQ(state["kit"]["author"], "me");
  EXPECT_EQ(state["kit"]["seq"], json({{"length", 32}}));
  const json& pad = state["kit"]["banks"][0]["pads"][0];
  EXPECT_EQ(pad["note"], 40);
  EXPECT_EQ(pad["mode"], "loop");
  EXPECT_EQ(pad["sync"], "slice");
  EXPECT_EQ(pad["start"], 0.125);
  EXPECT_EQ(state["kit"]["banks"][3]["pads"][1]["tune"], 7.0);
  EXPECT_EQ(state["meta"], AuthoredState()["meta"]);
  EXPECT_EQ(state["follow_host_tempo"], false);
  EXPECT_EQ(state["unsaved"], true);
  EXPECT_EQ(state["kit_file"], KitsFolder() + "/Live set.json");
  EXPECT_EQ(state["ui"], json({{"bank", 2}, {"selected", 9}}));

  FakeHost second_host;
  auto second = Fresh(second_host);
  // Creating and initialising the instance produced calls of their own. Clearing them leaves only
  // what the load itself did.
  second_host.ClearCalls();
  ASSERT_TRUE(Load(*second, *saved, 1));
  // A project load must tell the host once to rescan parameters and must not mark the project
  // dirty.
  EXPECT_EQ(second_host.Count("params.rescan"), 1u);
  EXPECT_EQ(second_host.Count("state.mark_dirty"), 0u) << "opening a project is no edit";
  OutputEvents out;
  // After the rescan no parameter events remain queued for the host.
  second->Extension<clap_plugin_params>(CLAP_EXT_PARAMS)->flush(second->plugin(), nullptr, out.clap());
  EXPECT_EQ(out.size(), 0u) << "the rescan tells the host the values";
  EXPECT_EQ(Param(*second, 0), 0.55);
  EXPECT_EQ(Param(*second, 11), 0.25);
  // The second instance saves byte for byte what the first did, even with a different chunk limit.
  EXPECT_EQ(Save(*second, 100), saved);
}

TEST_F(ClapStateTest, FormatAloneResetsParametersToTheirDefaults) {
  FakeHost host;
  auto instance = Fresh(host);
  // A fresh instance has 0.4 here, yet the format-only state gives 0.5. Loading therefore resets
  // to the state defaults instead of keeping the current values.
  EXPECT_FLOAT_EQ(static_cast<float>(Param(*instance, 11)), 0.4f);
  ASSERT_TRUE(Load(*instance, R"({"format":"Kelvara Padloom"})"));
  for (clap_id knob = 11; knob <= 14; ++knob) EXPECT_EQ(Param(*instance, knob), 0.5) << knob;
  EXPECT_EQ(Param(*instance, 0), 0.8);
  // Fields missing from the state save as their defaults: follow_host_tempo true, unsaved false,
  // no kit file and 120 BPM.
  const json state = json::parse(*Save(*instance));
  EXPECT_EQ(state["follow_host_tempo"], true);
  EXPECT_EQ(state["unsaved"], false);
  EXPECT_EQ(state["kit_file"], "");
  EXPECT_EQ(state["kit"]["bpm"], 120.0);
}

TEST_F(ClapStateTest, RefusedStatesLeaveTheInstanceAsItWas) {
  FakeHost host;
  auto instance = Fresh(host);
  const std::string authored = AuthoredState().dump();
  ASSERT_TRUE(Load(*instance, authored));
  const std::optional<std::string> before = Save(*instance);
  ASSERT_TRUE(before.has_value());

  // The fixed seed makes the random-bytes case the same on every run.
  std::mt19937 random(8);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The array holds 2^20 + 1 zeros, about 2 MiB, well under kStateLimit. Only a bound on the
  // number of values can refuse it.
  std::string many_values = R"({"format":"Kelvara Padloom","kit":{"x":[0)";
  for (int i = 0; i < (1 << 20); ++i) many_values += ",0";
  many_values += "]}}";
  json wrong_format = AuthoredState();
  // Only the case of one letter differs, so the format string is matched exactly.
  wrong_format["format"] = "Kelvara padloom";
  // "oversized" is kStateLimit + 1 bytes of authored JSON padded with spaces. "read error
  // part-way" makes the stream fail after 100 bytes of an otherwise valid state.
  const struct {
    const char* name;
    std::string text;
    uint64_t fail_after;
  } cases[] = {
      {"empty", "", UINT64_MAX},
      {"corrupted", std::string(authored).replace(authored.size() / 2, 3, "}]\""), UINT64_MAX},
      {"truncated", authored.substr(0, authored.size() - 1), UINT64_MAX},
      {"random bytes", noise, UINT64_MAX},
      {"wrong format", wrong_format.dump(), UINT64_MAX},
      {"not an object", "[1]", UINT64_MAX},
      {"oversized", authored + std::string(kStateLimit + 1 - authored.size(), ' '), UINT64_MAX},
      // Read with the bounds of a service answer: neither is ever built.
      {"nested 200000 deep", R"({"format":"Kelvara Padloom","kit":{"x":)" + std::string(200000, '[') +
                                 std::string(200000, ']') + "}}",
       UINT64_MAX},
      {"more values than an answer may hold", many_values, UINT64_MAX},
      {"read error part-way", authored, 100},
  };
  // Clearing the calls lets the checks after the loop show that no refused load reached the host.
  host.ClearCalls();
  for (const auto& c : cases) {
    // Each case is read through a fresh stream serving at most 4096 bytes per read.
    MemoryIStream stream(c.text, 4096);
    stream.FailAfter(c.fail_after);
    EXPECT_FALSE(State(*instance).load(instance->plugin(), stream.clap())) << c.name;
    // The state saved after each refusal must equal the one saved before any of them.
    EXPECT_EQ(Save(*instance), before) << c.name;
  }
  EXPECT_EQ(host.Count("params.rescan"), 0u);
  EXPECT_EQ(host.Count("state.mark_dirty"), 0u);
}

TEST_F(ClapStateTest, StateOfExactlyTheSizeLimitLoads) {
  FakeHost host;
  auto instance = Fresh(host);
  const std::string authored = AuthoredState().dump();
  // The spaces after the JSON bring the text to exactly kStateLimit bytes. JSON allows the
  // trailing whitespace.
  MemoryIStream stream(authored + std::string(kStateLimit - authored.size(), ' '));
  EXPECT_TRUE(State(*instance).load(instance->plugin(), stream.clap()));
  // The plug-in read the stream to its end, and no single request it made exceeded 4096 bytes.
  EXPECT_EQ(stream.served(), kStateLimit);
  EXPECT_LE(stream.largest_request(), 4096u);
}

TEST_F(ClapStateTest, SaveReportsAFailingHostStream) {
  FakeHost host;
  auto instance = Fresh(host);
  const std::optional<std::string> whole = Save(*instance);
  ASSERT_TRUE(whole.has_value());
  // A one-byte limit gives the same text, so save keeps writing until everything is taken.
  EXPECT_EQ(Save(*instance, 1), whole);
  // A write returning 0 and a write returning -1 must both make save report failure.
  for (const int64_t result : {0, -1}) {
    MemoryOStream stream(100);
    stream.FailAfter(250, result);
    EXPECT_FALSE(State(*instance).save(instance->plugin(), stream.clap())) << result;
  }
}

TEST_F(ClapStateTest, LocalFilePadsPlayAfterLoadWithoutAnEditor) {
  // The "é" in the name checks that a non-ASCII path survives the state and the file open.
  const std::string path = std::string(std::getenv("PADLOOM_TEST_ROOT")) + "/tone é.wav";
  WriteToneWav(path);
  const json state = {{"format", "Kelvara Padloom"},
                      {"kit", {{"banks", {{{"pads", {{{"asset_id", "file:" + path}}}}}}}}}};
  FakeHost host;
  auto instance = Fresh(host);
  ASSERT_TRUE(Load(*instance, state.dump(), 1));
  ASSERT_TRUE(instance->Activate(48000.0, 1, 256));
  ASSERT_TRUE(instance->StartProcessing());
  AudioBlock block(256);
  bool heard = false;
  // The host's main thread runs the pump when asked; the sound arrives from the session's worker.
  for (int attempt = 0; attempt < 12000 && !heard; ++attempt) {
    // The test runs the host's main thread itself: each round calls on_main_thread, then processes
    // a block with a note on key 36. At most 12000 rounds of 5 ms sleeps bound the wait at about a
    // minute.
    instance->plugin()->on_main_thread(instance->plugin());
    block.events.Clear();
    block.events.NoteOn(0, 36, 1.0);
    ASSERT_EQ(instance->Process(block.Process(256)), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < 256 && !heard; ++i) heard = std::fabs(block.Channel(0)[i]) > 1e-3f;
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(heard);
  // The decoded sound's arrival made the plug-in ask the host for a main-thread callback.
  EXPECT_GE(host.Count("request_callback"), 1u);
}

// A stereo file kept as one channel because its channels are identical plays as loud as the same
// file whose channels differ by a hair.
TEST_F(ClapStateTest, IdenticalChannelStereoPlaysAtItsStereoLevel) {
  const std::string root = std::getenv("PADLOOM_TEST_ROOT");
  WriteStereoToneWav(root + "/identical.wav", false);
  WriteStereoToneWav(root + "/almost.wav", true);
  const json pads = json::array({{{"asset_id", "file:" + root + "/identical.wav"}},
                                 {{"asset_id", "file:" + root + "/almost.wav"}}});
  const json state = {{"format", "Kelvara Padloom"}, {"kit", {{"banks", {{{"pads", pads}}}}}}};
  FakeHost host;
  auto instance = Fresh(host);
  ASSERT_TRUE(Load(*instance, state.dump()));
  ASSERT_TRUE(instance->Activate(48000.0, 1, 256));
  ASSERT_TRUE(instance->StartProcessing());
  AudioBlock block(256);
  // The energy of a whole note of the pad's key, from the first block in which the sound is there.
  const auto energy_of = [&](int16_t key) {
    // The energy stays 0 until the pad's sound has arrived, so the loop repeats note-ons until
    // both channels carry something.
    double energy = 0.0;
    for (int attempt = 0; attempt < 12000 && energy == 0.0; ++attempt) {
      instance->plugin()->on_main_thread(instance->plugin());
      block.events.Clear();
      block.events.NoteOn(0, key, 1.0);
      EXPECT_EQ(instance->Process(block.Process(256)), CLAP_PROCESS_CONTINUE);
      for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < 256; ++i) energy += std::pow(static_cast<double>(block.Channel(c)[i]), 2);
      }
      if (energy == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sixty blocks without new notes add 15360 frames, 0.32 s. With the first block that is more
    // than the 9600-frame tone, so the whole note is summed.
    block.events.Clear();
    for (int b = 0; b < 60; ++b) {
      EXPECT_EQ(instance->Process(block.Process(256)), CLAP_PROCESS_CONTINUE);
      for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < 256; ++i) energy += std::pow(static_cast<double>(block.Channel(c)[i]), 2);
      }
    }
    return energy;
  };
  // Key 36 plays pad 0, the identical-channel file, and key 37 plays pad 1.
  const double identical = energy_of(36);
  const double almost = energy_of(37);
  ASSERT_GT(identical, 0.0);
  ASSERT_GT(almost, 0.0);
  // A ratio within 0.1 dB means the file stored as one channel still reaches both outputs at the
  // level of the nearly equal stereo file.
  EXPECT_NEAR(10.0 * std::log10(identical / almost), 0.0, 0.1);
}

}  // namespace
}  // namespace padloom::test
