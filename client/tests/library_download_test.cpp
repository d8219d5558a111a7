// Library downloads through the real transport from the fake service, recorded in the library's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "client/client.h"
#include "client/json_access.h"
#include "client/library.h"
#include "client/tests/download_fixture.h"
#include "tests/support/wait_for.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using fake::SoundId;
using padloom::test::WaitFor;
using nlohmann::json;

// Adds helpers to the download fixture: one builds a library on the client's API base, others add
// catalogue sounds and manifest entries, and two read the library's meta folder.
class LibraryDownloadTest : public DownloadTest {
 protected:
  // A library of the client's API base in a folder of the test's own.
  Library MakeLibrary(const Client& client, const std::string& name = "library") const {
    return Library(Folder(name), client.apiBase());
  }

  // A sound of the catalogue, in a pack when `packTitle` is set.
  static void AddSound(fake::FakeService& service, const std::string& id, const std::string& title,
                       const std::string& packTitle = "") {
    json asset = {{"id", id}, {"kind", "sample"}, {"title", title}};
    // A sound in a pack gets the pack id "pk_" plus its own id and the slug "the-pack". The pack
    // title becomes a folder level.
    if (!packTitle.empty()) asset["pack"] = {{"id", "pk_" + id}, {"slug", "the-pack"}, {"title", packTitle}};
    service.AddAsset(std::move(asset));
  }

  // A manifest entry of `assetId` for a served file.
  static json Entry(const fake::FakeService& service, const std::string& key, const std::string& path,
                    const std::string& assetId) {
    json entry = service.ManifestEntry(key, path);
    // The entry is rebound to the sound it belongs to.
    entry["asset_id"] = assetId;
    return entry;
  }

  static json ReadState(const fs::path& root) { return json::parse(ReadFile(root / ".kelvara/state.json")); }

  static std::vector<std::string> MetaEntries(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing meta folder an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(root / ".kelvara", ec)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(LibraryDownloadTest, ASoundOfAPackGetsAFolderOfItsOwnAndIsRecorded) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, SoundId("kick"), "Round Kick", "Starter Kit");
  const std::string kick = Content(1, 5000);
  const std::string zones = "<region> sample=Kick.wav\n";
  service.AddFile("kick", kick);
  service.AddFile("zones", zones);
  // The .sfz entry comes first, but PrimaryFile is still Kick.wav.
  const json manifest = fake::FakeService::Manifest(
      SoundId("kick"), {Entry(service, "zones", "Kick.sfz", SoundId("kick")), Entry(service, "kick", "Kick.wav", SoundId("kick"))});
  ScriptManifest(service, manifest);
  Library library = MakeLibrary(*client);

  const Result<LibraryDownload> first = client->DownloadToLibrary(kAsset, library, Options());

  ASSERT_TRUE(first.ok()) << first.error().ToString();
  // A sound in a pack lands under Sounds/<pack title>/<sound title>.
  const fs::path folder = fs::absolute(library.root / "Sounds/Starter Kit/Round Kick").lexically_normal();
  EXPECT_EQ(first.value().folder, folder);
  EXPECT_EQ(first.value().PrimaryFile(), folder / "Kick.wav");
  const TargetState& state = first.value().state;
  EXPECT_EQ(state.title, "Round Kick");
  EXPECT_EQ(state.slug, "the-pack");
  EXPECT_EQ(state.folder, "Sounds/Starter Kit/Round Kick");
  EXPECT_EQ(state.entitlementId, "ent_ast_KICK0000000000000000000000");
  EXPECT_EQ(state.files, (std::map<std::string, std::string>{{"Kick.sfz", HashOf(zones)}, {"Kick.wav", HashOf(kick)}}));
  EXPECT_TRUE(state.complete);
  // syncedAt is taken from the fixture clock, which still reads kStart.
  EXPECT_EQ(state.syncedAt, FormatIsoTime(kStart));
  EXPECT_EQ(ReadFile(folder / "Kick.wav"), kick);
  const json saved = ReadState(library.root);
  // Targets are keyed "asset:<id>", and the state also records the API base it belongs to.
  EXPECT_EQ(saved["targets"]["asset:ast_KICK0000000000000000000000"]["folder"], "Sounds/Starter Kit/Round Kick");
  EXPECT_EQ(saved["api"], client->apiBase());
  // The lock file is gone, and no temporary file is left.
  EXPECT_EQ(MetaEntries(library.root), std::vector<std::string>{"state.json"});

