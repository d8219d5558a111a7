// The editor's formatters, colour helpers, UTF-8 check, dropped address lists and geometry, as tables.

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/frame_layout.h"
#include "core/app_folder.h"
#include "editor/kit_texts.h"
#include "editor/uri_list.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

// WCAG 2 contrast of two opaque sRGB colours (0xRRGGBB).
double RelativeLuminance(uint32_t rgb) {
  // Masks the low byte, so callers shift the wanted channel down first; each channel is linearized
  // with the sRGB curve, straight below 0.03928 and a 2.4 power above, so 0xFF gives 1.0 and 0x00
  // gives 0.
  auto channel = [](uint32_t value) {
    const double c = static_cast<double>(value & 0xFFu) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  // The weights add up to 1, so white has luminance 1 and black 0; the shifts bring red and green
  // into the byte the lambda reads.
  return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

double Contrast(uint32_t a, uint32_t b) {
  const double la = RelativeLuminance(a);
  const double lb = RelativeLuminance(b);
  // Lighter over darker, so the argument order does not matter and the result runs from 1 to 21;
  // for white on black that is 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `over` at `alpha` on `under`, as the renderer blends it (the alpha rounded to 8 bits, as Rgb does).
uint32_t Blend(uint32_t over, float alpha, uint32_t under) {
  // The alpha goes through Rgb and is read back from its alpha byte, so the test blends with the
  // same 8-bit value the renderer gets; 0.5f becomes 128, i.e. 128/255 ≈ 0.502.
  const double a = static_cast<double>((Rgb(0, alpha) >> IM_COL32_A_SHIFT) & 0xFFu) / 255.0;
  uint32_t out = 0;
  for (const int shift : {16, 8, 0}) {
    const double o = static_cast<double>((over >> shift) & 0xFFu);
    const double u = static_cast<double>((under >> shift) & 0xFFu);
    // Per channel u + (o − u)·a, rounded to nearest; 0xFF over 0x00 at alpha 128/255 gives 128.
    out |= static_cast<uint32_t>(std::lround(u + (o - u) * a)) << shift;
  }
  return out;
}

TEST(EditorTheme, EveryTextStandsOutFromItsSurfaceByAtLeastFourAndAHalfToOne) {
  for (const TextOnSurface& pair : kTextPairs) {
    // A hovered tile first gets the white hover overlay, and the text is then blended onto that
    // lighter surface, so contrast is measured against what the text really sits on.
    const uint32_t surface = pair.hovered_tile ? Blend(0xFFFFFF, kTileHoverAlpha, pair.surface) : pair.surface;
    const uint32_t text = Blend(pair.text, pair.alpha, surface);
    EXPECT_GE(Contrast(text, surface), 4.5) << pair.what << std::hex << ": #" << text << " on #" << surface;
  }
  // The local file's tile colour in the table is the one the tile draws.
  EXPECT_EQ(LerpRgb(kTileServiceTop, 0x4A3E5C, 0.6f), kTileLocalTop);
  // The measure itself: black on white is 21:1, the old tile labels 2.2:1.
  EXPECT_NEAR(Contrast(0x000000, 0xFFFFFF), 21.0, 1e-9);
  EXPECT_LT(Contrast(0x6C727A, kTileEmptyTop), 2.3);
}

TEST(EditorFormatters, TextsOfDurationsSecondsPadsAndNumbers) {
  struct Case {
    std::string got;
    std::string want;
  } const cases[] = {
      {DurationText(0), ""},
      {DurationText(-5), ""},
      {DurationText(1500), "1.5 s"},
      {DurationText(9999), "10.0 s"},
      {DurationText(10000), "0:10"},
      {DurationText(754000), "12:34"},
      {SecondsText(0.25), "250 ms"},
      {SecondsText(0.9994), "999 ms"},
      {SecondsText(1.0), "1.00 s"},
      {SecondsText(12.345), "12.35 s"},
      {PadName(0), "A01"},
      {PadName(4), "A05"},
      {PadName(17), "B02"},
      {PadName(63), "D16"},
      {BpmText(90.5), "90.5 BPM"},
      {BpmText(120.0), "120 BPM"},
      {BpmText(119.96), "120 BPM"},
      {FormatNumber("%+.1f st", 3.25), "+3.2 st"},
      {FormatNumber("%.1f dB", -1.9382), "-1.9 dB"},
  };
  // Every got value is computed when the array is built, before any comparison runs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EditorFormatters, NumbersKeepTheirPointUnderADecimalCommaLocale) {
  // A null argument only queries; the returned text can be overwritten by the next setlocale call,
  // so it is copied before the switch.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // Skips rather than fails where the locale is not installed; otherwise the formatters must keep
  // '.' although this locale's decimal mark is ','.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  EXPECT_EQ(FormatNumber("%.2f", 1.5), "1.50");
  EXPECT_EQ(DurationText(2500), "2.5 s");
  EXPECT_EQ(SecondsText(2.0), "2.00 s");
  // EXPECT failures do not return early, so the original locale is always restored for later
  // tests.
  std::setlocale(LC_ALL, saved.c_str());
}

// The cases fit seconds = 10·knob³: 0.5³·10 = 1.25 and 0.1³·10 = 0.01; the inverse must return the
// knob to 1e-12.
TEST(EditorFormatters, EnvelopeKnobAndSecondsAreInverse) {
  struct Case {
    double knob;
    double seconds;
  } const cases[] = {{0.0, 0.0}, {0.5, 1.25}, {1.0, 10.0}, {0.1, 0.01}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EnvKnobToSeconds(c.knob), c.seconds) << c.knob;
    EXPECT_NEAR(SecondsToEnvKnob(c.seconds), c.knob, 1e-12) << c.knob;
  }
  EXPECT_DOUBLE_EQ(EnvKnobToSeconds(0.2), 0.08);  // whole milliseconds
  // Seconds outside the knob's range clamp to the ends, 0 and 1, rather than extrapolating.
  EXPECT_DOUBLE_EQ(SecondsToEnvKnob(-3.0), 0.0);
  EXPECT_DOUBLE_EQ(SecondsToEnvKnob(99.0), 1.0);
}

TEST(EditorColours, RgbAndLerp) {
  EXPECT_EQ(Rgb(0x7CC4FF), IM_COL32(0x7C, 0xC4, 0xFF, 255));
  EXPECT_EQ(Rgb(0x102030, 0.5f), IM_COL32(0x10, 0x20, 0x30, 128));  // 127.5 rounds up
  // Alpha is clamped to [0, 1] before it becomes a byte, and NaN gives 0, not an undefined
  // conversion.
  EXPECT_EQ(Rgb(0x102030, -1.0f), IM_COL32(0x10, 0x20, 0x30, 0));
  EXPECT_EQ(Rgb(0x102030, 7.0f), IM_COL32(0x10, 0x20, 0x30, 255));
  EXPECT_EQ(Rgb(0x102030, std::nanf("")), IM_COL32(0x10, 0x20, 0x30, 0));
  EXPECT_EQ(LerpRgb(0x000000, 0xFFFFFF, 0.5f), 0x808080u);  // 127.5 away from zero
  // Worked: red 0x3E + (0x4A − 0x3E)·0.6 = 69.2 → 0x45, green 73 − 11·0.6 = 66.4 → 0x42, blue 85 +
  // 7·0.6 = 89.2 → 0x59.
  EXPECT_EQ(LerpRgb(0x3E4955, 0x4A3E5C, 0.6f), 0x454259u);
  EXPECT_EQ(LerpRgb(0x123456, 0xABCDEF, 0.0f), 0x123456u);
  EXPECT_EQ(LerpRgb(0x123456, 0xABCDEF, 1.0f), 0xABCDEFu);
}

// Only well-formed, shortest-form scalar values pass; a sequence cut off at the end fails even
// after a valid prefix.
TEST(EditorText, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  } const cases[] = {
      {"", true},
      {"kick.wav", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA5\x81", true},
      {"caf\xE9.wav", false},          // Latin-1
      {"\xC3", false},                 // cut short
      {"\xC0\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\x80", false},                 // stray continuation
      {"a\xE2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

// Entries may end in CRLF or LF, and the last needs no break; '#' lines and blanks are skipped,
// the scheme matches in any case, the host must be empty or localhost, a fragment is dropped, and
// a bad or NUL escape drops only its own entry.
TEST(EditorDrops, LocalFilesOfAUriList) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  } const cases[] = {
      {"two files, CRLF", "file:///home/a/kick.wav\r\nfile:///home/a/snare.wav\r\n",
       {"/home/a/kick.wav", "/home/a/snare.wav"}},
      {"LF and no final break", "file:///a.wav\nfile:///b.wav", {"/a.wav", "/b.wav"}},
      {"percent-decoded", "file:///home/a/my%20kit/caf%C3%A9%23.wav\r\n", {"/home/a/my kit/caf\xC3\xA9#.wav"}},
      {"localhost and the short form", "file://localhost/x.wav\r\nfile:/y.wav\r\nFILE:///z.wav\r\n",
       {"/x.wav", "/y.wav", "/z.wav"}},
      {"comments, blanks, other schemes and hosts",
       "# from a file manager\r\n\r\nhttps://example.com/x.wav\r\nsmb://server/x.wav\r\nfile://server/x.wav\r\n"
       "file:///ok.wav\r\n",
       {"/ok.wav"}},
      {"broken escapes and NUL", "file:///a%2.wav\r\nfile:///a%zz.wav\r\nfile:///a%00b.wav\r\nfile:///c.wav",
       {"/c.wav"}},
      {"a fragment is no part of the name", "file:///a.wav#frag\r\n", {"/a.wav"}},
      {"relative or empty", "file://\r\nfile:relative.wav\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalPathsFromUriList(c.list), c.paths) << c.what;
}

// The browser takes 0.28 of the width, held between 300 and 440 times the scale: at 1920 and scale
// 2 the range is 600–880, so 537.6 rises to 600.
TEST(EditorGeometry, FrameLayoutClampsTheBrowser) {
  struct Case {
    float width;
    float scale;
    float browser_width;
  } const cases[] = {
      {1280, 1.0f, 358.4f},  // 0.28 W
      {1000, 1.0f, 300.0f},  // below 300 s
      {2000, 1.0f, 440.0f},  // above 440 s
      {1920, 1.5f, 537.6f},
      {1920, 2.0f, 600.0f},
  };
  for (const Case& c : cases) {
    const FrameLayout l = LayoutFrame(c.width, 760, c.scale);
    EXPECT_NEAR(l.browser_width, c.browser_width, 1e-3) << c.width << " " << c.scale;
    EXPECT_NEAR(l.browser_x + l.browser_width + l.pad, c.width, 1e-3);
    EXPECT_FLOAT_EQ(l.panel_x, l.grid_width + 2 * l.pad);
  }
  const FrameLayout l = LayoutFrame(1280, 760, 1.0f);
  // At 1280 × 760 and scale 1: the main area is 760 − 64 − 26 − 6 = 664 high and the grid
  // round(885.6 · 0.55) = 487 wide, the values the pad grid test below takes.
  EXPECT_FLOAT_EQ(l.top, 64.0f);
  EXPECT_FLOAT_EQ(l.main_height, 760 - 64 - 26 - 6);
  EXPECT_FLOAT_EQ(l.grid_width, std::round((1280 - 12 - 358.4f - 24) * 0.55f));
}

TEST(EditorGeometry, PadGridPositionsAndClickVelocity) {
  // Fed the frame above (left 12, top 64, 487 × 664): size = floor((487 − 24 − 30) / 4) = 108,
  // where 30 is three gaps of 10 between four tiles.
  const GridLayout g = LayoutPadGrid(12, 64, 487, 664, 1.0f);
  EXPECT_FLOAT_EQ(g.size, std::floor((487 - 24 - 30) / 4.0f));
  // Position 0 at the bottom left, 3 bottom right, 12 top left, 15 top right.
  EXPECT_FLOAT_EQ(PadTileX(g, 0), g.left);
  // Rows count up from the bottom, so position 0 sits three rows of size + 10 below the top.
  EXPECT_FLOAT_EQ(PadTileY(g, 0), g.top + 3 * (g.size + 10));
  EXPECT_FLOAT_EQ(PadTileX(g, 3), g.left + 3 * (g.size + 10));
  EXPECT_FLOAT_EQ(PadTileY(g, 12), g.top);
  EXPECT_FLOAT_EQ(PadTileX(g, 15), PadTileX(g, 3));
  EXPECT_FLOAT_EQ(PadTileY(g, 15), g.top);
  // A window far below the host's minimum still gets tiles.
  EXPECT_GE(LayoutPadGrid(0, 0, 10, 10, 1.0f).size, 1.0f);

  struct Case {
    float click_y;
    int velocity;
  } const cases[] = {{100, 127}, {200, 77}, {150, 102}, {50, 127}, {300, 77}};
  // For a tile whose top and height are both 100, velocity falls linearly from 127 at the top to
  // 77 at the bottom, 102 at the middle, and clicks outside clamp to those ends.
  for (const Case& c : cases) EXPECT_EQ(PadVelocity(c.click_y, 100, 100), c.velocity) << c.click_y;
}

TEST(EditorGeometry, MeterHoldDecayAndFill) {
  EXPECT_FLOAT_EQ(MeterFill(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(MeterFill(0.00001f), 0.0f);
  EXPECT_FLOAT_EQ(MeterFill(0.0f), 0.0f);
  // An amplitude of 10^(−24/20), i.e. −24 dBFS, fills half the bar; 0.00001, i.e. −100 dBFS, fills
  // none.
  EXPECT_NEAR(MeterFill(std::pow(10.0f, -24.0f / 20.0f)), 0.5f, 1e-5);
  // 20·log10(0.944) ≈ −0.501 and 20·log10(0.95) ≈ −0.446, on each side of the red threshold.
  EXPECT_LT(MeterDb(0.944f), -0.5f);  // -0.5 dBFS is where the bar turns red
  EXPECT_GT(MeterDb(0.95f), -0.5f);
  // A new larger peak is taken at once; a smaller one lets the hold decay with a 1/6 s time constant,
  // counted as at most 0.2 s however long the frame took.
  EXPECT_FLOAT_EQ(MeterHold(0.2f, 0.9f, 0.016f), 0.9f);
  // Decay is exp(−dt / (1/6)); dt = 1/6 s leaves e⁻¹ of the hold.
  EXPECT_NEAR(MeterHold(1.0f, 0.0f, 1.0f / 6.0f), std::exp(-1.0f), 1e-6);
  // 5 s counts as the 0.2 s cap: 0.2 · 6 = 1.2, so e^−1.2.
  EXPECT_NEAR(MeterHold(1.0f, 0.0f, 5.0f), std::exp(-1.2f), 1e-6);
  // A negative frame time or a NaN peak leaves the hold as it was.
  EXPECT_FLOAT_EQ(MeterHold(0.5f, 0.1f, -1.0f), 0.5f);
  EXPECT_FLOAT_EQ(MeterHold(0.5f, std::nanf(""), 0.0f), 0.5f);
}

// Order: a notice under 8 s old, unless a non-empty kit status is newer (equal ages favour the
// notice); then the kit status; then the plug-in status; then the account error unless signing in;
// else the hint. The first two are light, the rest kDimGrey.
TEST(EditorFooter, TheLineShowsTheFirstThatApplies) {
  const std::string hint =
      "Play the pads with the mouse, the keys Z-V, A-F, Q-R, 1-4, or MIDI notes. Drag sounds and files onto pads.";
  struct Case {
    const char* what;
    std::string notice;
    double age;
    std::string kit_status;
    double kit_status_age;
    std::string plugin_status, account_error;
    bool signing_in;
    std::string want;
    uint32_t rgb;
  } const cases[] = {
      {"a fresh notice first", "Link copied", 7.9, "Saved.", 9.0, "2 sounds unavailable", "offline", false,
       "Link copied", 0xE4E7EA},
      {"a notice given with the kit status", "Link copied", 0.0, "Saved.", 0.0, "", "", false, "Link copied",
       0xE4E7EA},
      {"a kit status given after the notice", "Link copied", 2.0, "Saving...", 1.0, "", "", false, "Saving...",
       0xE4E7EA},
      {"after 8 s the kit status", "Link copied", 8.0, "Saved.", 9.0, "2 sounds unavailable", "", false, "Saved.",
       0xE4E7EA},
      {"then the plug-in's notice", "", 0.0, "", 0.0, "2 sounds unavailable", "offline", false,
       "2 sounds unavailable", kDimGrey},
      {"an empty kit status given after a notice leaves it", "Link copied", 2.0, "", 1.0, "", "", false,
       "Link copied", 0xE4E7EA},
      {"then the account error", "", 0.0, "", 0.0, "", "offline", false, "offline", kDimGrey},
      {"not while signing in", "", 0.0, "", 0.0, "", "offline", true, hint, kDimGrey},
      {"else the hint", "", 0.0, "", 0.0, "", "", false, hint, kDimGrey},
  };
  for (const Case& c : cases) {
    const FooterLine line = ChooseFooterLine(c.notice, c.age, c.kit_status, c.kit_status_age, c.plugin_status,
                                             c.account_error, c.signing_in);
    EXPECT_EQ(line.text, c.want) << c.what;
    EXPECT_EQ(line.rgb, c.rgb) << c.what;
    // The hint flag is set exactly when the hint text is the line chosen.
    EXPECT_EQ(line.hint, c.want == hint) << c.what;
  }
}

TEST(EditorHeader, TitlesCutOnCharactersTagsFitAndShareTexts) {
  // CutUtf8 cuts at a byte limit but never inside a character: the two-byte character fills bytes
  // 126–127, past a 127-byte limit, so it goes whole; a 4-byte limit keeps one 3-byte character.
  const std::string title = std::string(126, 'a') + "\xC3\xA9" + "b";  // the 2-byte character spans 127
  EXPECT_EQ(CutUtf8(title, 127), std::string(126, 'a'));
  EXPECT_EQ(CutUtf8("short", 127), "short");
  EXPECT_EQ(CutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");

  const auto texts = [](const std::vector<HeaderTag>& tags) {
    std::vector<std::string> out;
    for (const HeaderTag& t : tags) out.push_back(t.text);
    return out;
  };
  // Tags depend on the meta and the two flags: an author gives "BY" plus the name, and the third
  // argument adds "UNSAVED".
  EXPECT_EQ(texts(HeaderTags({"k1", "T", "public", false, "ana"}, false, true)),
            (std::vector<std::string>{"BY ana", "KELVARA", "UNSAVED"}));
  EXPECT_EQ(texts(HeaderTags({"", "T", "private", true, ""}, true, false)), std::vector<std::string>{"FILE"});
  // In FitTags below, tags start at 100 with a gap of 5 and must end by 300: 40 ends at 140; 200
  // would end at 345 and gets −1; 50 then goes at 145.
  EXPECT_EQ(texts(HeaderTags({}, false, false)), std::vector<std::string>{});
  // A long tag that does not fit is left out; a shorter one after it still shows.
  EXPECT_EQ(FitTags({40, 200, 50}, 100, 300, 5), (std::vector<float>{100, -1, 145}));

  struct Share {
    KitMeta meta;
    bool signed_in;
    std::optional<std::string> refusal;
  } const shares[] = {
      {{"k1", "", "private", true, ""}, true,
       "This kit is private: make it unlisted or public and save it to share it."},
      {{"k1", "", "private", false, "bo"}, true, std::nullopt},
      {{"k1", "", "unlisted", true, ""}, false, std::nullopt},
      {{"", "", "public", true, ""}, true, "Save the kit on Kelvara first, as unlisted or public."},
      {{"", "", "public", true, ""}, false, "Sign in and save the kit on Kelvara, as unlisted or public, to share it."},
  };
  // An empty optional means sharing is allowed; a refusal text explains what is missing and
  // depends on whether the user is signed in.
  for (const Share& c : shares) EXPECT_EQ(ShareRefusal(c.meta, c.signed_in), c.refusal) << c.meta.id;

  // The first argument picks the label; only with 3 does the name show, and "Signed in" replaces
  // it when the name is empty or the last argument is true.
  EXPECT_EQ(AccountLabel(0, "Ana", false), "Checking...");
  EXPECT_EQ(AccountLabel(1, "Ana", false), "Sign in");
  EXPECT_EQ(AccountLabel(2, "Ana", false), "Cancel sign-in");
  EXPECT_EQ(AccountLabel(3, "Ana", false), "Ana");
  EXPECT_EQ(AccountLabel(3, "", false), "Signed in");
  EXPECT_EQ(AccountLabel(3, "Ana", true), "Signed in");
}

TEST(EditorHeader, TempoDragsAndTaps) {
  // Coarse drags move 0.25 BPM per pixel and round to a whole BPM (−3 px: 119.25 → 119); fine
  // drags move 0.02 per pixel (40 px → +0.8).
  EXPECT_DOUBLE_EQ(DraggedTempo(120.0, 40.0f, false), 130.0);
  EXPECT_NEAR(DraggedTempo(120.0, 40.0f, true), 120.8, 1e-9);
  EXPECT_DOUBLE_EQ(DraggedTempo(120.0, -3.0f, false), 119.0);

  std::vector<double> taps;
  // TapTempo keeps its series in the caller's vector; one tap gives no tempo, and taps 0.5 s apart
  // give 60 / 0.5 = 120.
  EXPECT_EQ(TapTempo(taps, 10.0), std::nullopt);
  EXPECT_EQ(TapTempo(taps, 10.5), 120.0);
  EXPECT_EQ(TapTempo(taps, 11.0), 120.0);
  EXPECT_EQ(TapTempo(taps, 11.5), 120.0);
  // More than 2 s later: a new series, which says nothing by itself.
  EXPECT_EQ(TapTempo(taps, 14.0), std::nullopt);
  EXPECT_EQ(taps.size(), 1u);
  // Six taps keep the last five.
  for (double t : {14.4, 14.8, 15.2, 15.6}) TapTempo(taps, t);
  // The last five taps, 14.4 to 16.1, span four intervals of 0.425 s, i.e. 141.18 BPM, rounded to
  // one decimal.
  EXPECT_EQ(TapTempo(taps, 16.1), std::round(600.0 / ((16.1 - 14.4) / 4.0)) / 10.0);
  EXPECT_EQ(taps.size(), 5u);
}

TEST(EditorKits, DeleteOfferQuestionAndUploadTexts) {
  namespace fs = std::filesystem;
  // One kit file is made inside the Kits folder and one outside it, so the cases can tell the two
  // places apart; PADLOOM_TEST_ROOT must be set.
  fs::create_directories(KitsFolder());
  const std::string inside = KitsFolder() + "/Mine.json";
  const std::string outside = std::string(std::getenv("PADLOOM_TEST_ROOT")) + "/Elsewhere.json";
  for (const std::string& path : {inside, outside}) std::ofstream(path) << "{}";
  struct Case {
    const char* what;
    KitMeta meta;
    std::string file;
    bool offered;
  } const cases[] = {
      {"own account kit", {"k1", "T", "private", true, ""}, "", true},
      {"another user's kit", {"k1", "T", "public", false, "bo"}, "", false},
      {"another user's kit saved as a file", {"k1", "T", "public", false, "bo"}, inside, true},
      {"a kit file in the Kits folder", {}, inside, true},
      {"a kit file opened from elsewhere", {}, outside, false},
      {"a kit file that is gone", {}, KitsFolder() + "/Gone.json", false},
      {"a new kit", {}, "", false},
  };
  // Offered for the user's own account kits and for existing files inside the Kits folder; a
  // missing file or a file elsewhere is not.
  for (const Case& c : cases) EXPECT_EQ(CanDeleteKit(c.meta, c.file), c.offered) << c.what;

  // With no title, "Untitled kit" is used; only the user's own account kit is deleted from the
  // service, others mean the local file.
  EXPECT_EQ(DeleteQuestion({}), "Delete \"Untitled kit\" (the file on this computer)?");
  EXPECT_EQ(DeleteQuestion({"k1", "Drums", "private", true, ""}), "Delete \"Drums\" from Kelvara?");
  EXPECT_EQ(DeleteQuestion({"k1", "Drums", "public", false, "bo"}), "Delete \"Drums\" (the file on this computer)?");
  // Singular and plural wording differ, and only the prefix is compared.
  EXPECT_EQ(UploadQuestion(1).substr(0, 36), "1 pad plays files from this computer");
  EXPECT_EQ(UploadQuestion(3).substr(0, 37), "3 pads play files from this computer.");
}

}  // namespace
}  // namespace padloom
