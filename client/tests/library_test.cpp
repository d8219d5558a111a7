// The local sound library: its state file, folder choice, file resolution and lock, in one process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "client/client.h"
#include "client/json_access.h"
#include "client/library.h"
#include "client/path_safety.h"
#include "client/text.h"
#include "client/tests/download_fixture.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using fake::SoundId;
using nlohmann::json;

// Service base every library here is bound to; LoadState compares a state file's "api" member
// against it, so a file naming another base fails with other_api and a file with no "api" fails
// the same way with an empty name.
constexpr const char* kApi = "https://api.kelvara.test";

// Each test gets its own folder under PADLOOM_TEST_ROOT, named after the running test, so no two
// tests ever share a library state file or lock.
class LibraryTest : public testing::Test {
 protected:
  LibraryTest() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // PADLOOM_TEST_ROOT must be set in the test environment. Cases inside one test are kept apart
    // further by Root(name).
    root_ = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "library" / test->name();
    fs::create_directories(root_);
  }

  // One subfolder per case name; the same name always gives the same folder, which is how the
  // folder tests reuse "folders" across cases.
  fs::path Root(const std::string& name) const { return root_ / name; }

  // Writes the text byte for byte in binary mode, creating the meta folder first because an
  // ofstream never creates missing directories.
  static void WriteState(const fs::path& root, const std::string& text) {
    fs::create_directories(root / ".kelvara");
    std::ofstream(root / ".kelvara" / "state.json", std::ios::binary) << text;
  }

  // Sorted names in the meta folder, used to prove a save left no temporary file behind; the
  // error_code overload makes a missing meta folder give an empty list instead of throwing.
  static std::vector<std::string> MetaEntries(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / ".kelvara", ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Builds a recorded target whose title is its id; only the fields a case names are set, the rest
// keep their defaults.
TargetState Recorded(TargetType type, std::string id, std::string folder, std::map<std::string, std::string> files = {}) {
  TargetState state;
  state.type = type;
  state.id = std::move(id);
  state.title = state.id;
  state.folder = std::move(folder);
  state.files = std::move(files);
  return state;
}

// LoadState must either merge the file into the targets already held or fail without touching
// them, with a code and message that name the cause.
TEST_F(LibraryTest, StateFilesLoadOrFailAsTheirContentSays) {
  struct Case {
    const char* name;
    const char* text;  // null: no state file at all
    std::string code;  // empty: loads
    std::string message;
    // How many entries the file adds beyond the one put before loading.
    size_t targets = 0;
  };
  // Well-formed JSON: 200000 opening brackets closed by 200000 closing ones, so only a depth
  // bound, not a parse error, can refuse it.
  const std::string deep = R"({"version": 1, "targets": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // One leading 0 plus one per loop pass gives kMaxAnswerValues + 1 elements, exactly one over the
  // limit; with a limit of 3 the array would be [0,0,0,0].
  std::string many = R"({"version": 1, "targets": [0)";
  for (size_t i = 0; i < kMaxAnswerValues; ++i) many += ",0";
  many += "]}";
  const Case cases[] = {
      {"no file", nullptr, "", "", 0},
      // Read with the bounds of a service answer.
      {"nested 200000 deep", deep.c_str(), "bad_state",
       "the library state file is larger or nested deeper than a library state can be"},
      {"more values than an answer", many.c_str(), "bad_state",
       "the library state file is larger or nested deeper than a library state can be"},
      // Sparse: refused once 64 MiB were read, whatever its size says.
      {"2 GiB", "{}", "bad_state", "the library state file is larger than a library state can be"},
      {"array", "[]", "bad_state", "the library state file is not valid JSON"},
      {"null", "null", "bad_state", "the library state file is not valid JSON"},
      {"not JSON", "{\"version\": 1,", "bad_state", "the library state file is not valid JSON"},
      {"version 2", R"({"version": 2, "api": "https://api.kelvara.test"})", "bad_state",
       "the library state file has an unknown format"},
      {"no version", R"({"api": "https://api.kelvara.test"})", "bad_state", "the library state file has an unknown format"},
      {"version as text", R"({"version": "1", "api": "https://api.kelvara.test"})", "bad_state",
       "the library state file has an unknown format"},
      {"version 1.0", R"({"version": 1.0, "api": "https://api.kelvara.test", "targets": {}})", "", ""},
      {"huge version", R"({"version": 1e300, "api": "https://api.kelvara.test"})", "bad_state",
       "the library state file has an unknown format"},
      {"other api", R"({"version": 1, "api": "https://api.other.test"})", "other_api",
       "this library folder syncs with https://api.other.test, not https://api.kelvara.test"},
      {"no api", R"({"version": 1})", "other_api", "this library folder syncs with , not https://api.kelvara.test"},
      {"malformed members passed over",
       R"({"version": 1, "api": "https://api.kelvara.test", "targets": {
           "pack:good": {"type": "pack", "id": "good", "folder": "Good"},
           "pack:renamed": {"type": "pack", "id": "other", "folder": "X"},
           "song:x": {"type": "song", "id": "x", "folder": "X"},
           "pack:numeric": {"type": "pack", "id": "numeric", "folder": 7},
           "pack:": {"type": "pack", "id": "", "folder": "X"},
           "asset:array": [1, 2],
           "asset:s1": {"type": "asset", "id": "s1", "folder": "Sounds/One", "files": {"a.wav": "ab", "b.wav": 3},
                        "complete": "no"},
           "asset:s2": {"type": "asset", "id": "s2", "folder": "Sounds/Two",
                        "files": {"a.wav": "ab", "b.wav": "cd", "c.wav": "ef", "d.wav": "01", "e.wav": "23"},
                        "sizes": {"a.wav": -1, "b.wav": "7", "c.wav": 1.5, "d.wav": 18446744073709551615,
                                  "e.wav": 4410, "f.wav": 9}}}})",
       "", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = Root(c.name);
    // A null text leaves no state file at all, which must load as success and add nothing.
    if (c.text != nullptr) WriteState(root, c.text);
    // The two-byte "{}" is stretched sparsely to 2 << 30 = 2147483648 bytes of zeros after it, so
    // the reader has to stop at its byte limit rather than read or allocate the whole size.
    if (std::string_view(c.name) == "2 GiB") fs::resize_file(root / ".kelvara" / "state.json", uintmax_t{2} << 30);
    Library library(root, kApi);
    // This entry shows merge against replace: after a good load it is still there next to the
    // file's entries, and after a failed load it is the only entry, so a bad file changes nothing.
    library.Put(Recorded(TargetType::Pack, "kept", "Kept"));

    const Result<void> loaded = library.LoadState();

    if (c.code.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().ToString();
      // Entries that the file does not name stay.
      EXPECT_EQ(library.targets.size(), c.targets + 1);
      EXPECT_NE(library.Find({TargetType::Pack, "kept"}), nullptr);
    } else {
      EXPECT_EQ(loaded.error().code, c.code);
      EXPECT_EQ(loaded.error().message, c.message);
      // Failure leaves the map exactly as it was before the call.
      EXPECT_EQ(library.targets.size(), 1u);
    }
  }
  // Of the eight members of that file only three survive. An entry is dropped whole when its key
  // disagrees with its type and id, its type is unknown, its folder is not text, its id is empty
  // or it is not an object.
  Library library(Root("malformed members passed over"), kApi);
  ASSERT_TRUE(library.LoadState().ok());
  const TargetState* sound = library.Find({TargetType::Asset, "s1"});
  ASSERT_NE(sound, nullptr);
  // Within a kept entry a hash that is not text drops only that file; "complete" given as text is
  // ignored and reads as true, a missing title reads as empty, and missing sizes stay empty.
  EXPECT_EQ(sound->files, (std::map<std::string, std::string>{{"a.wav", "ab"}}));
  EXPECT_TRUE(sound->complete);
  EXPECT_EQ(sound->title, "");
  EXPECT_TRUE(sound->sizes.empty());
  // Sizes only of recorded files, and only whole byte counts.
  EXPECT_EQ(library.Find({TargetType::Asset, "s2"})->sizes,
            (std::map<std::string, int64_t>{{"d.wav", INT64_MAX}, {"e.wav", 4410}}));
}

// Whatever SaveState writes, LoadState must read back field for field, and the bytes on disk must
// be the fixed form checked below.
TEST_F(LibraryTest, SavedStateReadsBackTheSameAndIsWrittenInItsFixedForm) {
  const fs::path root = Root("trip");
  Library library(root, kApi);
  TargetState pack = Recorded(TargetType::Pack, "pk_1", "Starter Kit", {{"Kick.wav", "aa"}, {"Snare.wav", "bb"}});
  pack.title = "Starter Kit";
  pack.slug = "starter-kit";
  pack.entitlementId = "ent_1";
  pack.syncedAt = "2027-01-15T08:00:00.000Z";
  // Non-ASCII folder and file names check that UTF-8 passes through as is. The 5 << 32 size is
  // 21474836480, too large for 32 bits, so a narrower integer anywhere would lose it.
  TargetState sound = Recorded(TargetType::Asset, SoundId("1"), "Sounds/夜の音", {{"夜.wav", "cc"}, {"b.wav", "dd"}});
  sound.complete = false;
  sound.unverified = {"夜.wav"};
  sound.sizes = {{"夜.wav", 44}, {"b.wav", int64_t{5} << 32}};
  library.Put(pack);
  library.Put(sound);
  ASSERT_TRUE(library.SaveState().ok());

  Library reread(root, kApi);
  ASSERT_TRUE(reread.LoadState().ok());
  ASSERT_EQ(reread.targets.size(), 2u);
  // Entries are keyed by type and id joined with a colon, as Target::Key builds them.
  const TargetState& packBack = reread.targets.at("pack:pk_1");
  EXPECT_EQ(packBack.title, "Starter Kit");
  EXPECT_EQ(packBack.slug, "starter-kit");
  EXPECT_EQ(packBack.entitlementId, "ent_1");
  EXPECT_EQ(packBack.files, pack.files);
  EXPECT_EQ(packBack.syncedAt, pack.syncedAt);
  // The key SoundId("1") yields, as shown.
  const TargetState& soundBack = reread.targets.at("asset:ast_10000000000000000000000000");
  EXPECT_FALSE(soundBack.complete);
  EXPECT_EQ(soundBack.folder, "Sounds/夜の音");
  EXPECT_EQ(soundBack.slug, "");
  EXPECT_EQ(soundBack.unverified, sound.unverified);
  EXPECT_EQ(soundBack.sizes, sound.sizes);
  EXPECT_TRUE(packBack.unverified.empty());
  // A cursor never set reads back empty and is written as null.
  EXPECT_EQ(reread.cursor, "");

  const std::string text = ReadFile(root / ".kelvara/state.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json document = json::parse(text);
  // Matching nlohmann's dump(2) plus a newline pins the exact bytes: members sorted by key,
  // two-space indent, a trailing newline, and non-ASCII text left unescaped.
  EXPECT_EQ(text, document.dump(2) + "\n");  // sorted members, two blanks, UTF-8 as is
  EXPECT_EQ(document["version"], 1);
  EXPECT_TRUE(document["cursor"].is_null());
  EXPECT_TRUE(document["cursor_at"].is_null());
  // An empty slug is written as null, not as an empty string.
  EXPECT_TRUE(document["targets"]["asset:ast_10000000000000000000000000"]["slug"].is_null());
  EXPECT_EQ(document["targets"]["asset:ast_10000000000000000000000000"]["type"], "asset");
  // Written only when a file is unverified, so a library of checked files keeps its older form.
  EXPECT_EQ(document["targets"]["asset:ast_10000000000000000000000000"]["unverified"], json::array({"夜.wav"}));
  EXPECT_FALSE(document["targets"]["pack:pk_1"].contains("unverified"));
  // Sizes are likewise left out when a target records none.
  EXPECT_FALSE(document["targets"]["pack:pk_1"].contains("sizes"));
  // Only the state file is left: the temporary file became it.
  EXPECT_EQ(MetaEntries(root), std::vector<std::string>{"state.json"});
}

TEST_F(LibraryTest, AFailedSaveLeavesTheStateFileAsItWas) {
  // A folder where the state file belongs: the rename cannot replace it.
  const fs::path blocked = Root("blocked");
  // A non-empty directory stands at state.json, and renaming a file over a non-empty directory
  // fails on POSIX. So SaveState must report io and delete its temporary file, which MetaEntries
  // then checks.
  fs::create_directories(blocked / ".kelvara/state.json/inside");
  Library library(blocked, kApi);
  library.Put(Recorded(TargetType::Pack, "pk", "P"));
  Result<void> saved = library.SaveState();
  EXPECT_EQ(saved.error().code, "io");
  EXPECT_TRUE(saved.error().message.starts_with("cannot replace the library state file: ")) << saved.error().message;
  EXPECT_TRUE(fs::is_directory(blocked / ".kelvara/state.json/inside"));
  EXPECT_EQ(MetaEntries(blocked), std::vector<std::string>{"state.json"});

  // A file where the meta folder belongs is no meta folder.
  const fs::path noMeta = Root("no meta");
  fs::create_directories(noMeta);
  // A plain file named like the meta folder must be refused as UnsafePath rather than replaced or
  // written through; its content "x" stays.
  std::ofstream(noMeta / ".kelvara") << "x";
  Library other(noMeta, kApi);
  saved = other.SaveState();
  EXPECT_EQ(saved.error().kind, ErrorKind::UnsafePath);
  EXPECT_EQ(saved.error().message, "unsafe path \".kelvara\": not a folder of the library");
  EXPECT_EQ(ReadFile(noMeta / ".kelvara"), "x");
}

// FolderFor picks a folder name from title, slug and id that is free, cannot climb out of the
// root, and differs from every recorded folder.
TEST_F(LibraryTest, FoldersAreFreeSafeAndDistinct) {
  std::string cjk;
  // Far over the 250-byte name bound checked below, so the title has to be cut.
  for (int i = 0; i < 120; ++i) cjk += "夜";  // 360 bytes, 120 UTF-16 units
  struct Case {
    const char* name;
    std::vector<TargetState> recorded;
    Target target;
    std::string title;
    std::string slug;
    std::string subfolder;
    std::string folder;
  };
  // Order seen in the table: the cleaned title; if taken in any letter case, or reserved (Sounds
  // for packs, the meta folder name), the title plus " (slug)"; then the title plus " (id)"; then
  // the id; then the id plus " (2)". With "Kit" and "Kit (kit)" taken, pk_1 gets "Kit (pk_1)".
  // Sounds go under Sounds/, inside their pack's subfolder when one is given, and a folder may not
  // contain, or sit inside, a recorded file.
  const Case cases[] = {
      {"pack by title", {}, {TargetType::Pack, "pk_1"}, "Starter Kit", "starter-kit", "", "Starter Kit"},
      {"pack titled Sounds", {}, {TargetType::Pack, "pk_1"}, "Sounds", "snd", "", "Sounds (snd)"},
      {"pack titled like the meta folder", {}, {TargetType::Pack, "pk_1"}, ".KELVARA", "meta", "", ".KELVARA (meta)"},
      {"taken title, any case", {Recorded(TargetType::Pack, "pk_0", "starter KIT")}, {TargetType::Pack, "pk_1"},
       "Starter Kit", "starter-kit", "", "Starter Kit (starter-kit)"},
      {"taken title and slug",
       {Recorded(TargetType::Pack, "pk_0", "Kit"), Recorded(TargetType::Pack, "pk_2", "Kit (kit)")},
       {TargetType::Pack, "pk_1"}, "Kit", "kit", "", "Kit (pk_1)"},
      {"no slug", {Recorded(TargetType::Pack, "pk_0", "Kit")}, {TargetType::Pack, "pk_1"}, "Kit", "", "", "Kit (pk_1)"},
      {"every candidate taken",
       {Recorded(TargetType::Pack, "a", "Kit"), Recorded(TargetType::Pack, "b", "Kit (kit)"),
        Recorded(TargetType::Pack, "c", "Kit (pk_1)"), Recorded(TargetType::Pack, "d", "pk_1")},
       {TargetType::Pack, "pk_1"}, "Kit", "kit", "", "pk_1 (2)"},
      {"title that cleans to nothing", {}, {TargetType::Pack, "pk_1"}, " ... ", "", "", "pk_1"},
      {"title and id that clean to nothing", {}, {TargetType::Pack, ".."}, "", "", "", "_"},
      {"hostile id", {}, {TargetType::Pack, "../../etc"}, "", "", "", ".._.._etc"},
      {"id of the meta folder", {}, {TargetType::Pack, ".kelvara"}, "", "", "", ".kelvara (.kelvara)"},
      {"id with a separator", {}, {TargetType::Pack, "x/../.kelvara"}, "", "", "", "x_.._.kelvara"},
      {"reserved device name", {}, {TargetType::Pack, "pk"}, "CON", "", "", "_CON"},
      {"sound without a pack", {}, {TargetType::Asset, SoundId("1")}, "Round Kick", "", "", "Sounds/Round Kick"},
      {"sound of a pack", {}, {TargetType::Asset, SoundId("1")}, "Round Kick", "starter-kit", "Starter Kit",
       "Sounds/Starter Kit/Round Kick"},
      {"sound of a pack with a hostile title", {}, {TargetType::Asset, SoundId("1")}, "a/b", "", "..", "Sounds/_/a_b"},
      {"two sounds of one title",
       {Recorded(TargetType::Asset, SoundId("0"), "Sounds/Starter Kit/Kick")}, {TargetType::Asset, SoundId("1")}, "Kick", "",
       "Starter Kit", "Sounds/Starter Kit/Kick (ast_10000000000000000000000000)"},
      {"a sound whose folder would hold another's",
       {Recorded(TargetType::Asset, SoundId("0"), "Sounds/Starter Kit/Kick")}, {TargetType::Asset, SoundId("1")}, "Starter Kit",
       "", "", "Sounds/Starter Kit (ast_10000000000000000000000000)"},
      {"a sound inside an old shared folder",
       {Recorded(TargetType::Asset, SoundId("0"), "Sounds", {{"Kick.wav", "aa"}})}, {TargetType::Asset, SoundId("1")}, "Snare",
       "", "", "Sounds/Snare"},
      {"a sound whose folder is another's file",
       {Recorded(TargetType::Asset, SoundId("0"), "Sounds", {{"kick", "aa"}})}, {TargetType::Asset, SoundId("1")}, "Kick", "", "",
       "Sounds/Kick (ast_10000000000000000000000000)"},
      {"the same id of the other type", {Recorded(TargetType::Pack, "x", "Sounds (x)")}, {TargetType::Asset, "x"},
       "Sounds", "", "", "Sounds/Sounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Library for each case, holding only that case's recorded targets; nothing is saved, so
    // one case cannot leak into the next through the state file.
    Library library(Root("folders"), kApi);
    for (const TargetState& state : c.recorded) library.Put(state);
    EXPECT_EQ(library.FolderFor(c.target, c.title, c.slug, c.subfolder), c.folder);
  }

  // Long CJK titles are cut on a whole character, below the name limit, suffix and all.
  Library library(Root("folders"), kApi);
  // The plain title is recorded as taken, forcing the " (night)" suffix, so the cut must leave
  // room for the suffix under the bound.
  library.Put(Recorded(TargetType::Pack, "pk_0", SanitizeName(cjk, "_")));
  const std::string folder = library.FolderFor({TargetType::Pack, "pk_1"}, cjk, "night", "");
  EXPECT_LE(folder.size(), 250u);
  EXPECT_TRUE(folder.ends_with(" (night)")) << folder;
  // An unchanged string proves the cut fell between characters, never inside a three-byte
  // sequence.
  EXPECT_EQ(ReplaceIllFormedUtf8(folder), folder);
  EXPECT_TRUE(folder.starts_with("夜夜夜"));
  // A sound with a long title and a long subfolder; only the last segment is checked against the
  // bound.
  const std::string sound = library.FolderFor({TargetType::Asset, SoundId("1")}, cjk, "", cjk);
  const size_t slash = sound.rfind('/');
  EXPECT_LE(sound.size() - slash - 1, 250u);
  EXPECT_EQ(ReplaceIllFormedUtf8(sound), sound);
}

// ResolveFile joins a target's folder and a recorded path, cleaning each segment, and refuses
// anything that would land outside the folder or in the meta folder.
TEST_F(LibraryTest, RecordedFilesResolveInsideTheirFolderOnly) {
  const fs::path root = Root("resolve");
  // Results are compared as absolute, normalized paths, so a relative root still matches.
  const fs::path base = fs::absolute(root).lexically_normal();
  Library library(root, kApi);
  struct Case {
    const char* name;
    std::string folder;
    std::string path;
    std::string resolved;  // empty: refused as unsafe
  };
  // Characters such as ':' and '?' in a segment become '_'. An empty folder means the library root
  // itself. Climbing, absolute or empty paths, and any route into the meta folder in any letter
  // case, are UnsafePath.
  const Case cases[] = {
      {"plain", "Starter Kit", "Drums/Kick.wav", "Starter Kit/Drums/Kick.wav"},
      {"no folder", "", "Kick.wav", "Kick.wav"},
      {"cleaned segment", "Kit", "x/a:b?.wav", "Kit/x/a_b_.wav"},
      {"climbing path", "Kit", "../Other/x.wav", ""},
      {"absolute path", "Kit", "/etc/passwd", ""},
      {"empty path", "Kit", "", ""},
      {"climbing folder", "../../etc", "passwd", ""},
      {"folder into the meta folder", "x/../.kelvara", "state.json", ""},
      {"meta folder in another case", ".Kelvara", "lock", ""},
      {"no folder, meta path", "", ".kelvara/state.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<fs::path> resolved = library.ResolveFile(Recorded(TargetType::Pack, "pk", c.folder), c.path);
    if (c.resolved.empty()) {
      EXPECT_EQ(resolved.error().kind, ErrorKind::UnsafePath);
    } else {
      ASSERT_TRUE(resolved.ok()) << resolved.error().ToString();
      EXPECT_EQ(resolved.value(), base / c.resolved);
    }
  }
}

TEST_F(LibraryTest, FindAndPutUseTheTargetKey) {
  Library library(Root("keys"), kApi);
  EXPECT_EQ((Target{TargetType::Pack, "x"}.Key()), "pack:x");
  EXPECT_EQ((Target{TargetType::Asset, "x"}.Key()), "asset:x");
  library.Put(Recorded(TargetType::Pack, "x", "P"));
  // The same id under the other type is a different key, so nothing is found.
  EXPECT_EQ(library.Find({TargetType::Asset, "x"}), nullptr);
  library.Put(Recorded(TargetType::Asset, "x", "Sounds/S"));
  TargetState replaced = Recorded(TargetType::Asset, "x", "Sounds/T");
  // Putting a target whose key is already held replaces that entry instead of adding one; the map
  // still holds two.
  library.Put(replaced);
  ASSERT_NE(library.Find({TargetType::Asset, "x"}), nullptr);
  EXPECT_EQ(library.Find({TargetType::Asset, "x"})->folder, "Sounds/T");
  EXPECT_EQ(library.Find({TargetType::Pack, "x"})->folder, "P");
  EXPECT_EQ(library.targets.size(), 2u);
  // Only ASCII letters are lowered; the two-byte "Ä" passes through unchanged.
  EXPECT_EQ(AsciiLower("ÄBC.Wav"), "Äbc.wav");
}

TEST_F(LibraryTest, LeftoverLockFilesAreTakenAndTheLockIsHeldUntilReleased) {
  // Lock file contents that name no live process: zero, empty, not a number, a padded huge pid and
  // a negative one. Each must be taken over and rewritten with this process's pid.
  const char* leftovers[] = {"0", "", "garbage", "  999999999", "-5"};
  for (const char* leftover : leftovers) {
    SCOPED_TRACE(leftover);
    const fs::path root = Root("leftover");
    fs::create_directories(root / ".kelvara");
    std::ofstream(root / ".kelvara/lock") << leftover;
    {
      Result<LibraryLock> lock = AcquireLibraryLock(root);
      ASSERT_TRUE(lock.ok()) << lock.error().ToString();
      EXPECT_EQ(ReadFile(root / ".kelvara/lock"), std::to_string(getpid()));
    }
    // Leaving the scope destroys the lock, and the release deletes the lock file.
    EXPECT_FALSE(fs::exists(root / ".kelvara/lock"));
  }

  // A second holder in this process, as another module of the program would be, is kept out.
  const fs::path root = Root("held");
  // The lock file alone keeps a second holder in the same process out, and the refusal names this
  // process's own pid.
  Result<LibraryLock> first = AcquireLibraryLock(root);
  ASSERT_TRUE(first.ok());
  const Result<LibraryLock> second = AcquireLibraryLock(root);
  EXPECT_EQ(second.error().code, "library_locked");
  EXPECT_EQ(second.error().message,
            "the library folder is in use by another process (pid " + std::to_string(getpid()) + ")");
  // Moving the lock keeps it held; only the last owner lets go.
  LibraryLock moved = std::move(first).value();
  EXPECT_FALSE(AcquireLibraryLock(root).ok());
  { LibraryLock gone = std::move(moved); }
  EXPECT_TRUE(AcquireLibraryLock(root).ok());

  // A lock file deleted by hand under its holder: the next holder's file outlives the first release.
  std::optional<LibraryLock> old(AcquireLibraryLock(root).value());
  fs::remove(root / ".kelvara/lock");
  Result<LibraryLock> next = AcquireLibraryLock(root);
  ASSERT_TRUE(next.ok());
  // The first holder's release must not delete a file the next holder now owns, so the lock is
  // still held afterwards.
  old.reset();
  EXPECT_TRUE(fs::exists(root / ".kelvara/lock"));
  EXPECT_EQ(AcquireLibraryLock(root).error().code, "library_locked");
}

TEST_F(LibraryTest, LockFailuresNameTheirCause) {
  // A file where the library folder belongs.
  const fs::path file = Root("file");
  fs::create_directories(file.parent_path());
  // A plain file where the root belongs: making the meta folder inside it fails as io, and the
  // message names that path.
  std::ofstream(file) << "x";
  Result<LibraryLock> lock = AcquireLibraryLock(file);
  EXPECT_EQ(lock.error().code, "io");
  EXPECT_TRUE(lock.error().message.starts_with("cannot create " + (file / ".kelvara").string() + ": "));

  // A link planted as the lock file is never followed.
  const fs::path linked = Root("linked");
  fs::create_directories(linked / ".kelvara");
  // The link points at a path that does not exist; acquiring must fail rather than create the
  // link's target.
  fs::create_symlink(Root("victim"), linked / ".kelvara/lock");
  lock = AcquireLibraryLock(linked);
  EXPECT_EQ(lock.error().code, "io");
  EXPECT_FALSE(fs::exists(Root("victim")));

  // An empty root is refused as io, not taken as the current folder.
  EXPECT_EQ(AcquireLibraryLock("").error().code, "io");
}

TEST_F(LibraryTest, TheDefaultRootLiesInTheUsersDataFolder) {
  // Both variables must be set for this test; it restores XDG_DATA_HOME at the end so later tests
  // see the original value.
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(DefaultLibraryRoot(), fs::path(data) / "Kelvara/Library");
  EXPECT_EQ(LocalAppDataFolder(), fs::path(data));
  // A relative data folder is not the user's: the home's default is.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(DefaultLibraryRoot(), fs::path(home) / ".local/share/Kelvara/Library");
  // With no XDG_DATA_HOME at all, the data folder falls back to .local/share under the home
  // folder.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(LocalAppDataFolder(), fs::path(home) / ".local/share");
  // Restores the value read at the start.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
}

TEST_F(LibraryTest, ExtensionsAreLowerCaseAsThePathDecompositionGivesThem) {
  // A leading-dot name, "." and ".." have no extension; "a." gives "."; the text after ':' is not
  // part of it; non-ASCII letters keep their case, so "Ä.ÖGG" gives ".Ögg".
  const std::pair<const char*, const char*> cases[] = {
      {"/x/Kick.WAV", ".wav"}, {"kit.Sfz", ".sfz"}, {"a.b.FLAC", ".flac"}, {"noext", ""},     {".hidden", ""},
      {"..", ""},              {".", ""},            {"a.", "."},          {"a.wav:zone", ".wav"}, {"dir.d/file", ""},
      {"Ä.ÖGG", ".Ögg"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(LowerExtension(path), extension) << path;
}

TEST_F(LibraryTest, ThePrimaryFileIsThePlayableSoundItself) {
  const fs::path folder = Root("primary");
  const fs::path base = fs::absolute(folder).lexically_normal();
  struct File {
    std::string path;
    // By default a file belongs to the sound asked for, plays as audio and came down.
    std::string assetId = SoundId("1");
    std::string role = "audio";
    bool downloaded = true;
  };
  struct Case {
    const char* name;
    TargetType type;
    std::vector<File> files;
    std::string primary;  // empty: none
  };
  // The table shows the choice. A pack has no primary. For a sound, only files of that sound, not
  // of role include, that came down and resolve safely are considered: the first audio file, else
  // the last program file (.sfz in any case), else the first file left.
  const Case cases[] = {
      {"first downloaded audio", TargetType::Asset, {{"a.wav"}, {"b.wav"}}, "a.wav"},
      {"a pack has none", TargetType::Pack, {{"a.wav"}}, ""},
      {"audio wins over a program", TargetType::Asset, {{"p.sfz"}, {"Samples/z.flac"}, {"q.sfz"}}, "Samples/z.flac"},
      {"the last program without audio", TargetType::Asset, {{"notes.txt"}, {"p.sfz"}, {"q.SFZ"}}, "q.SFZ"},
      {"the first file without audio or program", TargetType::Asset, {{"a.txt"}, {"b.txt"}}, "a.txt"},
      {"includes are never it", TargetType::Asset, {{"a.wav", SoundId("1"), "include"}, {"b.txt"}}, "b.txt"},
      {"only includes", TargetType::Asset, {{"a.wav", SoundId("1"), "include"}}, ""},
      {"other sounds' files", TargetType::Asset, {{"a.wav", SoundId("2")}, {"b.ogg"}}, "b.ogg"},
      {"files that did not come down", TargetType::Asset, {{"a.wav", SoundId("1"), "audio", false}}, ""},
      {"unsafe paths", TargetType::Asset, {{"../a.wav"}, {"b.mp3"}}, "b.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryDownload download;
    download.folder = folder;
    download.state.type = c.type;
    download.state.id = SoundId("1");
    for (const File& file : c.files) {
      ManifestFile entry;
      entry.path = file.path;
      entry.assetId = file.assetId;
      entry.role = file.role;
      download.manifest.files.push_back(entry);
      // A file counts as downloaded only by having an entry in report.files; the hash stored there
      // plays no part in the choice.
      if (file.downloaded) download.report.files[file.path] = "00";
    }
    // The expected primary is the normalized absolute folder joined with the relative path; no
    // primary is an empty path.
    EXPECT_EQ(download.PrimaryFile(), c.primary.empty() ? fs::path() : base / c.primary);
  }
}

}  // namespace
}  // namespace kelvara
