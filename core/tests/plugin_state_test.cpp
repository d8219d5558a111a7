/*
 * Tests the plug-in state format. StateText turns a StateDocument into one line of JSON, and
 * ReadStateText parses it back against a kits folder. The reader refuses text that is not a state
 * or exceeds size and nesting bounds, and gives wrongly typed members their defaults. IsKitFileIn
 * decides which kit file paths a state may name. WriteStateStream and ReadStateStream move the
 * text through CLAP streams in chunks, stopping at a failure or at the size limit.
 */
#include "core/plugin_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/kit_json.h"
#include "core/param_registry.h"
#include "tests/support/clap_streams.h"

namespace padloom {
namespace {

using nlohmann::json;

// The kits folder handed to every read; a kit_file outside it is dropped.
constexpr std::string_view kKits = "/home/me/.local/share/Kelvara/Padloom/Kits";
// The asset id of a service sound, unlike the file: ids of local sounds.
const std::string kCloudId = "ast_0123456789ABCDEFGHIJKLMNOP";

SoundInfo Titled(std::string title, std::string publisher = "") {
  SoundInfo info;
  info.title = std::move(title);
  info.publisher = std::move(publisher);
  return info;
}

// Builds a state in which every member differs from its default, with a non-ASCII path and a pad
// (9) whose sound has no sounds entry.
StateDocument FullDocument() {
  StateDocument document;
  document.kit = DefaultKit();
  document.kit.volume = 0.5f;
  document.kit.bpm = 97.5;
  document.kit.extras["author"] = "me";
  document.kit.pads[0].asset_id = kCloudId;
  document.kit.pads[5].asset_id = "file:/home/me/Sounds/snare é.wav";
  document.kit.pads[5].mode = PadMode::Gate;
  document.kit.pads[9].asset_id = "file:/home/me/Sounds/unknown.wav";
  // Passing the kit through its JSON form gives the shape a reader produces, so the later equality
  // with the read kit compares like with like.
  document.kit = KitFromJson(KitToJson(document.kit, false));
  document.meta = {"kit_1", "Live set", "public", false, "someone"};
  document.sounds[kCloudId] = {"Kick", "Pack", "Pub", "oneshot", 0.0, "", 420, 1000, "https://a", "", ""};
  document.sounds["file:/home/me/Sounds/snare é.wav"] = Titled("snare é", "Your computer");
  // Each parameter sits a quarter of its range below its maximum, so one spanning 0 to 1 is stored
  // as 0.75, as the comp_ratio check below expects.
  for (const ParamInfo& param : ParamRegistry()) document.params[param.id] = param.max - 0.25 * (param.max - param.min);
  document.follow_host_tempo = false;
  document.unsaved = true;
  document.kit_file = std::string(kKits) + "/Live set.json";
  document.ui = StateUi{2, 7};
  return document;
}

// A sound that no pad uses does not survive the round trip, but everything else must compare
// equal. Writing the read document must give the same bytes.
TEST(PluginState, RoundTripRestoresEverythingAndWritesTheSameBytes) {
  StateDocument document = FullDocument();
  document.sounds["ast_UNUSED00000000000000000000"] = Titled("Not on a pad");
  const std::optional<std::string> text = StateText(document);
  ASSERT_TRUE(text.has_value());
  const std::optional<StateDocument> read = ReadStateText(*text, kKits);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kit, document.kit);
  EXPECT_EQ(read->meta, document.meta);
  document.sounds.erase("ast_UNUSED00000000000000000000");
  EXPECT_EQ(read->sounds, document.sounds);
  EXPECT_EQ(read->params, document.params);
  EXPECT_FALSE(read->follow_host_tempo);
  EXPECT_TRUE(read->unsaved);
  EXPECT_EQ(read->kit_file, document.kit_file);
  ASSERT_TRUE(read->ui.has_value());
  EXPECT_EQ(read->ui->bank, 2);
  EXPECT_EQ(read->ui->selected, 7);
  EXPECT_EQ(StateText(*read), text);