  // Again, an hour later, in a new library object: the recorded folder, nothing fetched, a new time.
  clock_.now += 3600000;
  ScriptManifest(service, manifest);
  // A fresh object on the same root must find the folder from the saved state alone.
  Library again = MakeLibrary(*client);
  const Result<LibraryDownload> second = client->DownloadToLibrary({TargetType::Asset, SoundId("kick")}, again, Options());
  ASSERT_TRUE(second.ok()) << second.error().ToString();
  EXPECT_EQ(second.value().folder, folder);
  // Both recorded hashes still match, so both files are skipped. The kick file was requested once
  // in total, and the asset was not looked up again.
  EXPECT_EQ(second.value().report.skipped, 2);
  EXPECT_EQ(service.FileRequests("kick").size(), 1u);
  EXPECT_EQ(service.RequestsTo("/v1/assets/ast_KICK0000000000000000000000").size(), 1u);
  EXPECT_EQ(second.value().state.syncedAt, FormatIsoTime(kStart + 3600000));
}

TEST_F(LibraryDownloadTest, FilesDeletedOrChangedByHandAreFoundAndFetchedAgain) {
  struct Case {
    const char* name;
    void (*touch)(const fs::path&);
    bool presentAfterTouch;
    size_t getsAgain;
  };
  // Each case touches the downloaded file. Deleting it or appending a byte makes it differ from
  // its recorded hash, which must cause exactly one new fetch.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true, 0},
      {"deleted", [](const fs::path& file) { fs::remove(file); }, false, 1},
      {"changed", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "x"; }, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    AddSound(service, SoundId("kick"), "Kick");
    const std::string kick = Content(2, 3000);
    service.AddFile("kick", kick);
    const json manifest = fake::FakeService::Manifest(SoundId("kick"), {Entry(service, "kick", "Drums/kick.wav", SoundId("kick"))});
    ScriptManifest(service, manifest);
    ScriptManifest(service, manifest);
    Library library = MakeLibrary(*client, c.name);
    ASSERT_TRUE(client->DownloadToLibrary({TargetType::Asset, SoundId("kick")}, library, Options()).ok());

    // What a reader of the library finds without the lock.
    Library reader(library.root, client->apiBase());
    ASSERT_TRUE(reader.LoadState().ok());
    const TargetState* found = reader.Find({TargetType::Asset, SoundId("kick")});
    ASSERT_NE(found, nullptr);
    // The same id under the pack type is a different key, so nothing is found.
    EXPECT_EQ(reader.Find({TargetType::Pack, SoundId("kick")}), nullptr);
    const Result<fs::path> file = reader.ResolveFile(*found, "Drums/kick.wav");
    ASSERT_TRUE(file.ok());
    c.touch(file.value());
    EXPECT_EQ(fs::exists(file.value()), c.presentAfterTouch);
    // The file matches its recorded hash only in the untouched case.
    EXPECT_EQ(HashOf(ReadFile(file.value())) == found->files.at("Drums/kick.wav"), c.getsAgain == 0);

    const Result<LibraryDownload> again = client->DownloadToLibrary({TargetType::Asset, SoundId("kick")}, library, Options());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(service.FileRequests("kick").size(), 1 + c.getsAgain);
    // After the second call the file holds the served content again in every case.
    EXPECT_EQ(ReadFile(file.value()), kick);
  }
}

