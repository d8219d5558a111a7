// The pad panel and the waveform: their scales, texts and outlines, and the marker drag on a fake port
// with Dear ImGui and no window (one scripted frame at a time, 1/60 s each).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/pad_panel.h"
#include "editor/tests/headless_editor.h"
#include "editor/widgets.h"

namespace padloom::test {
namespace {

TEST(PadPanelText, KnobScalesKeepThePadsStepsAndReadAsTheyShould) {
  EXPECT_EQ(GainText(-59.9f), "-inf");
  EXPECT_EQ(GainText(-60.0f), "-inf");
  EXPECT_EQ(GainText(-59.8f), "-59.8 dB");
  EXPECT_EQ(GainText(0.0f), "+0.0 dB");
  EXPECT_FLOAT_EQ(KnobToGain(1.0f), 12.0f);
  EXPECT_FLOAT_EQ(KnobToGain(0.0f), -60.0f);
  EXPECT_FLOAT_EQ(KnobToGain(GainToKnob(-3.04f)), -3.0f);  // tenths of a dB
  EXPECT_FLOAT_EQ(GainToKnob(0.0f), 60.0f / 72.0f);

  EXPECT_EQ(PanText(0.004f), "C");
  EXPECT_EQ(PanText(-0.004f), "C");
  EXPECT_EQ(PanText(-0.25f), "L25");
  EXPECT_EQ(PanText(1.0f), "R100");
  EXPECT_FLOAT_EQ(KnobToPan(PanToKnob(0.333f)), 0.33f);

  EXPECT_EQ(TuneText(12.0f), "+12.0 st");
  EXPECT_EQ(TuneText(-0.5f), "-0.5 st");
  EXPECT_FLOAT_EQ(KnobToTune(1.0f), 48.0f);
  EXPECT_FLOAT_EQ(KnobToTune(TuneToKnob(7.06f)), 7.1f);

  EXPECT_EQ(PercentText(0.5f), "50%");
  EXPECT_EQ(SecondsText(0.0), "0 ms");
  EXPECT_FLOAT_EQ(EnvKnobToPadSeconds(0.5f), 1.25f);
  EXPECT_EQ(SecondsText(static_cast<double>(EnvKnobToPadSeconds(0.5f))), "1.25 s");

  Pad pad;
  SetPadSustain(pad, 0.333f);
  EXPECT_FLOAT_EQ(pad.sustain, 0.33f);
  EditKnob(SetPadTune, 12.0f)(pad);
  EXPECT_FLOAT_EQ(pad.tune, 12.0f);
}

TEST(PadPanelText, TempoLineSaysWhatSyncDoes) {
  SoundInfo loop;
  loop.bpm = 120.0;
  SoundInfo unknown;
  const auto pad = [](SyncMode sync) {
    Pad p;
    p.asset_id = "abc";
    p.sync = sync;
    return p;
  };
  struct Case {
    Pad pad;
    const SoundInfo* info;
    int32_t slices;
    const char* line;
  } const cases[] = {
      {Pad{}, &loop, 0, ""},
      {pad(SyncMode::Slice), nullptr, 0, "The sound's tempo is not known: it plays at its own speed."},
      {pad(SyncMode::Slice), &unknown, 0, "The sound's tempo is not known: it plays at its own speed."},
      {pad(SyncMode::Off), &loop, 0, "120.0 BPM, plays at its own speed."},
      {pad(SyncMode::Pitch), &loop, 0, "120.0 BPM -> 90.0 BPM, 0.75x speed"},
      {pad(SyncMode::Slice), &loop, 16, "120.0 BPM -> 90.0 BPM, 1.33x length, 16 slices"},
      {pad(SyncMode::Slice), &loop, 0, "120.0 BPM -> 90.0 BPM, 1.33x length"},
      {pad(SyncMode::Stretch), &loop, 16, "120.0 BPM -> 90.0 BPM, 1.33x length"},
  };
  for (const Case& c : cases) EXPECT_EQ(TempoLine(c.pad, c.info, 90.0, c.slices), c.line);
}

TEST(PadPanelText, HeaderAndDetailLines) {
  Pad pad;
  pad.mode = PadMode::OneShot;
  EXPECT_EQ(PadHeaderText(0, pad), "PAD A01  \xC2\xB7  C2  \xC2\xB7  ONE SHOT");
  pad.note = 61;
  pad.mode = PadMode::Loop;
  EXPECT_EQ(PadHeaderText(63, pad), "PAD D16  \xC2\xB7  C#4  \xC2\xB7  LOOP");

  SoundInfo info;
  info.sample_type = "loop";
  info.bpm = 92.4;
  info.key = "A minor";
  AudioBuffer stereo;
  stereo.sample_rate = 44100.0;
  stereo.channels.assign(2, std::vector<float>(66150));
  AudioBuffer mono;
  mono.sample_rate = 48000.0;
  mono.channels.assign(1, std::vector<float>(4800));
  SoundInfo shot;
  shot.sample_type = "one_shot";
  SoundInfo other;
  other.sample_type = "midi";
  EXPECT_EQ(SoundDetailLine(&info, &stereo),
            "Loop  \xC2\xB7  92.4 BPM  \xC2\xB7  A minor  \xC2\xB7  1.5 s  \xC2\xB7  44100 Hz, stereo");
  EXPECT_EQ(SoundDetailLine(&shot, &mono), "One-shot  \xC2\xB7  0.1 s  \xC2\xB7  48000 Hz, mono");
  EXPECT_EQ(SoundDetailLine(&other, nullptr), "");
  EXPECT_EQ(SoundDetailLine(nullptr, nullptr), "");
  EXPECT_EQ(UnavailableText("sign_in"), "Sign in to play this sound.");
  EXPECT_EQ(UnavailableText("missing"), "The file is not there any more.");
  EXPECT_EQ(UnavailableText("withdrawn"), "This sound is not available any more.");
}

// What a tile and the waveform say of a sound that is not playing yet: a sound held for the terms is
// not "failed" while the prompt shows, and only a sound on its way is "loading".
TEST(PadPanelText, TileAndWaveformSayWhatHappenedToTheSound) {
  const std::string id = "ast_KICK0000000000000000000000";
  Pad pad;
  pad.asset_id = id;
  SoundInfo gone;
  gone.unavailable = "withdrawn";
  const auto view_with = [&](SoundState state, const std::string& message, bool terms_pending) {
    SessionView view;
    view.sounds[id] = {state, message, false};
    view.terms_pending = terms_pending;
    return view;
  };
  const std::string terms(kTermsMessage);
  SessionView failed_for_now;
  failed_for_now.sounds[id] = {SoundState::Failed, "Cannot reach Kelvara (refused)", false,
                               std::chrono::steady_clock::now()};
  SessionView signed_out;
  signed_out.sounds[id] = {SoundState::Failed, "Sign in to play", true};
  struct Case {
    const char* what;
    SessionView view;
    const SoundInfo* info;
    const char* tile;
    const char* waveform;
  } const cases[] = {
      {"on its way", view_with(SoundState::Loading, "Loading...", false), nullptr, "loading...",
       "Loading the sound..."},
      {"held for the terms", view_with(SoundState::Failed, terms, true), nullptr, "accept terms",
       "The sound waits for the Kelvara terms."},
      {"terms declined", view_with(SoundState::Failed, terms, false), nullptr, "failed",
       "The sound could not be loaded. Click its pad to try again."},
      {"failed for good", view_with(SoundState::Failed, "Not found", true), nullptr, "failed",
       "The sound could not be loaded. Click its pad to try again."},
      {"failed for now", failed_for_now, nullptr, "will retry", "The sound could not be loaded yet: will retry."},
      {"not available", SessionView{}, &gone, "unavailable", "The sound is not available."},
      {"needs a sign-in", signed_out, nullptr, "sign in", "Sign in to play this sound."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadStatusLine(pad, c.info, &c.view), c.tile) << c.what;
    EXPECT_STREQ(NoWaveformText(id, c.info, &c.view), c.waveform) << c.what;
  }
  EXPECT_STREQ(NoWaveformText("", nullptr, nullptr), "No sound");
}

TEST(PadPanelText, EnvelopeOutline) {
  const EnvelopeOutline flat = EnvelopePoints(0.1f, 0.0f, 0.4f, 0.2f);
  ASSERT_EQ(flat.points.size(), 28u);
  EXPECT_FLOAT_EQ(flat.span, 0.55f);
  // With no decay every decay point sits on the attack peak; the curve then falls straight to the
  // sustain level over the fixed quarter second.
  for (size_t i = 1; i <= 25; ++i) {
    EXPECT_FLOAT_EQ(flat.points[i].first, 0.1f) << i;
    EXPECT_FLOAT_EQ(flat.points[i].second, 1.0f) << i;
  }
  EXPECT_FLOAT_EQ(flat.points[26].first, 0.35f);
  EXPECT_FLOAT_EQ(flat.points[26].second, 0.4f);
  EXPECT_FLOAT_EQ(flat.points[27].first, 0.55f);
  EXPECT_FLOAT_EQ(flat.points[27].second, 0.0f);

  EXPECT_FLOAT_EQ(EnvelopePoints(0, 0, 1, 0).span, 0.25f);
  const EnvelopeOutline decaying = EnvelopePoints(0.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(decaying.points[25].second, std::exp(-4.0f), 1e-6);  // the end of the decay
  for (size_t i = 2; i < 26; ++i) EXPECT_LT(decaying.points[i].second, decaying.points[i - 1].second) << i;
}

TEST(PeakTableTest, ColumnsTileTheSoundOverEveryChannel) {
  AudioBuffer shortie;
  shortie.channels.emplace_back(300);
  for (size_t i = 0; i < 300; ++i) shortie.channels[0][i] = static_cast<float>(i + 1) / 1000.0f;
  const std::vector<float> table = PeakTable(shortie);
  ASSERT_EQ(table.size(), 1200u);
  // 300 samples: each column holds one sample, two neighbouring columns the same one; minima stay at 0.
  for (size_t j = 0; j < 600; ++j) {
    EXPECT_FLOAT_EQ(table[2 * j], 0.0f) << j;
    EXPECT_FLOAT_EQ(table[2 * j + 1], static_cast<float>(j / 2 + 1) / 1000.0f) << j;
  }

  AudioBuffer stereo;
  stereo.channels.assign(2, std::vector<float>(6000, 0.0f));
  stereo.channels[0][10] = 0.5f;     // column 1
  stereo.channels[1][10] = -0.75f;   // column 1, other channel
  stereo.channels[1][5999] = 0.25f;  // the last column
  const std::vector<float> peaks = PeakTable(stereo);
  EXPECT_FLOAT_EQ(peaks[2], -0.75f);
  EXPECT_FLOAT_EQ(peaks[3], 0.5f);
  EXPECT_FLOAT_EQ(peaks[1199], 0.25f);
  EXPECT_FLOAT_EQ(peaks[0], 0.0f);

  EXPECT_TRUE(PeakTable(AudioBuffer{}).empty());
  AudioBuffer silent;
  silent.channels.emplace_back();
  EXPECT_TRUE(PeakTable(silent).empty());
}

TEST(PeakTableTest, MarkerEditsKeepTheirGap) {
  struct Case {
    float start, end;
    int which;
    float position;
    float want_start, want_end;
  } const cases[] = {
      {0.0f, 1.0f, 0, 0.3f, 0.3f, 1.0f},   {0.0f, 0.5f, 0, 0.9f, 0.498f, 0.5f},
      {0.4f, 1.0f, 1, 0.1f, 0.4f, 0.402f}, {0.4f, 1.0f, 1, 0.7f, 0.4f, 0.7f},
  };
  for (const Case& c : cases) {
    Pad pad;
    pad.start = c.start;
    pad.end = c.end;
    EditMarkers(c.which, c.position)(pad);
    EXPECT_FLOAT_EQ(pad.start, c.want_start);
    EXPECT_FLOAT_EQ(pad.end, c.want_end);
  }
}

AudioBufferPtr Tone(size_t frames) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->sample_rate = 48000.0;
  buffer->channels.emplace_back(frames);
  for (size_t i = 0; i < frames; ++i) {
    buffer->channels[0][i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  }
  return buffer;
}

class WaveformTest : public HeadlessEditorTest {
 protected:
  // The strip at (100, 100), 408 x 96: its inner area runs from x = 104 over 400 pixels.
  void Strip(float mouse_x, bool down) {
    ImGui::GetIO().MousePos = ImVec2(mouse_x, 150);
    ImGui::GetIO().MouseDown[0] = down;
    Frame([&] { ui_->DrawWaveform(100, 100, 408, 96); });
  }

  static float At(float fraction) { return 104.0f + 400.0f * fraction; }

  // A pad A01 with a decoded sound.
  void DecodedPad() {
    port_.Edit().kit.pads[0].asset_id = "file:/s/tone.wav";
    port_.buffers["file:/s/tone.wav"] = Tone(48000);
  }

  size_t PadEdits() const { return port_.Sent<editor_command::EditPad>().size(); }
};

TEST_F(WaveformTest, DraggingMovesTheNearerMarkerAndReleasingAuditions) {
  DecodedPad();
  port_.Edit().kit.pads[0].start = 0.2f;
  port_.Edit().kit.pads[0].end = 0.6f;
  const Pad& pad = port_.state().kit.pads[0];

  // A click halfway between the markers takes the start marker there, and auditions on release.
  Strip(At(0.4f), false);
  Strip(At(0.4f), true);
  EXPECT_NEAR(pad.start, 0.4f, 1e-6);
  // Held still, the pad is edited no more.
  const size_t edits = PadEdits();
  for (int i = 0; i < 10; ++i) Strip(At(0.4f), true);
  EXPECT_EQ(PadEdits(), edits);
  EXPECT_TRUE(port_.Sent<editor_command::AuditionPad>().empty());
  Strip(At(0.4f), false);
  const std::vector<editor_command::AuditionPad> audition = port_.Sent<editor_command::AuditionPad>();
  ASSERT_EQ(audition.size(), 1u);
  EXPECT_EQ(audition.back().pad, 0);
  EXPECT_EQ(ui_->dragged_marker, -1);

  // Dragged past the end marker, the start stops just before it; the end marker dragged out to the
  // right of the strip ends at 1.
  for (const float x : {At(0.4f), At(0.5f), At(0.9f)}) Strip(x, true);
  Strip(At(0.9f), false);
  EXPECT_FLOAT_EQ(pad.start, 0.6f - 0.002f);
  EXPECT_FLOAT_EQ(pad.end, 0.6f);
  for (const float x : {At(0.61f), At(0.8f), At(1.5f) + 200.0f}) Strip(x, true);
  Strip(At(1.0f) + 200.0f, false);
  EXPECT_FLOAT_EQ(pad.end, 1.0f);
  // The start marker dragged out to the left ends at 0.
  for (const float x : {At(0.5f), At(0.2f), 20.0f}) Strip(x, true);
  Strip(20.0f, false);
  EXPECT_FLOAT_EQ(pad.start, 0.0f);
}

TEST_F(WaveformTest, UndecodedSoundTakesNoInputAndIsPickedUpOnceDecoded) {
  port_.Edit().kit.pads[0].asset_id = "file:/s/tone.wav";
  Strip(At(0.5f), false);
  Strip(At(0.5f), true);
  Strip(At(0.5f), false);
  EXPECT_EQ(PadEdits(), 0u);
  EXPECT_TRUE(port_.Sent<editor_command::AuditionPad>().empty());
  EXPECT_TRUE(ui_->waveform_cache.empty());

  port_.buffers["file:/s/tone.wav"] = Tone(48000);
  Strip(At(0.5f), false);
  EXPECT_EQ(ui_->waveform_cache.count("file:/s/tone.wav"), 1u);
}

TEST_F(WaveformTest, CacheStartsAgainPastItsBound) {
  for (int i = 0; i < 130; ++i) {
    const std::string id = "file:/s/" + std::to_string(i) + ".wav";
    port_.buffers[id] = Tone(100);
    ASSERT_EQ(ui_->WaveformPeaks(id).size(), 1200u);
    // Asked again, the same table comes back from the cache.
    ASSERT_EQ(&ui_->WaveformPeaks(id), &ui_->WaveformPeaks(id));
  }
  EXPECT_EQ(ui_->waveform_cache.size(), 1u);
  EXPECT_EQ(ui_->waveform_cache.count("file:/s/129.wav"), 1u);
  EXPECT_TRUE(ui_->WaveformPeaks("file:/s/not decoded.wav").empty());
}

TEST_F(WaveformTest, NarrowStripDrawsOneColumnAndTakesNoZeroSizedItem) {
  DecodedPad();
  // 8 pixels of margins: a strip of 8.5 pixels leaves half a pixel of waveform, at x = 104.
  ImVec2 item;
  Frame([&] {
    ui_->DrawWaveform(100, 100, 8.5f, 96);
    item = ImGui::GetItemRectSize();  // the strip's button, the last item it takes
  });
  EXPECT_GE(item.x, 1.0f);
  EXPECT_GE(item.y, 1.0f);
  // The vertices in the colour of a local file's waveform all lie in one pixel column.
  const ImU32 colour = Rgb(0xC7A6FF) & 0x00FFFFFFu;
  float left = 1e9f;
  float right = -1e9f;
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_NE(data, nullptr);
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& vertex : data->CmdLists[l]->VtxBuffer) {
      if ((vertex.col & 0x00FFFFFFu) != colour || (vertex.col >> IM_COL32_A_SHIFT) == 0) continue;
      left = std::min(left, vertex.pos.x);
      right = std::max(right, vertex.pos.x);
    }
  }
  ASSERT_LE(left, right) << "no column drawn";
  EXPECT_GE(left, 103.0f);
  EXPECT_LT(right, 107.0f);  // a second column would reach 107.5
}

}  // namespace
}  // namespace padloom::test