  // The text is one line, keeps non-ASCII characters unescaped and sorts keys alphabetically, so
  // follow_host_tempo comes first and version last. Parameters are keyed by their key.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_NE(text->find("snare é"), std::string::npos);
  EXPECT_EQ(text->rfind(R"({"follow_host_tempo":false,"format":"Kelvara Padloom","kit":{)", 0), 0u);
  EXPECT_NE(text->find(R"("ui":{"bank":2,"selected":7},"unsaved":true,"version":1})"), std::string::npos);
  EXPECT_NE(text->find(R"("comp_ratio":0.75,)"), std::string::npos);
}

// Only the format marker is required; every other member then takes its default, and ui stays
// absent.
TEST(PluginState, FormatAloneLoadsWithDefaults) {
  const std::optional<StateDocument> read = ReadStateText(R"({"format":"Kelvara Padloom"})", kKits);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->params.empty());
  EXPECT_TRUE(read->follow_host_tempo);
  EXPECT_FALSE(read->unsaved);
  EXPECT_EQ(read->kit, DefaultKit());
  EXPECT_EQ(read->meta, KitMeta{});
  EXPECT_TRUE(read->sounds.empty());
  EXPECT_TRUE(read->kit_file.empty());
  EXPECT_FALSE(read->ui.has_value());
}