// Both sounds are titled "Kick" and ship a file named kick.wav.
TEST_F(LibraryDownloadTest, TwoSoundsWithFilesOfOneNameKeepTheirOwnFiles) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, SoundId("a"), "Kick");
  AddSound(service, SoundId("b"), "Kick");
  service.AddFile("a", Content(3, 2000));
  service.AddFile("b", Content(4, 2500));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("a"), {Entry(service, "a", "kick.wav", SoundId("a"))}));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("b"), {Entry(service, "b", "kick.wav", SoundId("b"))}));
  Library library = MakeLibrary(*client);

  const Result<LibraryDownload> a = client->DownloadToLibrary({TargetType::Asset, SoundId("a")}, library, Options());
  const Result<LibraryDownload> b = client->DownloadToLibrary({TargetType::Asset, SoundId("b")}, library, Options());

  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().state.folder, "Sounds/Kick");
  // The second sound's folder name is suffixed with its id so it does not share the first's
  // folder.
  EXPECT_EQ(b.value().state.folder, "Sounds/Kick (ast_B0000000000000000000000000)");
  EXPECT_EQ(ReadFile(a.value().PrimaryFile()), Content(3, 2000));
  EXPECT_EQ(ReadFile(b.value().PrimaryFile()), Content(4, 2500));
  EXPECT_EQ(ReadState(library.root)["targets"].size(), 2u);
}

TEST_F(LibraryDownloadTest, APacksFolderIsItsTitleOnTheServiceOrElseItsId) {
  struct Case {
    const char* name;
    fake::Reply pack;
    std::string folder;
    std::string title;
  };
  const Case cases[] = {
      {"titled", fake::Reply::Json(200, {{"id", "pk_1"}, {"slug", "neon"}, {"title", "Neon Circuits"}}),
       "Neon Circuits", "Neon Circuits"},
      {"lookup refused", fake::Problem(404, "not_found", "no such pack"), "pk_1", "pk_1"},
      {"untitled", fake::Reply::Json(200, {{"id", "pk_1"}, {"slug", "neon"}}), "pk_1", "pk_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService service;
    const auto client = MakeClient(service);
    // The pack lookup is answered per case. A refused lookup does not fail the download, and an
    // untitled pack falls back to its id for both folder and title.
    service.Enqueue("GET", "/v1/packs/pk_1", c.pack);
    service.AddFile("loop", Content(5, 1000));
    json manifest = fake::FakeService::Manifest("pk_1", {Entry(service, "loop", "Loops/loop.wav", SoundId("loop"))});
    // The manifest names the pack as its target instead of the sound.
    manifest["target"] = {{"type", "pack"}, {"id", "pk_1"}};
    ScriptManifest(service, manifest);
    Library library = MakeLibrary(*client, c.name);

    const Result<LibraryDownload> result = client->DownloadToLibrary({TargetType::Pack, "pk_1"}, library, Options());

    ASSERT_TRUE(result.ok()) << result.error().ToString();
    EXPECT_EQ(result.value().state.folder, c.folder);
    EXPECT_EQ(result.value().state.title, c.title);
    // A pack download has no primary file.
    EXPECT_EQ(result.value().PrimaryFile(), fs::path());
    EXPECT_EQ(ReadFile(library.root / c.folder / "Loops/loop.wav"), Content(5, 1000));
  }
}

TEST_F(LibraryDownloadTest, AHeldLockOrAnotherServiceStopsTheCallBeforeAnyRequest) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  Library library = MakeLibrary(*client);
  {
    // Held as another module of this process would hold it.
    Result<LibraryLock> held = AcquireLibraryLock(library.root);
    ASSERT_TRUE(held.ok());
    const Result<LibraryDownload> refused = client->DownloadToLibrary({TargetType::Asset, SoundId("kick")}, library, Options());
    EXPECT_EQ(refused.error().code, "library_locked");
    EXPECT_EQ(refused.error().message,
              "the library folder is in use by another process (pid " + std::to_string(getpid()) + ")");
    EXPECT_EQ(ProbeLibraryForDownload(library.root).error().code, "library_locked");
  }
  // Once the lock goes out of scope the folder is free again, and no state was written.
  EXPECT_TRUE(ProbeLibraryForDownload(library.root).ok());
  EXPECT_FALSE(fs::exists(library.root / ".kelvara/state.json"));

  // A state file recorded for another API base.
  const std::string otherState = R"({"version": 1, "api": "https://api.elsewhere.test", "targets": {}})";
  std::ofstream(library.root / ".kelvara/state.json") << otherState;
  const Result<LibraryDownload> other = client->DownloadToLibrary({TargetType::Asset, SoundId("kick")}, library, Options());
  EXPECT_EQ(other.error().code, "other_api");
  // The foreign state is refused unchanged before any request, and no lock file is left behind.
  EXPECT_EQ(ReadFile(library.root / ".kelvara/state.json"), otherState);
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(MetaEntries(library.root), std::vector<std::string>{"state.json"});
}

