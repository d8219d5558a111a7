/*
 * Tests of the kit JSON writer and reader and of the sound-info JSON pair, all through in-memory
 * values: a kit is built with DefaultKit or FullKit, written with KitToJson, turned to text by
 * DumpJson, parsed back with Parse and read with KitFromJson, then compared. The reader cases pin
 * down clamping, truncation, defaults for wrong types and the skipping of members that are not
 * objects. The writer cases pin down per-field decimal steps, the shortest spelling of each step,
 * clamping on the way out and the cloud form of asset ids. The last tests bound the unknown
 * members a kit keeps and check that numbers ignore the C locale.
 */
#include "core/kit_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace padloom {
namespace {

using nlohmann::json;

// "ast_" and 26 characters; the reader drops both "ast_abc" and this id with its last letter
// lowercase, so only ids of this exact shape count as service ids.
const std::string kCloudId = "ast_0123456789ABCDEFGHIJKLMNOP";

// With no callback and exceptions off, bad text yields a discarded value instead of throwing,
// which the reader test checks for each case.
json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

// The decimal n × 10^-decimals as the writer should spell it: no trailing zeros, at least one decimal.
std::string Decimal(long n, int decimals) {
  // The sign is dropped here and put back in front at the end, so n = 0 never gets a minus.
  std::string digits = std::to_string(std::labs(n));
  // Left zeros make room for the point: Decimal(-5, 2) pads "5" to "005", giving "0.05" and then
  // "-0.05".
  if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
  std::string text = digits.substr(0, digits.size() - static_cast<size_t>(decimals)) + "." +
                     digits.substr(digits.size() - static_cast<size_t>(decimals));
  while (text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  // Only reached with zero decimals, where the text ends in a bare point; with decimals the loop
  // above stops at "12.0" for Decimal(1200, 2) and at "0.0" for Decimal(0, 5).
  if (text.back() == '.') text += '0';
  return (n < 0 ? "-" : "") + text;
}

// A kit that sets every pad setting away from its default, cycles all modes and sync names and all
// three id forms, and carries top-level members of its own.
Kit FullKit() {
  Kit kit = DefaultKit();
  kit.volume = 0.635f;
  kit.bpm = 128.5;
  kit.extras = {{"author", "someone"}, {"seq", {{"length", 32}, {"swing", 61}, {"steps", {{"3", {1, 0, 1}}}}}},
                {"tags", {"a", 2, nullptr, 1.5}}};
  for (int i = 0; i < kPadCount; ++i) {
    Pad& pad = kit.pads[static_cast<size_t>(i)];
    // Cycles a service id, a file id with a space in its name and an empty id, which the writer
    // turns into null.
    pad.asset_id = i % 3 == 0 ? kCloudId : i % 3 == 1 ? "file:/home/me/Sounds/kick " + std::to_string(i) + ".wav" : "";
    pad.note = 127 - i;
    // Each pad gets a value off the writer's steps, so writing must round; pad 63 has gain -59.99
    // + 63 × 1.07 = 7.42.
    pad.gain_db = static_cast<float>(-59.99 + i * 1.07);
    pad.pan = static_cast<float>(-0.999 + i * 0.031);
    pad.tune = static_cast<float>(-47.99 + i * 1.49);
    pad.attack = static_cast<float>(0.0001 * (i + 1));
    pad.decay = static_cast<float>(9.9999 - i * 0.1371);
    pad.sustain = static_cast<float>(0.001 * (i + 3));
    pad.release = static_cast<float>(0.0123 * (i + 1));
    // i % 4 and (i / 4) % 4 together run through all sixteen mode and sync pairs in every sixteen
    // pads.
    pad.mode = static_cast<PadMode>(i % 4);
    // Choke runs 0 to 16, so 16, the top the reader clamps to, is met.
    pad.choke = i % 17;
    pad.velocity = static_cast<float>(0.999 - i * 0.011);
    pad.start = static_cast<float>(0.00001 * (i + 1));
    pad.end = static_cast<float>(0.99999 - i * 0.00123);
    pad.sync = static_cast<SyncMode>((i / 4) % 4);
  }
  return kit;
}

// Values that sit exactly on the writer's steps survive writing and reading unchanged.
Kit OnSteps(Kit kit) { return KitFromJson(KitToJson(kit, false)); }

TEST(KitJson, FullKitRoundTripsExactlyAndWritesTheSameTextAgain) {
  const Kit original = FullKit();
  // One trip moves each value onto its step; the comparisons below then test a kit that should no
  // longer change.
  const Kit kit = OnSteps(original);
  const struct {
    float Pad::*field;
    double step;
  } steps[] = {{&Pad::gain_db, 0.01}, {&Pad::pan, 0.001},      {&Pad::tune, 0.01},  {&Pad::attack, 0.0001},
               {&Pad::decay, 0.0001}, {&Pad::sustain, 0.001}, {&Pad::release, 0.0001}, {&Pad::velocity, 0.001},
               {&Pad::start, 0.00001}, {&Pad::end, 0.00001}};
  for (size_t i = 0; i < kPadCount; ++i) {
    const Pad& a = original.pads[i];
    const Pad& b = kit.pads[i];
    EXPECT_TRUE(a.asset_id == b.asset_id && a.note == b.note && a.mode == b.mode && a.choke == b.choke &&
                a.sync == b.sync)
        << i;
    // Rounding to the nearest step moves a value by at most half a step; 0.51 allows a little
    // float error on top.
    for (const auto& s : steps) EXPECT_NEAR(b.*s.field, a.*s.field, s.step * 0.51) << i;
  }
  EXPECT_EQ(kit.volume, original.volume);
  EXPECT_EQ(kit.bpm, original.bpm);
  const json written = KitToJson(kit, false);
  // Indented text is parsed back, so the text form is read and not only the in-memory json value.
  const Kit read = KitFromJson(Parse(DumpJson(written, 1)));
  EXPECT_EQ(read, kit);
  // Writing what was read gives byte for byte the same text: the written form is a fixed point.
  EXPECT_EQ(DumpJson(KitToJson(read, false), 1), DumpJson(written, 1));

  // A fresh FullKit is compared so that the unknown top-level members, nested ones included,
  // survive unchanged.
  EXPECT_EQ(read.extras, FullKit().extras);
  const json& pads = written["banks"][0]["pads"];
  std::set<std::string> modes, syncs;
  for (int i = 0; i < kPadCount; ++i) {
    // Pad i lives in bank i / 16 at slot i % 16; pad 18 is bank 1, slot 2.
    const json& pad = written["banks"][static_cast<size_t>(i / 16)]["pads"][static_cast<size_t>(i % 16)];
    modes.insert(pad["mode"].get<std::string>());
    syncs.insert(pad["sync"].get<std::string>());
  }
  EXPECT_EQ(modes, (std::set<std::string>{"oneshot", "mono", "gate", "loop"}));
  EXPECT_EQ(syncs, (std::set<std::string>{"off", "pitch", "slice", "stretch"}));
  EXPECT_EQ(pads[0]["asset_id"], kCloudId);
  EXPECT_EQ(pads[1]["asset_id"], "file:/home/me/Sounds/kick 1.wav");
  // An empty asset id is written as null, not as an empty string.
  EXPECT_TRUE(pads[2]["asset_id"].is_null());
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["banks"].size(), 4u);
  // Four banks of sixteen pads hold all the pads the loops above index.
  for (const json& bank : written["banks"]) EXPECT_EQ(bank["pads"].size(), 16u);
}

TEST(KitJson, CloudFormWritesNullForEveryIdThatIsNoServiceSoundId) {
  Kit kit = DefaultKit();
  kit.pads[0].asset_id = kCloudId;
  kit.pads[1].asset_id = "file:/tmp/a.wav";
  kit.pads[2].asset_id = "ast_abc";
  // The second argument chooses the cloud form, which keeps only service ids; a file path, a short
  // "ast_" id and an empty id all become null there.
  const json plain = KitToJson(kit, false)["banks"][0]["pads"];
  const json cloud = KitToJson(kit, true)["banks"][0]["pads"];
  EXPECT_EQ(plain[0]["asset_id"], kCloudId);
  EXPECT_EQ(plain[1]["asset_id"], "file:/tmp/a.wav");
  EXPECT_EQ(plain[2]["asset_id"], "ast_abc");
  EXPECT_TRUE(plain[3]["asset_id"].is_null());
  EXPECT_EQ(cloud[0]["asset_id"], kCloudId);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(cloud[i]["asset_id"].is_null()) << i;
}

TEST(KitJson, ReaderTakesEachPadMemberOrItsDefault) {
  const struct {
    const char* pad;
    std::function<void(Pad&)> expect;
  } cases[] = {
      {R"({})", [](Pad&) {}},
      {R"({"note": 60.9})", [](Pad& p) { p.note = 60; }},
      {R"({"note": 500})", [](Pad& p) { p.note = 127; }},
      {R"({"note": -3})", [](Pad& p) { p.note = 0; }},
      {R"({"note": 18446744073709551615})", [](Pad& p) { p.note = 127; }},
      {R"({"note": "60"})", [](Pad&) {}},
      {R"({"choke": -2})", [](Pad& p) { p.choke = 0; }},
      {R"({"choke": 16.9})", [](Pad& p) { p.choke = 16; }},
      {R"({"choke": 1e300})", [](Pad& p) { p.choke = 16; }},
      {R"({"gain_db": 100})", [](Pad& p) { p.gain_db = 12.0f; }},
      {R"({"gain_db": -1e300})", [](Pad& p) { p.gain_db = -60.0f; }},
      {R"({"gain_db": "loud"})", [](Pad&) {}},
      {R"({"pan": 2, "tune": -99})", [](Pad& p) { p.pan = 1.0f; p.tune = -48.0f; }},
      {R"({"attack": 11, "decay": null, "release": true})", [](Pad& p) { p.attack = 10.0f; }},
      {R"({"sustain": 0.25, "velocity": -1})", [](Pad& p) { p.sustain = 0.25f; p.velocity = 0.0f; }},
      {R"({"start": 1.5, "end": -0.5})", [](Pad& p) { p.start = 1.0f; p.end = 0.0f; }},
      {R"({"asset_id": "ast_abc"})", [](Pad&) {}},
      {R"({"asset_id": "ast_0123456789ABCDEFGHIJKLMNOp"})", [](Pad&) {}},
      {R"({"asset_id": "ast_0123456789ABCDEFGHIJKLMNOP"})", [](Pad& p) { p.asset_id = kCloudId; }},
      {R"({"asset_id": "file:/x y.wav"})", [](Pad& p) { p.asset_id = "file:/x y.wav"; }},
      // Not an absolute path here: it would name a file of the host's working folder.
      {R"({"asset_id": "file:C:/x y.wav"})", [](Pad&) {}},
      {R"({"asset_id": "https://x/a.wav"})", [](Pad&) {}},
      {R"({"asset_id": 42})", [](Pad&) {}},
      {R"({"mode": "mono", "sync": "pitch"})", [](Pad& p) { p.mode = PadMode::Mono; p.sync = SyncMode::Pitch; }},
      {R"({"mode": "gate", "sync": "slice"})", [](Pad& p) { p.mode = PadMode::Gate; p.sync = SyncMode::Slice; }},
      {R"({"mode": "loop", "sync": "stretch"})", [](Pad& p) { p.mode = PadMode::Loop; p.sync = SyncMode::Stretch; }},
      {R"({"mode": "LOOP", "sync": "Pitch"})", [](Pad&) {}},
      {R"({"mode": 3, "sync": 1})", [](Pad&) {}},
      {R"({"mode": "oneshot", "sync": "off", "other": 1})", [](Pad&) {}},
  };
  for (const auto& c : cases) {
    // Bank 1, pad 2: its default note is 54.
    const json kit_json = Parse(std::string(R"({"banks": [{}, {"pads": [{}, {}, )") + c.pad + "]}]}");
    // A case that failed to parse would read as a discarded value and only test defaults.
    ASSERT_FALSE(kit_json.is_discarded()) << c.pad;
    // The expected pad starts from the default of that bank and slot, so a case whose lambda
    // changes nothing checks that the member was ignored.
    Pad expected = DefaultPad(1, 2);
    c.expect(expected);
    // The pad object sits in the second bank at the third slot, which is kit pad 16 + 2 = 18.
    EXPECT_EQ(KitFromJson(kit_json).pads[18], expected) << c.pad;
  }
}

TEST(KitJson, ReaderTakesTopLevelMembersOrTheirDefaults) {
  const json default_seq = DefaultKit().extras["seq"];
  const struct {
    const char* text;
    float volume;
    double bpm;
    json extras;
  } cases[] = {
      {R"([1, 2])", 0.8f, 120.0, {{"seq", default_seq}}},
      {R"("kit")", 0.8f, 120.0, {{"seq", default_seq}}},
      {R"({"bpm": 500, "volume": "loud"})", 0.8f, 300.0, {{"seq", default_seq}}},
      {R"({"bpm": 5, "volume": -1})", 0.0f, 20.0, {{"seq", default_seq}}},
      {R"({"bpm": 120.1, "volume": 0.5})", 0.5f, 120.1, {{"seq", default_seq}}},  // no float on the way
      {R"({"author": "x", "version": 7, "banks": 3})", 0.8f, 120.0, {{"author", "x"}, {"seq", default_seq}}},
      {R"({"seq": {"length": 8, "x": [true]}})", 0.8f, 120.0, {{"seq", {{"length", 8}, {"x", {true}}}}}},
      {R"({"seq": null})", 0.8f, 120.0, {{"seq", nullptr}}},
  };
  for (const auto& c : cases) {
    const Kit kit = KitFromJson(Parse(c.text));
    EXPECT_EQ(kit.volume, c.volume) << c.text;
    EXPECT_EQ(kit.bpm, c.bpm) << c.text;
    EXPECT_EQ(kit.extras, c.extras) << c.text;
    // No top-level case may touch the pads.
    EXPECT_EQ(kit.pads, DefaultKit().pads) << c.text;
  }
}

TEST(KitJson, ReaderSkipsElementsThatAreNotObjectsAndIgnoresExtraBanksAndPads) {
  json pads = json::array();
  for (int i = 0; i < 17; ++i) pads.push_back({{"note", 100 + i}});
  // The first bank is a string and the second has pads that are no array, so both are skipped and
  // pads 0 to 31 stay at their defaults.
  json banks = json::array({"bank", {{"pads", "none"}}});
  // Three banks of seventeen pads: the fifth bank and each seventeenth pad lie past the kit and
  // are ignored.
  for (int b = 2; b < 5; ++b) banks.push_back({{"pads", pads}});
  // A number in place of a pad object leaves kit pad 33 at its default.
  banks[2]["pads"][1] = 7;
  const Kit kit = KitFromJson({{"banks", banks}});
  for (int i = 0; i < 32; ++i) EXPECT_EQ(kit.pads[static_cast<size_t>(i)], DefaultKit().pads[static_cast<size_t>(i)]);
  EXPECT_EQ(kit.pads[32].note, 100);
  EXPECT_EQ(kit.pads[33].note, DefaultPad(2, 1).note);
  // Pad 63 is bank 3, slot 15, whose note is 100 + 15.
  EXPECT_EQ(kit.pads[63].note, 115);
}

TEST(KitJson, WriterRoundsToShortDecimals) {
  Kit kit = DefaultKit();
  kit.volume = 0.8f;
  kit.bpm = 120.1;
  Pad& pad = kit.pads[0];
  pad.tune = 3.14159f;
  pad.start = 0.123456f;
  pad.attack = 0.00016f;
  pad.end = 0.01207f;
  pad.gain_db = -0.004f;
  pad.release = 0.00004f;
  // -0.0625 and 0.125 lie exactly halfway between steps and round away from zero, to -0.063 and
  // 0.13.
  pad.pan = -0.0625f;
  kit.pads[1].tune = 0.125f;
  const json j = KitToJson(kit, false);
  const json& p = j["banks"][0]["pads"][0];
  const struct {
    const json& value;
    double number;
    const char* text;
  } cases[] = {
      {j["volume"], 0.8, "0.8"},      {j["bpm"], 120.1, "120.1"},          {p["tune"], 3.14, "3.14"},
      {p["start"], 0.12346, "0.12346"}, {p["attack"], 0.0002, "0.0002"},   {p["end"], 0.01207, "0.01207"},
      {p["gain_db"], 0.0, "0.0"},     {p["pan"], -0.063, "-0.063"},
      {j["banks"][0]["pads"][1]["tune"], 0.13, "0.13"},     {p["release"], 0.0, "0.0"},    {p["sustain"], 1.0, "1.0"},
  };
  for (const auto& c : cases) {
    // 0.0 and 1.0 must stay floats in the json, not turn into integers.
    EXPECT_TRUE(c.value.is_number_float()) << c.text;
    // The stored number is the double nearest the decimal, not the float widened, so exact
    // equality holds.
    EXPECT_EQ(c.value.get<double>(), c.number) << c.text;
    EXPECT_EQ(DumpJson(c.value, -1), c.text);
  }
}

TEST(KitJson, WriterSpellsEveryStepShortly) {
  // Every step of the finest ranges as text, and a spread of them through the writer and a reread.
  const struct {
    long first, last, stride;
    int decimals;
    float Pad::*field;
    const char* key;
  } ranges[] = {{0, 100000, 79, 5, &Pad::start, "start"}, {-6000, 1200, 5, 2, &Pad::gain_db, "gain_db"}};
  for (const auto& r : ranges) {
    const double scale = std::pow(10.0, r.decimals);
    // Every step as a bare double must print as the short decimal; n = 1207 with five decimals
    // prints "0.01207".
    for (long n = r.first; n <= r.last; ++n) ASSERT_EQ(DumpJson(json(n / scale), -1), Decimal(n, r.decimals));
    // Each kit covers 64 pads of stride steps each, 64 × 79 = 5056 steps of start; the min keeps
    // the last kit at the range's top.
    for (long base = r.first; base <= r.last; base += r.stride * kPadCount) {
      Kit kit = DefaultKit();
      for (size_t i = 0; i < kPadCount; ++i) {
        kit.pads[i].*r.field = static_cast<float>(std::min(base + r.stride * static_cast<long>(i), r.last) / scale);
      }
      const json written = KitToJson(kit, false);
      for (size_t i = 0; i < kPadCount; ++i) {
        const long n = std::min(base + r.stride * static_cast<long>(i), r.last);
        ASSERT_EQ(DumpJson(written["banks"][i / 16]["pads"][i % 16][r.key], -1), Decimal(n, r.decimals));
      }
      ASSERT_EQ(KitToJson(KitFromJson(written), false), written) << base;
    }
  }
  // Bpm is checked in tenths across its whole 20..300 range.
  for (long n = 200; n <= 3000; ++n) ASSERT_EQ(DumpJson(json(n / 10.0), -1), Decimal(n, 1));
  for (long n = 200; n <= 3000; n += 111) {
    Kit kit = DefaultKit();
    kit.bpm = n / 10.0;
    const json written = KitToJson(kit, false);
    ASSERT_EQ(DumpJson(written["bpm"], -1), Decimal(n, 1));
    ASSERT_EQ(KitToJson(KitFromJson(written), false)["bpm"], written["bpm"]);
  }
}

TEST(KitJson, WriterClampsOutOfRangeValues) {
  Kit kit = DefaultKit();
  kit.volume = 1.7f;
  kit.bpm = 1000.0;
  Pad& pad = kit.pads[0];
  pad.note = 300;
  pad.choke = -4;
  pad.gain_db = 99.0f;
  // NaN pan is written as the lower bound, -1.0.
  pad.pan = std::numeric_limits<float>::quiet_NaN();
  // Enum values out of range are written as the first name, "oneshot" and "off".
  pad.mode = static_cast<PadMode>(9);
  pad.sync = static_cast<SyncMode>(9);
  const json j = KitToJson(kit, false);
  const json& p = j["banks"][0]["pads"][0];
  EXPECT_EQ(DumpJson(j["volume"], -1), "1.0");
  EXPECT_EQ(DumpJson(j["bpm"], -1), "300.0");
  EXPECT_EQ(p["note"], 127);
  EXPECT_EQ(p["choke"], 0);
  EXPECT_EQ(DumpJson(p["gain_db"], -1), "12.0");
  EXPECT_EQ(DumpJson(p["pan"], -1), "-1.0");
  EXPECT_EQ(p["mode"], "oneshot");
  EXPECT_EQ(p["sync"], "off");
}

TEST(KitJson, UnknownMembersAreKeptWithinDepthAndSizeBounds) {
  json deep_enough = json::array();
  // The starting empty array is one level, so the loop ends at exactly kMaxKeptKitExtrasDepth
  // levels; too_deep adds one more.
  for (int i = 1; i < kMaxKeptKitExtrasDepth; ++i) deep_enough = json::array({deep_enough});
  const json too_deep = json::array({deep_enough});
  const std::string half(kMaxKeptKitExtrasBytes / 2, 'x');
  const json input = {{"a_half", half}, {"b_half", half}, {"c_small", 1}, {"d_deep", deep_enough},
                      {"e_too_deep", too_deep}, {"seq", {{"steps", half}}}};
  const Kit kit = KitFromJson(input);
  EXPECT_TRUE(kit.extras.contains("a_half"));
  // Both halves together would pass the size bound, so the second in key order is dropped, while
  // the small member after it is still kept.
  EXPECT_FALSE(kit.extras.contains("b_half"));
  EXPECT_EQ(kit.extras["c_small"], 1);
  EXPECT_EQ(kit.extras["d_deep"], deep_enough);
  EXPECT_FALSE(kit.extras.contains("e_too_deep"));
  // A seq holding a string this long is replaced by the default seq.
  EXPECT_EQ(kit.extras["seq"], DefaultKit().extras["seq"]);
  EXPECT_LE(DumpJson(kit.extras, -1).size(), kMaxKeptKitExtrasBytes);
}

TEST(KitJson, HugelyNestedInputReadsWithoutHarm) {
  // 200000 levels of nesting; the test passes only if parsing, reading and dropping the value all
  // end normally.
  const std::string text = R"({"nest": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const Kit kit = KitFromJson(Parse(text));
  EXPECT_FALSE(kit.extras.contains("nest"));
}

TEST(SoundInfoJson, DefaultIsJustAnEmptyTitle) {
  EXPECT_EQ(DumpJson(SoundInfoToJson(SoundInfo{}), -1), R"({"title":""})");
  EXPECT_EQ(SoundInfoFromJson(json::array()), SoundInfo{});
  EXPECT_EQ(SoundInfoFromJson(Parse(R"({"title": 5, "bpm": "fast", "duration_ms": "9"})")), SoundInfo{});
}

TEST(SoundInfoJson, FullInfoRoundTrips) {
  SoundInfo info{"Kick", "Pack", "Pub", "loop", 123.5, "F#m", 1500, 1 << 20, "https://a", "https://p", "removed"};
  const std::string text = DumpJson(SoundInfoToJson(info), -1);
  // Keys come out in alphabetical order and 1 << 20 prints as 1048576.
  EXPECT_EQ(text,
            R"({"audio":"https://a","bpm":123.5,"duration_ms":1500,"key":"F#m","pack":"Pack","preview":"https://p",)"
            R"("publisher":"Pub","sample_type":"loop","size_bytes":1048576,"title":"Kick","unavailable":"removed"})");
  EXPECT_EQ(SoundInfoFromJson(Parse(text)), info);
}

TEST(SoundInfoJson, NumbersAreClampedBeforeConversion) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* text;
    double bpm;
    int64_t duration_ms, size_bytes;
  } cases[] = {
      {R"({"bpm": 2000, "duration_ms": 12.9, "size_bytes": -7})", 1000.0, 12, -7},
      {R"({"bpm": 120.1})", 120.1, 0, 0},
      {R"({"bpm": -5, "duration_ms": 1e300, "size_bytes": -1e300})", 0.0, kMax, std::numeric_limits<int64_t>::min()},
      {R"({"duration_ms": 18446744073709551615, "size_bytes": 9223372036854775807})", 0.0, kMax, kMax},
      {R"({"duration_ms": 9.2233720368547758e18, "size_bytes": -9.2233720368547758e18})", 0.0, kMax,
       std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    const SoundInfo info = SoundInfoFromJson(Parse(c.text));
    EXPECT_EQ(info.bpm, c.bpm) << c.text;
    EXPECT_EQ(info.duration_ms, c.duration_ms) << c.text;
    EXPECT_EQ(info.size_bytes, c.size_bytes) << c.text;
  }
}

TEST(DumpJson, MatchesTheLibraryLayoutAndNeverThrowsOnBadText) {
  const json j = Parse(R"({"b": [1, {"x": null, "y": true}, [], {}], "a": "é\n", "c": -3, "d": 18446744073709551615})");
  EXPECT_EQ(DumpJson(j, -1), j.dump());
  EXPECT_EQ(DumpJson(j, 1), j.dump(1));
  EXPECT_EQ(DumpJson(j, 2), j.dump(2));
  const json bad = {{"file:/tmp/\xff.wav", "ok\xc3"}};
  // Bytes that are not UTF-8, in keys and values alike, become U+FFFD instead of making the dump
  // throw.
  EXPECT_EQ(DumpJson(bad, -1), "{\"file:/tmp/\xef\xbf\xbd.wav\":\"ok\xef\xbf\xbd\"}");
  const struct {
    double value;
    const char* text;
  } numbers[] = {{0.0001, "0.0001"}, {0.00001, "0.00001"}, {1.0, "1.0"}, {-2.5, "-2.5"}, {1e20, "1e+20"},
                 {1.5e-7, "1.5e-07"}, {std::nan(""), "null"}, {0.012070000000000001, "0.01207"}};
  for (const auto& n : numbers) EXPECT_EQ(DumpJson(json(n.value), -1), n.text);
}

TEST(KitJson, NumbersDoNotFollowTheLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // This locale writes decimal commas, so any locale-following number formatting would show in the
  // text.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  const Kit kit = OnSteps(FullKit());
  const std::string text = DumpJson(KitToJson(kit, false), -1);
  const Kit read = KitFromJson(Parse(text));
  // The old locale comes back before the checks, so later tests run with it even when an
  // expectation fails.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_NE(text.find("\"volume\":0.635"), std::string::npos);
  EXPECT_EQ(read, kit);
}

}  // namespace
}  // namespace padloom