// Refused: empty or cut text, JSON that is not an object, a marker differing in type, case or a
// trailing blank, an object without the marker, and bytes that are not valid UTF-8.
TEST(PluginState, TextThatIsNotOurStateIsRefused) {
  const std::string valid = *StateText(FullDocument());
  const std::string cases[] = {
      "",
      "{",
      valid.substr(0, valid.size() / 2),
      valid.substr(0, valid.size() - 1),
      "[]",
      "null",
      "\"Kelvara Padloom\"",
      R"({"format":"kelvara padloom"})",
      R"({"format":"Kelvara Padloom "})",
      R"({"format":1})",
      R"({"kit":{}})",
      std::string("\xff\xfe\x00\x01garbage", 11),
      R"({"format":"Kelvara Padloom","x":"\xff"})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ReadStateText(text, kKits).has_value()) << text.substr(0, 60);
}

// Parameters survive only as numbers under a known key and are not clamped (2.6 and -40 stay). Ui
// is clamped, bank to 3 and selected to 0 or 15, with 2.9 truncated to 2. Wrong meta members take
// their defaults (visibility private, editable true). Bpm 500 becomes 300, and a kit_file outside
// the kits folder becomes empty.
TEST(PluginState, MembersOfTheWrongTypeTakeTheirDefaults) {
  const struct {
    const char* members;
    std::function<void(const StateDocument&)> check;
  } cases[] = {
      {R"("params":{"volume":"0.5","nope":1,"fx0_type":2.6,"comp_ratio":true,"delay_time":-40})",
       [](const StateDocument& d) {
         EXPECT_EQ(d.params, (std::map<uint32_t, double>{{FxTypeParamId(0), 2.6}, {kParamDelayTime, -40.0}}));
       }},
      {R"("params":[1,2])", [](const StateDocument& d) { EXPECT_TRUE(d.params.empty()); }},
      {R"("meta":"kit")", [](const StateDocument& d) { EXPECT_EQ(d.meta, KitMeta{}); }},
      {R"("meta":{"id":5,"visibility":3,"editable":"no","title":"T"})",
       [](const StateDocument& d) { EXPECT_EQ(d.meta, (KitMeta{"", "T", "private", true, ""})); }},
      {R"("ui":{"bank":7,"selected":-2})",
       [](const StateDocument& d) { EXPECT_TRUE(d.ui && d.ui->bank == 3 && d.ui->selected == 0); }},
      {R"("ui":{"bank":2.9,"selected":1e300})",
       [](const StateDocument& d) { EXPECT_TRUE(d.ui && d.ui->bank == 2 && d.ui->selected == 15); }},
      {R"("ui":{})", [](const StateDocument& d) { EXPECT_TRUE(d.ui && d.ui->bank == 0 && d.ui->selected == 0); }},
      {R"("ui":[3])", [](const StateDocument& d) { EXPECT_FALSE(d.ui.has_value()); }},
      {R"("sounds":{"a":5,"b":{"title":"B"}})",
       [](const StateDocument& d) {
         EXPECT_EQ(d.sounds, (std::map<std::string, SoundInfo>{{"a", SoundInfo{}}, {"b", Titled("B")}}));
       }},
      {R"("follow_host_tempo":0,"unsaved":"yes","kit_file":7)",
       [](const StateDocument& d) { EXPECT_TRUE(d.follow_host_tempo && !d.unsaved && d.kit_file.empty()); }},
      {R"("kit":{"bpm":500},"version":"two","extra":1)",
       [](const StateDocument& d) { EXPECT_EQ(d.kit.bpm, 300.0); }},
      {R"("kit_file":"/etc/passwd")", [](const StateDocument& d) { EXPECT_TRUE(d.kit_file.empty()); }},
  };
  for (const auto& c : cases) {
    const std::optional<StateDocument> read =
        ReadStateText(std::string(R"({"format":"Kelvara Padloom",)") + c.members + "}", kKits);
    ASSERT_TRUE(read.has_value()) << c.members;
    SCOPED_TRACE(c.members);
    c.check(*read);
  }
}

// A state is read with the bounds of a service answer: one beyond them is refused before it is built,
// and the caller learns that the bound was the reason.
TEST(PluginState, StatesBeyondTheBoundsOfAnAnswerAreRefused) {
  const std::string nest = std::string(200000, '[') + std::string(200000, ']');
  std::string many = "[0";
  // More than 2^20 values in one array.
  for (int i = 0; i < (1 << 20); ++i) many += ",0";
  many += "]";
  const struct {
    const char* name;
    std::string member;
    bool beyond_bounds;
  } cases[] = {
      {"200000 deep", nest, true},
      // Two levels are the state's and its kit's.
      {"128 deep", std::string(126, '[') + std::string(126, ']'), false},
      {"129 deep", std::string(127, '[') + std::string(127, ']'), true},
      {"2^20 values and more", many, true},
      {"not JSON", "[", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the opposite of the expected answer, so the check below shows the reader wrote the
    // flag rather than left it alone.
    bool beyond_bounds = !c.beyond_bounds;
    const std::optional<StateDocument> read =
        ReadStateText(R"({"format":"Kelvara Padloom","kit":{"x":)" + c.member + "}}", kKits, &beyond_bounds);
    // Bad JSON within the bounds is refused too, but without the flag.
    EXPECT_EQ(read.has_value(), !c.beyond_bounds && c.member != "[");
    EXPECT_EQ(beyond_bounds, c.beyond_bounds);
  }
}

// The path must name a .json file with a non-empty stem directly in the folder, after . and .. are
// resolved as text. So sub/../x.json passes, while ../x.json and sub/x.json do not, and neither
// does a folder whose name merely starts with Kits.
TEST(PluginState, KitFileMustBeAJsonFileDirectlyInTheKitsFolder) {
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/home/me/.local/share/Kelvara/Padloom/Kits/Live set.json", true},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/./x.json", true},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/sub/../x.json", true},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/../x.json", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/../../../../../../etc/x.json", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/sub/x.json", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/x.wav", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/.json", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits/", false},
      {"/home/me/.local/share/Kelvara/Padloom/Kits", false},
      {"/home/me/.local/share/Kelvara/Padloom/KitsX/x.json", false},
      {"/home/me/Documents/x.json", false},
      {"Kits/x.json", false},
      {"C:\\Users\\me\\AppData\\Local\\Kelvara\\Padloom\\Kits\\x.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsKitFileIn(c.path, kKits), c.accepted) << c.path;
    // A trailing slash on the folder changes nothing.
    EXPECT_EQ(IsKitFileIn(c.path, std::string(kKits) + "/"), c.accepted) << c.path;
  }
  // An empty or relative folder accepts nothing.
  EXPECT_FALSE(IsKitFileIn("/x/Kits/a.json", ""));
  EXPECT_FALSE(IsKitFileIn("/x/Kits/a.json", "Kits"));
}

TEST(PluginState, WhatSaveWritesAlwaysLoads) {
  // The largest kit a reader keeps, with long paths on every pad, still fits into a state.
  json kit_json = {{"zz", std::string(kMaxKeptKitExtrasBytes - 16, 'x')}};
  StateDocument document;
  document.kit = KitFromJson(kit_json);
  ASSERT_TRUE(document.kit.extras.contains("zz"));
  for (Pad& pad : document.kit.pads) {
    // Each pad gets a distinct 4000-character path, ending in its index, and a 4000-character
    // title.
    pad.asset_id = "file:/" + std::string(4000, 'p') + std::to_string(&pad - document.kit.pads.data());
    document.sounds[pad.asset_id] = Titled(std::string(4000, 't'));
  }
  const std::optional<std::string> text = StateText(document);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(ReadStateText(*text, kKits).has_value());

  // Beyond the limit, save refuses instead of writing a state that would never load.
  document.sounds[document.kit.pads[0].asset_id].title = std::string(kMaxStateBytes, 't');
  EXPECT_FALSE(StateText(document).has_value());
}

// The cases vary the bytes taken per write call and make the stream fail after some bytes with a
// result of 0 or -1. Writing must loop until the whole text is taken, and give up at the failing
// call.
TEST(StateStreams, WritesRepeatUntilEveryByteIsTakenAndStopAtAFailure) {
  const std::string text = *StateText(FullDocument());
  const struct {
    uint64_t max_chunk;
    uint64_t fail_after;
    int64_t fail_result;
    bool saved;
  } cases[] = {
      {0, UINT64_MAX, -1, true}, {1, UINT64_MAX, -1, true}, {100, UINT64_MAX, -1, true},
      {100, 250, 0, false},      {1, 1, -1, false},         {0, text.size() - 1, 0, false},
  };
  for (const auto& c : cases) {
    test::MemoryOStream stream(c.max_chunk);
    stream.FailAfter(c.fail_after, c.fail_result);
    EXPECT_EQ(WriteStateStream(stream.clap(), text), c.saved) << c.max_chunk << "/" << c.fail_after;
    if (c.saved) {
      EXPECT_EQ(stream.data(), text);
    }
    if (c.max_chunk == 100 && c.saved) {
      // With 100 bytes per call, the writer needs ceil(size / 100) calls, for example 3 for 250
      // bytes, and no more.
      EXPECT_EQ(stream.writes(), (text.size() + 99) / 100);
    }
  }
  // A null stream is a failed save.
  EXPECT_FALSE(WriteStateStream(nullptr, text));
}

// Reads must never request more than kStateReadChunkBytes at once. A stream of exactly
// kMaxStateBytes is read whole, while one byte more is refused. An empty stream gives an empty
// string rather than nothing, and a failure part way refuses the state.
TEST(StateStreams, ReadsInChunksUpToTheSizeLimit) {
  const std::string text = *StateText(FullDocument());
  const std::string at_limit(kMaxStateBytes, ' ');
  const struct {
    const std::string& data;
    uint64_t max_chunk;
    uint64_t fail_after;
    bool read;
  } cases[] = {
      {text, 0, UINT64_MAX, true},          {text, 1, UINT64_MAX, true},  {text, 0, 5000, false},
      {text, 1, text.size() - 1, false},    {at_limit, 0, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    test::MemoryIStream stream(c.data, c.max_chunk);
    stream.FailAfter(c.fail_after);
    const std::optional<std::string> read = ReadStateStream(stream.clap());
    EXPECT_EQ(read.has_value(), c.read) << c.data.size() << "/" << c.max_chunk << "/" << c.fail_after;
    if (c.read) {
      EXPECT_TRUE(*read == c.data);
    }
    EXPECT_LE(stream.largest_request(), kStateReadChunkBytes);
  }
  test::MemoryIStream past_limit(at_limit + " ");
  EXPECT_FALSE(ReadStateStream(past_limit.clap()).has_value());
  test::MemoryIStream empty("");
  EXPECT_EQ(ReadStateStream(empty.clap()), "");
  EXPECT_FALSE(ReadStateStream(nullptr).has_value());
}

}  // namespace
}  // namespace padloom