TEST_F(LibraryDownloadTest, OneMissingFileAmongTenLeavesTheSoundIncomplete) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, SoundId("kit"), "Kit");
  std::vector<json> entries;
  for (int i = 0; i < 10; ++i) {
    const std::string key = "f" + std::to_string(i);
    // No file is served for f6, so its fetch ends in a 404.
    if (i != 6) service.AddFile(key, Content(i, 700));
    entries.push_back(Entry(service, key, key + ".wav", SoundId("kit")));
  }
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("kit"), entries));
  Library library = MakeLibrary(*client);

  const Result<LibraryDownload> result = client->DownloadToLibrary({TargetType::Asset, SoundId("kit")}, library, Options());

  // One failed file does not fail the call; it is reported, and the target is saved as incomplete.
  ASSERT_TRUE(result.ok()) << result.error().ToString();
  EXPECT_EQ(result.value().state.files.size(), 9u);
  EXPECT_EQ(result.value().state.files.count("f6.wav"), 0u);
  EXPECT_FALSE(result.value().state.complete);
  ASSERT_EQ(result.value().report.failed.size(), 1u);
  EXPECT_EQ(result.value().report.failed[0].error.code, "http_404");
  const json saved = ReadState(library.root)["targets"]["asset:ast_KIT00000000000000000000000"];
  EXPECT_EQ(saved["complete"], false);
  EXPECT_EQ(saved["files"].size(), 9u);
}

TEST_F(LibraryDownloadTest, TargetsRecordedMeanwhileSurviveTheSave) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, SoundId("a"), "Snare");
  service.AddFile("a", Content(6, 900));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("a"), {Entry(service, "a", "snare.wav", SoundId("a"))}));
  // This object loads the state before the other object saves a pack.
  Library stale = MakeLibrary(*client);
  ASSERT_TRUE(stale.LoadState().ok());
  // Another process records a pack after this one loaded.
  Library other = MakeLibrary(*client);
  TargetState pack;
  pack.id = "pk_other";
  pack.folder = "Other";
  other.Put(pack);
  ASSERT_TRUE(other.SaveState().ok());

  // The save must merge with what is on disk at save time rather than write this object's stale
  // map.
  ASSERT_TRUE(client->DownloadToLibrary({TargetType::Asset, SoundId("a")}, stale, Options()).ok());

  const json targets = ReadState(stale.root)["targets"];
  EXPECT_TRUE(targets.contains("pack:pk_other"));
  EXPECT_TRUE(targets.contains("asset:ast_A0000000000000000000000000"));
  // The merged pack is also in this object's own map afterwards.
  EXPECT_NE(stale.Find({TargetType::Pack, "pk_other"}), nullptr);
}

TEST_F(LibraryDownloadTest, AFailedManifestRecordsNothingAndAFailedSaveKeepsTheFiles) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, SoundId("a"), "Snare");
  service.Enqueue("POST", "/v1/downloads", fake::Problem(403, "not_acquired", "acquire this asset first"));
  Library library = MakeLibrary(*client);
  // A refused manifest records no target and creates no meta folder.
  const Result<LibraryDownload> refused = client->DownloadToLibrary({TargetType::Asset, SoundId("a")}, library, Options());
  EXPECT_EQ(refused.error().httpStatus, 403);
  EXPECT_TRUE(library.targets.empty());
  EXPECT_TRUE(MetaEntries(library.root).empty());

  service.AddFile("a", Content(7, 900));
  ScriptManifest(service, fake::FakeService::Manifest(SoundId("a"), {Entry(service, "a", "snare.wav", SoundId("a"))}));
  // A folder where the state file belongs.
  fs::create_directories(library.root / ".kelvara/state.json/x");
  const Result<LibraryDownload> unsaved = client->DownloadToLibrary({TargetType::Asset, SoundId("a")}, library, Options());
  EXPECT_EQ(unsaved.error().code, "io");
  // The downloaded file stays on disk, and the target stays in memory, though the save reported
  // "io".
  EXPECT_EQ(ReadFile(library.root / "Sounds/Snare/snare.wav"), Content(7, 900));
  ASSERT_NE(library.Find({TargetType::Asset, SoundId("a")}), nullptr);
  // The only entry is the blocking directory, so no temporary file is left.
  EXPECT_EQ(MetaEntries(library.root), std::vector<std::string>{"state.json"});
}

TEST_F(LibraryDownloadTest, ARecordedFolderOutsideTheRootIsRefused) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  Library library = MakeLibrary(*client);
  // One recorded folder climbs out of the root, and the other resolves into the meta folder.
  const std::string state = R"({"version": 1, "api": ")" + client->apiBase() + R"(", "targets": {
      "asset:ast_A0000000000000000000000000": {"type": "asset", "id": "ast_A0000000000000000000000000", "folder": "../escaped"},
      "asset:ast_B0000000000000000000000000": {"type": "asset", "id": "ast_B0000000000000000000000000", "folder": "Sounds/../.kelvara"}}})";
  fs::create_directories(library.root / ".kelvara");
  std::ofstream(library.root / ".kelvara/state.json") << state;
  for (const std::string& id : {SoundId("a"), SoundId("b")}) {
    SCOPED_TRACE(id);
    const Result<LibraryDownload> refused = client->DownloadToLibrary({TargetType::Asset, id}, library, Options());
    EXPECT_EQ(refused.error().kind, ErrorKind::UnsafePath);
  }
  // Both are refused from the loaded state, before any request.
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(LibraryDownloadTest, LeftoverPartFilesOfADayAgoAreSweptUnderTheLock) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  AddSound(service, "as_kick", "Kick");
  service.AddFile("kick", Content(1, 3000));
  ScriptManifest(service, fake::FakeService::Manifest("as_kick", {Entry(service, "kick", "Kick.wav", "as_kick")}));
  Library library = MakeLibrary(*client);
  const std::string token(32, 'a');
  struct Case {
    std::string path;
    bool old;
    bool swept;
  };
  // The rows show which leftovers are swept. Only names of the form "." + base + "." + a
  // 32-character token + ".part" qualify, and only when older than a day and outside .kelvara. A
  // token of 'G' characters, a missing token, a missing leading dot or an empty base name is kept.
  const Case cases[] = {
      {"Sounds/Other/.Snare.wav." + token + ".part", true, true},
      {"Pack/deep/er/.x." + token + ".part", true, true},
      {"Sounds/Other/.Hat.wav." + token + ".part", false, false},
      {"Pack/.x.wav.part", true, false},
      {"Pack/x.wav." + token + ".part", true, false},
      {"Pack/.x." + std::string(32, 'G') + ".part", true, false},
      {"Pack/." + token + ".part", true, false},
      {".kelvara/.state." + token + ".part", true, false},
  };
  // 25 hours back is safely past the one-day age.
  const auto dayAndMore = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const Case& c : cases) {
    fs::create_directories((library.root / c.path).parent_path());
    std::ofstream(library.root / c.path) << "left";
    // Only rows marked old are backdated; the fresh one stays recent.
    if (c.old) fs::last_write_time(library.root / c.path, dayAndMore);
  }
  // A link named like ours: neither it nor what it names is touched.
  const fs::path outside = root_ / "outside.part";
  std::ofstream(outside) << "keep";
  fs::last_write_time(outside, dayAndMore);
  // The link and its target are both backdated and named like a leftover.
  fs::create_symlink(outside, library.root / ("Pack/.link." + token + ".part"));

  ASSERT_TRUE(client->DownloadToLibrary(kAsset, library, Options()).ok());

  for (const Case& c : cases) EXPECT_EQ(fs::exists(library.root / c.path), !c.swept) << c.path;
  EXPECT_TRUE(fs::is_symlink(library.root / ("Pack/.link." + token + ".part")));
  EXPECT_EQ(ReadFile(outside), "keep");
}

// A link planted as the meta folder never carries the lock or the state out of the library.
TEST_F(LibraryDownloadTest, APlantedMetaFolderLinkIsRefused) {
  fake::FakeService service;
  const auto client = MakeClient(service);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "lock") << "foreign";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // All four plants must be refused with the same kind and message. The plants are a link to a
  // folder outside the root, a link to a folder inside it, a dangling link and a plain file.
  const Case cases[] = {
      {"link to a folder outside", [&](const fs::path& meta) { fs::create_directory_symlink(elsewhere, meta); }},
      {"link to a folder inside", [&](const fs::path& meta) {
         fs::create_directories(meta.parent_path() / "Sounds");
         fs::create_directory_symlink(meta.parent_path() / "Sounds", meta);
       }},
      {"dangling link", [&](const fs::path& meta) { fs::create_symlink(root_ / "nowhere", meta); }},
      {"a file", [&](const fs::path& meta) { std::ofstream(meta) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library library = MakeLibrary(*client, c.name);
    fs::create_directories(library.root);
    c.plant(library.root / ".kelvara");

    const Result<LibraryDownload> refused = client->DownloadToLibrary(kAsset, library, Options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::UnsafePath);
    EXPECT_EQ(refused.error().message, "unsafe path \".kelvara\": not a folder of the library");
    // LoadState and SaveState refuse the planted folder as well, not only the download.
    EXPECT_EQ(library.LoadState().error().kind, ErrorKind::UnsafePath);
    EXPECT_EQ(library.SaveState().error().kind, ErrorKind::UnsafePath);
  }
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(ReadFile(elsewhere / "lock"), "foreign");
  EXPECT_FALSE(fs::exists(elsewhere / "state.json"));
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(Listing(elsewhere, root_ / "none"), std::set<std::string>{"lock"});
}

// A transfer that trickles holds no lock of the library: another sound comes down and is recorded beside
// it. A second caller for the trickling sound joins its transfer instead of fetching the file again, and
// its own cancel flag ends its wait; so does the first caller's.
TEST_F(LibraryDownloadTest, ATricklingTransferHoldsNoLockAndIsSharedByCallersOfItsSound) {
  fake::FakeService service;
  // Real time is used, because the test waits on transfers that are actually held.
  const auto client = MakeClient(service, /*realTime=*/true);
  const Target slow{TargetType::Asset, SoundId("kick01")};
  const Target quick{TargetType::Asset, SoundId("snare01")};
  for (const Target& target : {slow, quick}) ASSERT_TRUE(client->Acquire(target, false).ok());
  // Counts transfers of the slow sound. The count is cumulative across both rounds, so each round
  // compares against its own starting value.
  const auto slowTransfers = [&] { return service.Count("GET /dl/" + slow.id); };
  Library library = MakeLibrary(*client);

  // In the first round the first caller cancels. In the second the held answer is released.
  for (const bool firstCancels : {true, false}) {
    SCOPED_TRACE(firstCancels ? "the first caller cancels" : "the transfer is let go");
    // The service lets a cancelled transfer's held answer go only once it notices the closed connection.
    service.ReleaseHeld();
    // The previous round's held answer must be gone before this round starts counting.
    ASSERT_TRUE(WaitFor([&] { return service.HeldAnswers() == 0; }));
    // A trickle that is let go still sends all but its last byte slowly, past the client's lowest speed:
    // the transfer that is let go is held silent instead, and then comes at once.
    service.HoldAnswers(firstCancels ? fake::Hold::Trickle : fake::Hold::Silent, "GET /dl/" + slow.id);
    const int transfersBefore = slowTransfers();
    std::atomic<bool> firstCancel{false};
    DownloadOptions first = Options();
    first.cancel = &firstCancel;
    std::optional<Result<LibraryDownload>> firstResult;
    // The first caller runs on its own thread with its own Library object on the same root.
    std::thread holder([&] {
      Library own = MakeLibrary(*client);
      firstResult = client->DownloadToLibrary(slow, own, first);
    });
    // Waits until the slow transfer has started and its answer is held.
    ASSERT_TRUE(WaitFor([&] { return slowTransfers() == transfersBefore + 1 && service.HeldAnswers() == 1; }));

    // The lock is free while the slow transfer is under way.
    EXPECT_TRUE(ProbeLibraryLock(library.root).ok());
    const Result<LibraryDownload> beside = client->DownloadToLibrary(quick, library, Options());
    ASSERT_TRUE(beside.ok()) << beside.error().ToString();
    EXPECT_TRUE(ReadState(library.root)["targets"].contains("asset:" + quick.id));

    // The flag is set before the call, so the joining caller returns Cancelled at once instead of
    // waiting.
    std::atomic<bool> joinCancel{true};
    DownloadOptions cancelled = Options();
    cancelled.cancel = &joinCancel;
    Library other = MakeLibrary(*client);
    EXPECT_EQ(client->DownloadToLibrary(slow, other, cancelled).error().kind, ErrorKind::Cancelled);

    if (firstCancels) {
      firstCancel = true;
      holder.join();
      ASSERT_TRUE(firstResult.has_value());
      EXPECT_EQ(firstResult->error().kind, ErrorKind::Cancelled);
      // Cancelling opened no new transfer.
      EXPECT_EQ(slowTransfers(), transfersBefore + 1);
      // The next caller fetches it again by itself, held as before.
      continue;
    }
    service.ReleaseHeld();
    holder.join();
    ASSERT_TRUE(firstResult.has_value());
    ASSERT_TRUE(firstResult->ok()) << firstResult->error().ToString();
    EXPECT_TRUE(firstResult->value().state.complete);
    // A later caller finds the file already recorded, downloads nothing and opens no transfer.
    const Result<LibraryDownload> again = client->DownloadToLibrary(slow, other, Options());
    ASSERT_TRUE(again.ok()) << again.error().ToString();
    EXPECT_EQ(again.value().report.downloaded, 0);
    EXPECT_EQ(slowTransfers(), transfersBefore + 1);
    // Both targets are in the saved state, so the saves of the two callers merged.
    const json targets = ReadState(library.root)["targets"];
    EXPECT_TRUE(targets.contains("asset:" + quick.id));
    EXPECT_TRUE(targets.contains("asset:" + slow.id));
  }
}

// Two callers that want one sound at once: one transfer, and both get the sound as recorded.
TEST_F(LibraryDownloadTest, OneSoundWantedTwiceAtOnceIsFetchedOnce) {
  fake::FakeService service;
  const auto client = MakeClient(service, /*realTime=*/true);
  const Target target{TargetType::Asset, SoundId("hat01")};
  ASSERT_TRUE(client->Acquire(target, false).ok());
  // Held until both callers are in: the second can only find the first's transfer under way.
  service.HoldAnswers(fake::Hold::Silent, "GET /dl/" + target.id);
  std::vector<std::optional<Result<LibraryDownload>>> results(2);
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] {
      // Each caller has its own Library object on the same root.
      Library library = MakeLibrary(*client);
      result = client->DownloadToLibrary(target, library, Options());
    });
  }
  WaitFor([&] { return service.HeldAnswers() != 0; });
  // Only one transfer of the sound is held, not two.
  ASSERT_EQ(service.HeldAnswers(), 1);
  // The second caller may still be on its way to the flight; a late one finds the file intact.
  service.ReleaseHeld();
  for (std::thread& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value() && result->ok());
    // Both callers end with the same recorded files.
    EXPECT_EQ(result->value().state.files, results[0]->value().state.files);
    EXPECT_FALSE(result->value().PrimaryFile().empty());
  }
  // The sound was transferred once in total.
  EXPECT_EQ(service.Count("GET /dl/" + target.id), 1);
}

// A file that fails for a passing reason is tried again, but the library is let go between the attempts
// so that others may download meanwhile; a file that does not decode is fetched anew whatever lies there.
TEST_F(LibraryDownloadTest, TheLibraryIsFreeBetweenAttemptsAndADamagedFileIsFetchedAnew) {
  fake::FakeService service;
  service.AcceptToken("tok");
  // This probe shares the library's folder, and only its root is used.
  const Library probe(Folder("library"), "");
  std::vector<bool> freeBetweenAttempts;
  ClientConfig config;
  config.apiBaseUrl = service.base() + "/v1";
  config.clientId = "padloom-test";
  config.transport = transport_;
  config.tokenStore = MakeMemoryTokenStore();
  config.tokenStore->Save(NormalizeBaseUrl(config.apiBaseUrl), {"tok", "", 0, "", "padloom-test"});
  config.sleep = [&](int32_t, const std::atomic<bool>*) {
    // The lock from AcquireLibraryLock is released when the temporary result is destroyed. A
    // success here shows the download had let the library go during the wait.
    freeBetweenAttempts.push_back(AcquireLibraryLock(probe.root).ok());
    return true;
  };
  Client client(std::move(config));
  const std::string kick = Content(3, 4000);
  service.AddFile("kick", kick);
  // The first two file requests fail, one unavailable and one dropped mid-body, and the third
  // succeeds. That gives three requests and two waits.
  service.AddFileFaults("kick", {fake::FileFault::Unavailable, fake::FileFault::DropMidBody});
  json entry = Entry(service, "kick", "Kick.wav", "as_kick");
  // Unverified: nothing but a failed decode can tell a damaged copy.
  entry.erase("sha256");
  entry.erase("size_bytes");
  // Four manifests are scripted for this test's calls, the retried download and the repair.
  for (int i = 0; i < 4; ++i) ScriptManifest(service, fake::FakeService::Manifest("as_kick", {entry}));
  Library library(probe.root, client.apiBase());

  const Result<LibraryDownload> slow = client.DownloadToLibrary(kAsset, library, Options());

  ASSERT_TRUE(slow.ok()) << slow.error().ToString();
  EXPECT_EQ(freeBetweenAttempts, (std::vector<bool>{true, true}));
  EXPECT_EQ(service.FileRequests("kick").size(), 3u);
  EXPECT_TRUE(slow.value().state.complete);
  const fs::path file = slow.value().folder / "Kick.wav";
  EXPECT_EQ(ReadFile(file), kick);

  // With no hash or size recorded, only the refetch list below can bring the file back.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "cut";
  DownloadOptions repair = Options();
  // Other.wav is not in the manifest, and the call still succeeds.
  repair.refetch = {"Kick.wav", "Other.wav"};
  const Result<LibraryDownload> repaired = client.DownloadToLibrary(kAsset, library, repair);
  ASSERT_TRUE(repaired.ok()) << repaired.error().ToString();
  // Kick.wav is fetched again exactly once.
  EXPECT_EQ(service.FileRequests("kick").size(), 4u);
  EXPECT_EQ(ReadFile(file), kick);
  EXPECT_TRUE(repaired.value().state.complete);
  EXPECT_EQ(ReadState(library.root)["targets"]["asset:" + SoundId("kick")]["complete"], true);
}

}  // namespace
}  // namespace kelvara
