// Saving, opening and deleting kits through the plug-in object against the fake service: the kit
// document, the save requests, uploads of local files and the status texts the user reads.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "client/library.h"
#include "core/app_folder.h"
#include "cloud/cache_files.h"
#include "cloud/tests/service_session.h"
#include "core/kit_json.h"
#include "core/tests/audio_fixtures.h"
#include "plugin/tests/plugin_fixture.h"
#include "tests/support/clap_process.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using kelvara::fake::Problem;
using kelvara::fake::SoundId;

constexpr uint32_t kBlock = 512;

fs::path Folder() {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  fs::path folder = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / "kit-save";
  fs::create_directories(folder);
  return folder;
}

// A mono FLAC sine of half a second.
std::string WriteTone(const std::string& name, double hz) {
  const fs::path path = Folder() / name;
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return path.string();
  std::vector<float> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  }
  EXPECT_EQ(sf_writef_float(file, samples.data(), 24000), 24000);
  sf_close(file);
  return path.string();
}

std::string ViewStatus(PadloomPlugin& plugin) { return ViewOf(plugin.Cloud()).kit_status; }

// A plug-in object whose session talks to the fake service.
class KitSaveTest : public ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    plugin_ = MakePlugin(host_);
  }
  void TearDown() override {
    plugin_.reset();
    ServiceSessionTest::TearDown();
  }

  static std::unique_ptr<PadloomPlugin> MakePlugin(FakeHost& host) {
    auto plugin = std::make_unique<PadloomPlugin>(host.clap());
    EXPECT_TRUE(plugin->Init());
    EXPECT_TRUE(plugin->Activate(48000.0, 1, kBlock));
    return plugin;
  }

  PadloomPlugin& P() { return *plugin_; }

  static bool PumpUntil(PadloomPlugin& plugin, const std::function<bool()>& done) {
    return WaitFor([&] {
      plugin.OnMainThread();
      return done();
    });
  }
  bool SaveSettled() { return PumpUntil(P(), [&] { return !Inside(P()).saving; }); }

  // The level of the left channel after a note on `key`, over a quarter of a second, once whatever
  // played before has died away.
  static double NoteLevel(PadloomPlugin& plugin, int key) {
    AudioBlock block(kBlock);
    for (uint32_t done = 0; done < 48000; done += kBlock) {
      block.events.Clear();
      const clap_process process = block.Process(kBlock);
      EXPECT_EQ(plugin.Process(&process), CLAP_PROCESS_CONTINUE);
    }
    double sum = 0.0;
    size_t count = 0;
    for (uint32_t done = 0; done < 12000; done += kBlock) {
      block.events.Clear();
      if (done == 0) block.events.NoteOn(0, static_cast<int16_t>(key), 1.0);
      const clap_process process = block.Process(kBlock);
      EXPECT_EQ(plugin.Process(&process), CLAP_PROCESS_CONTINUE);
      for (uint32_t i = 0; i < kBlock; ++i) sum += std::pow(static_cast<double>(block.Channel(0)[i]), 2.0);
      count += kBlock;
    }
    return std::sqrt(sum / static_cast<double>(count));
  }

  FakeHost host_;
  std::unique_ptr<PadloomPlugin> plugin_;
};

TEST_F(KitSaveTest, DocumentAndRequestsFollowTheKitAndItsIdentity) {
  StoreSignIn();
  P().EditPad(0, [](Pad& pad) { pad.asset_id = "ast_A0000000000000000000000000"; });
  P().EditPad(1, [](Pad& pad) { pad.asset_id = "ast_A0000000000000000000000000"; });
  P().EditPad(2, [](Pad& pad) { pad.asset_id = "ast_B0000000000000000000000000"; });
  Inside(P()).sounds["ast_A0000000000000000000000000"].title = "Kick";
  Inside(P()).params[0].store(0.5);

  nlohmann::json document = P().BuildKitDocument();
  EXPECT_EQ(document["format"], "Kelvara kit");
  EXPECT_EQ(document["title"], "Untitled kit");
  EXPECT_EQ(document["visibility"], "private");
  EXPECT_FALSE(document.contains("id"));
  // One member per sound, and none for a sound without its description.
  EXPECT_EQ(document["sounds"].size(), 1u);
  EXPECT_EQ(document["sounds"]["ast_A0000000000000000000000000"]["title"], "Kick");
  EXPECT_EQ(KitFromJson(document["kit"]).pads[2].asset_id, "ast_B0000000000000000000000000");

  // Someone else's kit: "Save" makes a new kit in the account, which the fake then holds.
  Inside(P()).meta = KitMeta{"kit_foreign", "", "public", false, "other"};
  Inside(P()).status = "left from opening";
  ASSERT_TRUE(P().SaveKitToCloud(false, false));
  EXPECT_TRUE(Inside(P()).status.empty());
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(ViewStatus(P()), "Saved on Kelvara.");
  ASSERT_EQ(service.KitCount(), 1u);
  EXPECT_NE(Inside(P()).meta.id, "kit_foreign");
  EXPECT_TRUE(Inside(P()).meta.title.empty());
  const std::optional<nlohmann::json> stored = service.StoredKit(Inside(P()).meta.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["title"], "Untitled kit");
  EXPECT_EQ((*stored)["data"]["volume"], 0.5);
  EXPECT_EQ(KitFromJson((*stored)["data"]).pads[0].asset_id, "ast_A0000000000000000000000000");

  // Now the kit is one's own: "Save" updates it, "Save as new" makes another.
  ASSERT_TRUE(P().SaveKitToCloud(false, false));
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(service.KitCount(), 1u);
  ASSERT_TRUE(P().SaveKitToCloud(true, false));
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(service.KitCount(), 2u);
}

// A save sends a sound's own bytes, not what its file holds past them, and content sent once is not
// sent again: a pad given the same file is not asked about, and one given a copy of it under another
// name gets the same sound.
TEST_F(KitSaveTest, UploadsSendTheSoundAloneAndEachContentOnce) {
  StoreSignIn();
  ASSERT_TRUE(PumpUntil(P(), [&] { return P().Cloud().IsSignedIn(); }));
  const std::string tone = WriteTone("own extent.flac", 330.0);
  std::string sound(fs::file_size(tone), '\0');
  std::ifstream(tone, std::ios::binary).read(sound.data(), static_cast<std::streamsize>(sound.size()));
  const std::string trailing = (Folder() / "with notes.flac").string();
  std::ofstream(trailing, std::ios::binary) << sound << "\n" << std::string(620, 'n');
  const std::string copy = (Folder() / "copy.flac").string();
  std::ofstream(copy, std::ios::binary) << sound;
  const auto loaded = [&](const std::vector<std::string>& paths) {
    return PumpUntil(P(), [&] {
      return std::all_of(paths.begin(), paths.end(),
                         [&](const std::string& path) { return P().GetSoundBuffer("file:" + path) != nullptr; });
    });
  };
  ASSERT_EQ(P().LoadFilesToPads(0, {trailing}), 1);
  ASSERT_TRUE(loaded({trailing}));
  ASSERT_TRUE(P().SaveKitToCloud(false, true));
  ASSERT_TRUE(SaveSettled());
  ASSERT_EQ(service.Uploads().size(), 1u);
  const kelvara::fake::FakeUpload sent = service.Uploads()[0];
  EXPECT_EQ(sent.storedBody, sound);
  EXPECT_EQ(sent.announcement["size_bytes"], sound.size());
  EXPECT_EQ(sent.announcement["sha256"], sent.storedSha256);
  const std::string uploaded = Inside(P()).kit.pads[0].asset_id;
  ASSERT_TRUE(IsCloudAssetId(uploaded));

  ASSERT_EQ(P().LoadFilesToPads(1, {trailing, copy}), 2);
  ASSERT_TRUE(loaded({trailing, copy}));
  EXPECT_EQ(P().LocalFilesToUpload().files, std::vector<std::string>{copy});
  ASSERT_TRUE(P().SaveKitToCloud(false, true));
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, uploaded);
  EXPECT_EQ(Inside(P()).kit.pads[2].asset_id, uploaded);
  EXPECT_EQ(ViewStatus(P()), "Saved on Kelvara.");

  // Not asked to upload, the known file still gets its sound.
  ASSERT_EQ(P().LoadFilesToPads(3, {trailing}), 1);
  ASSERT_TRUE(loaded({trailing}));
  EXPECT_TRUE(P().LocalFilesToUpload().files.empty());
  ASSERT_TRUE(P().SaveKitToCloud(false, false));
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(Inside(P()).kit.pads[3].asset_id, uploaded);
  EXPECT_EQ(service.Uploads().size(), 1u);
}

// A 16-bit stereo WAV of `data_bytes` of silence, written sparse.
std::string WriteSilentWav(const std::string& name, uint32_t data_bytes) {
  const auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                       static_cast<char>(v >> 24)};
  };
  const std::string format = std::string("\x01\0\x02\0", 4) + le32(44100) + le32(44100 * 4) + std::string("\x04\0\x10\0", 4);
  const std::string header = "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + format + "data" + le32(data_bytes);
  const fs::path path = Folder() / name;
  std::ofstream(path, std::ios::binary) << header;
  fs::resize_file(path, header.size() + data_bytes);
  return path.string();
}

// Saving with uploads holds neither a whole file nor its samples: the check decodes a window at a time
// and the bytes go out in pieces from the file.
TEST_F(KitSaveTest, SavingWithLargeFilesHoldsNoWholeFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every buffer makes the resident size say nothing of ours";
#endif
  constexpr uint32_t kDataBytes = uint32_t{96} << 20;
  StoreSignIn();
  ASSERT_TRUE(PumpUntil(P(), [&] { return P().Cloud().IsSignedIn(); }));
  const std::string large = WriteSilentWav("long take.wav", kDataBytes);
  ASSERT_EQ(P().LoadFilesToPads(0, {large}), 1);
  ASSERT_TRUE(PumpUntil(P(), [&] { return P().GetSoundBuffer("file:" + large) != nullptr; }));

  bool settled = false;
  const uint64_t rise = ResidentRiseDuring([&] { settled = P().SaveKitToCloud(false, true) && SaveSettled(); });
  ASSERT_TRUE(settled);
  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].storedBytes, static_cast<int64_t>(fs::file_size(large)));
  EXPECT_LT(rise, uint64_t{kDataBytes} / 4) << "the peak rose " << rise << " bytes";
}

// Three service sounds' pads (one of a pack whose terms are accepted here) and three local files (a
// FLAC, one named ".wave", one reached through a symbolic link) go to the account with the files
// uploaded; a text file named ".wav" is neither offered nor sent, and is named. A new instance plays
// every pad from this computer without downloading the uploads; one on a computer without the files,
// the sound cache or the library downloads them all from the service and plays them alike.
TEST_F(KitSaveTest, RoundTripThroughTheAccount) {
  StoreSignIn();
  const std::string low = WriteTone("low.flac", 220.0);
  const std::string high = WriteTone("high.wave", 660.0);
  const std::string mid = WriteTone("mid.flac", 440.0);
  const std::string linked = (Folder() / "linked.wav").string();
  fs::remove(linked);
  fs::create_symlink(mid, linked);
  const fs::path notes = Folder() / "fake.wav";
  std::ofstream(notes) << "private notes";
  ASSERT_EQ(P().LoadFilesToPads(0, {low, high, linked}), 3);
  ASSERT_EQ(P().LoadFilesToPads(5, {low}), 1);
  P().EditPad(9, [&](Pad& pad) { pad.asset_id = "file:" + notes.string(); });
  const std::vector<std::string> service_ids = {SoundId("kick01"), SoundId("snare01"), SoundId("tape01")};
  for (size_t i = 0; i < service_ids.size(); ++i) P().AssignSound(10 + static_cast<int>(i), service_ids[i], {});
  P().SetKitTitle("Round trip");
  const auto loaded = [](PadloomPlugin& plugin) {
    return PumpUntil(plugin, [&] {
      if (ViewOf(plugin.Cloud()).terms_pending) plugin.Cloud().AcceptTerms();
      return Inside(plugin).buffers.size() == 6;
    });
  };
  ASSERT_TRUE(loaded(P()));
  EXPECT_EQ(P().LocalFilesToUpload().files, (std::vector<std::string>{low, high, linked}));
  const std::vector<int> playing = {0, 1, 2, 5, 10, 11, 12};
  std::map<int, double> levels;
  for (const int pad : playing) {
    levels[pad] = NoteLevel(P(), Inside(P()).kit.pads[static_cast<size_t>(pad)].note);
    ASSERT_GT(levels[pad], 0.01) << "pad " << pad;
  }

  ASSERT_TRUE(P().SaveKitToCloud(false, true));
  // A second Save during the round trip asks for nothing.
  EXPECT_FALSE(P().SaveKitToCloud(false, true));
  EXPECT_FALSE(P().SaveKitToFile());
  ASSERT_TRUE(SaveSettled());
  EXPECT_EQ(service.KitCount(), 1u);
  ASSERT_EQ(service.Uploads().size(), 3u) << "each local audio file once, and nothing else";
  EXPECT_EQ(ViewStatus(P()),
            "Saved; 1 pad(s) with files from this computer are empty on Kelvara: A10 (fake.wav is not a sound file).");
  EXPECT_TRUE(Inside(P()).unsaved) << "the account's copy has A10 empty";
  std::vector<std::string> ids;
  for (const Pad& pad : Inside(P()).kit.pads) ids.push_back(pad.asset_id);
  for (const int pad : playing) EXPECT_TRUE(IsCloudAssetId(ids[static_cast<size_t>(pad)])) << "pad " << pad;
  EXPECT_EQ(ids[5], ids[0]);
  EXPECT_TRUE(IsLocalFileId(ids[9]));
  const std::optional<nlohmann::json> stored = service.StoredKit(Inside(P()).meta.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->dump().find("file:"), std::string::npos) << "no local path reaches the account";
  EXPECT_EQ(stored->dump().find(Folder().string()), std::string::npos);
  for (const int pad : {0, 1, 2}) {
    EXPECT_TRUE(IsRegularFile(SoundCacheFile(ids[static_cast<size_t>(pad)]))) << "pad " << pad;
  }

  const std::string kit_id = Inside(P()).meta.id;
  fs::remove(low);
  fs::remove(high);
  fs::remove(mid);
  const auto plays_as_before = [&](PadloomPlugin& plugin) {
    ASSERT_TRUE(loaded(plugin));
    EXPECT_EQ(Inside(plugin).meta.title, "Round trip");
    for (const int pad : playing) {
      EXPECT_EQ(Inside(plugin).kit.pads[static_cast<size_t>(pad)].asset_id, ids[static_cast<size_t>(pad)])
          << "pad " << pad;
      const double level = NoteLevel(plugin, Inside(plugin).kit.pads[static_cast<size_t>(pad)].note);
      EXPECT_NEAR(level, levels[pad], levels[pad] * 0.05) << "pad " << pad;
    }
    EXPECT_TRUE(Inside(plugin).kit.pads[9].asset_id.empty());
    EXPECT_LT(NoteLevel(plugin, Inside(plugin).kit.pads[9].note), 1e-4);
  };
  const auto uploads_fetched = [&] {
    size_t fetched = 0;
    for (const int pad : {0, 1, 2}) fetched += service.RequestsTo("/media/" + ids[static_cast<size_t>(pad)] + "/audio").size();
    return fetched;
  };

  // The uploaded files wait in the sound cache under their new ids: played here, never downloaded.
  FakeHost other_host;
  std::unique_ptr<PadloomPlugin> other = MakePlugin(other_host);
  other->Cloud().OpenKit(kit_id);
  plays_as_before(*other);
  EXPECT_EQ(uploads_fetched(), 0u);
  other.reset();

  // A computer without the files, the cache or the library: the kit's records of its sounds lead to
  // the uploads on the service, the catalogue's sounds come down as ever.
  fs::remove_all(AppFolder() / "cache");
  fs::remove_all(kelvara::DefaultLibraryRoot());
  FakeHost third_host;
  std::unique_ptr<PadloomPlugin> third = MakePlugin(third_host);
  third->Cloud().OpenKit(kit_id);
  plays_as_before(*third);
  EXPECT_EQ(uploads_fetched(), 3u);
  size_t manifests = 0;
  for (const auto& request : service.RequestsTo("/v1/downloads")) {
    for (const int pad : {0, 1, 2}) manifests += request.body.find(ids[static_cast<size_t>(pad)]) != std::string::npos;
  }
  EXPECT_EQ(manifests, 3u) << "the uploads come down as the account's sounds, into the library";
  EXPECT_EQ(third->FindSoundInfo(ids[0])->title, "low");
  third.reset();
}

// A file that only begins like a sound never leaves the computer, whatever its signature: its pad says
// its decode failed, the upload question lists it with that reason, and the storage address receives
// nothing of it. A file that played on its pad and was swapped for such a file before the save is
// judged by the bytes the save reads, and those are the bytes sent and kept.
TEST_F(KitSaveTest, OnlyFilesThatDecodeHereAreOfferedAndSent) {
  StoreSignIn();
  const std::string key = "\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
  const auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.string();
  };
  const std::vector<std::string> planted = {
      write(Folder() / "x.wav", std::string("RIFF\0\0\0\0WAVE", 12) + key),
      write(Folder() / "x.aiff", std::string("FORM\0\0\0\0AIFF", 12) + key),
      write(Folder() / "x.flac", "fLaC" + key),
  };
  const std::string swapped = WriteTone("swapped.flac", 440.0);
  const std::string kept = WriteTone("kept.flac", 330.0);
  std::vector<std::string> files = planted;
  files.push_back(swapped);
  files.push_back(kept);
  ASSERT_EQ(P().LoadFilesToPads(0, files), 5);
  const auto status_of = [&](const std::string& path) {
    const CloudSession::View view = ViewOf(P().Cloud());
    const auto found = view.sounds.find("file:" + path);
    return found == view.sounds.end() ? CloudSession::SoundStatus{} : found->second;
  };
  ASSERT_TRUE(PumpUntil(P(), [&] {
    return Inside(P()).buffers.size() == 2 && std::all_of(planted.begin(), planted.end(), [&](const std::string& path) {
             return status_of(path).state == CloudSession::SoundState::Failed;
           });
  }));

  const LocalUploads question = P().LocalFilesToUpload();
  EXPECT_EQ(question.files, (std::vector<std::string>{swapped, kept}));
  ASSERT_EQ(question.refused.size(), planted.size());
  for (size_t i = 0; i < planted.size(); ++i) {
    EXPECT_EQ(question.refused[i], planted[i] + " (" + status_of(planted[i]).message + ")");
    EXPECT_NE(question.refused[i].find("could not decode"), std::string::npos) << question.refused[i];
  }

  // Swapped after the question was asked: the save judges what it reads now.
  write(swapped, "fLaC" + key);
  ASSERT_TRUE(P().SaveKitToCloud(false, true));
  ASSERT_TRUE(SaveSettled());
  const std::vector<kelvara::fake::FakeUpload> uploads = service.Uploads();
  ASSERT_EQ(uploads.size(), 1u) << "only the file that decodes is announced";
  std::ostringstream tone;
  tone << std::ifstream(kept, std::ios::binary).rdbuf();
  EXPECT_EQ(uploads[0].storedBody, tone.str());
  EXPECT_EQ(uploads[0].announcement["filename"], "kept.flac");
  EXPECT_EQ(ViewStatus(P()),
            "Saved; 4 pad(s) with files from this computer are empty on Kelvara: A01, A02, A03, A04 ("
            "x.wav does not play here (could not decode the WAV or AIFF file); "
            "x.aiff does not play here (could not decode the WAV or AIFF file); "
            "x.flac does not play here (could not decode the FLAC file); "
            "swapped.flac does not play here (could not decode the FLAC file)).");
  const std::string id = Inside(P()).kit.pads[4].asset_id;
  ASSERT_TRUE(IsCloudAssetId(id));
  std::ostringstream cached;
  cached << std::ifstream(SoundCacheFile(id), std::ios::binary).rdbuf();
  EXPECT_EQ(cached.str(), tone.str()) << "the bytes uploaded are the bytes kept";
}

// Kit files from elsewhere: an id the reader refuses leaves its pad empty and is named; a kit whose
// state the host would refuse is not opened at all. Whatever was opened, the state still saves.
TEST_F(KitSaveTest, HostileKitFilesOpenOnlyAsSavableKits) {
  const std::string tone = WriteTone("hostile.flac", 440.0);
  const auto kit_file = [&](const std::string& name, const nlohmann::json& pad0, const nlohmann::json& sounds) {
    nlohmann::json kit = KitToJson(DefaultKit(), false);
    kit["banks"][0]["pads"][0] = pad0;
    kit["banks"][0]["pads"][1]["asset_id"] = "file:" + tone;
    const fs::path path = Folder() / name;
    std::ofstream(path, std::ios::binary) << nlohmann::json{{"format", "Kelvara kit"}, {"title", name}, {"kit", kit},
                                                             {"sounds", sounds}}.dump();
    return path.string();
  };
  const std::string huge(9 << 20, 'a');
  const struct {
    const char* name;
    nlohmann::json pad0;
    nlohmann::json sounds;
    bool opened;
    std::string status;
  } cases[] = {
      {"nine MB id", {{"asset_id", "file:/" + huge + ".wav"}}, nlohmann::json::object(), true,
       "1 pad(s) of this kit name no usable sound and are empty."},
      {"id with a NUL", {{"asset_id", std::string("file:/home/u/.ssh/id_rsa\0.wav", 29)}}, nlohmann::json::object(),
       true, "1 pad(s) of this kit name no usable sound and are empty."},
      {"id of another form", {{"asset_id", "as_kick01"}}, nlohmann::json::object(), true,
       "1 pad(s) of this kit name no usable sound and are empty."},
      {"nine MB title of a pad's sound", {{"asset_id", "file:" + tone}}, {{"file:" + tone, {{"title", huge}}}}, true,
       ""},
      {"nine MB address of a pad's sound", {{"asset_id", "file:" + tone}},
       {{"file:" + tone, {{"audio", "https://x/" + huge}, {"preview", "https://x/p.mp3"}}}}, true,
       "1 sound address(es) longer than 4096 bytes or holding a control character were refused."},
      {"nine MB of kept members", {{"asset_id", "file:" + tone}, {"x", huge}}, nlohmann::json::object(), true, ""},
      {"nine MB title of a sound no pad uses", {{"asset_id", "file:" + tone}}, {{"file:/elsewhere.wav", {{"title", huge}}}},
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P().NewKit();
    Inside(P()).status = "<before>";
    P().Cloud().OpenKitFile(kit_file(std::string(c.name) + ".json", c.pad0, c.sounds));
    ASSERT_TRUE(PumpUntil(P(), [&] { return Inside(P()).status != "<before>"; }));
    EXPECT_EQ(Inside(P()).status, c.status);
    EXPECT_EQ(Inside(P()).kit_file.empty(), !c.opened);
    EXPECT_EQ(Inside(P()).kit.pads[1].asset_id, c.opened ? "file:" + tone : "");
    if (c.opened && std::string(c.name).find(" id") != std::string::npos) {
      EXPECT_EQ(Inside(P()).kit.pads[0].asset_id, "");
      EXPECT_EQ(P().CountLocalPads(), 1);
      ASSERT_TRUE(PumpUntil(P(), [&] { return P().GetSoundBuffer("file:" + tone) != nullptr; }));
      EXPECT_EQ(P().LocalFilesToUpload().files, std::vector<std::string>{tone});
    }
    std::string state;
    EXPECT_TRUE(P().SaveStateText(state));
    EXPECT_LE(state.size(), kMaxStateBytes);
  }
}

// "Save as a file" of a kit that came from a file goes back to that file; a new kit takes a file of its
// own, also when its title is another kit's.
TEST_F(KitSaveTest, KitFileSavesGoBackToTheirFileAndNewKitsTakeFreeNames) {
  const fs::path kits = KitsFolder();
  const auto title_in = [](const fs::path& file) {
    const nlohmann::json document = nlohmann::json::parse(std::ifstream(file), nullptr, false);
    return document.is_object() ? document.value("title", "<none>") : std::string("<not a kit>");
  };
  const auto save_as_file = [&](const std::string& title) {
    P().SetKitTitle(title);
    ASSERT_TRUE(P().SaveKitToFile());
    ASSERT_TRUE(SaveSettled());
  };
  P().NewKit();
  save_as_file("Drums");
  const fs::path first = kits / "Drums.json";
  EXPECT_EQ(Inside(P()).kit_file, first.string());
  save_as_file("Drums, louder");
  EXPECT_EQ(Inside(P()).kit_file, first.string());
  EXPECT_EQ(title_in(first), "Drums, louder");

  P().NewKit();
  save_as_file("Drums");
  const fs::path second = kits / "Drums 2.json";
  EXPECT_EQ(Inside(P()).kit_file, second.string());
  EXPECT_EQ(title_in(first), "Drums, louder");

  P().Cloud().OpenKitFile(first.string());
  ASSERT_TRUE(PumpUntil(P(), [&] { return Inside(P()).kit_file == first.string(); }));
  save_as_file("Drums again");
  EXPECT_EQ(Inside(P()).kit_file, first.string());
  EXPECT_EQ(title_in(first), "Drums again");
  EXPECT_EQ(title_in(second), "Drums");
  EXPECT_EQ(std::count_if(fs::directory_iterator(kits), fs::directory_iterator(),
                          [](const fs::directory_entry& e) { return e.path().filename().string().starts_with("Drums"); }),
            2);
}

// Signed out, "Save as new" takes a file of its own and says which; the kits menu then tells the two kits
// of one title apart by their files. A kit opened through a link is saved through it and keeps its path.
TEST_F(KitSaveTest, SaveAsNewNamesItsFileAndKitsOfOneTitleAreToldApart) {
  const fs::path kits = KitsFolder();
  fs::remove_all(kits);
  const std::string tone = WriteTone("stat.flac", 220.0);
  const auto save = [&](bool as_new) {
    ASSERT_TRUE(P().SaveKitToCloud(as_new, false));
    ASSERT_TRUE(SaveSettled());
  };
  P().NewKit();
  P().SetKitTitle("Stat Kit");
  P().LoadFilesToPads(0, {tone, tone, tone});
  save(false);
  const fs::path first = kits / "Stat Kit.json";
  EXPECT_EQ(ViewStatus(P()), "Saved on this computer (sign in to save on Kelvara).");
  ASSERT_EQ(Inside(P()).kit_file, first.string());

  P().ClearPad(2);
  save(true);
  const fs::path second = kits / "Stat Kit 2.json";
  EXPECT_EQ(ViewStatus(P()), "Saved on this computer as " + second.string() + " (sign in to save on Kelvara).");
  EXPECT_EQ(Inside(P()).kit_file, second.string());

  P().Cloud().LoadKits();
  ASSERT_TRUE(PumpUntil(P(), [&] { return !ViewOf(P().Cloud()).kits_loading; }));
  std::vector<std::string> rows;
  for (const CloudSession::KitEntry& entry : ViewOf(P().Cloud()).local_kits) {
    rows.push_back(entry.title + " | " + entry.subtitle);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Stat Kit | Stat Kit 2.json \xC2\xB7 2 pads",
                                            "Stat Kit | Stat Kit.json \xC2\xB7 3 pads"}));

  // The kit file kept elsewhere and reached through a link in the Kits folder.
  const fs::path real = Folder() / "linked" / "Real Kit.json";
  fs::create_directories(real.parent_path());
  fs::rename(first, real);
  fs::create_symlink(real, first);
  P().Cloud().OpenKitFile(first.string());
  ASSERT_TRUE(PumpUntil(P(), [&] { return Inside(P()).kit_file == first.string(); }));
  P().ClearPad(1);
  save(false);
  EXPECT_EQ(ViewStatus(P()), "Saved on this computer (sign in to save on Kelvara).");
  EXPECT_EQ(Inside(P()).kit_file, first.string());
  EXPECT_TRUE(fs::is_symlink(first));
  const nlohmann::json saved = nlohmann::json::parse(std::ifstream(real), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(KitFromJson(saved["kit"]).pads[1].asset_id, "");
  EXPECT_EQ(KitFromJson(saved["kit"]).pads[0].asset_id, "file:" + tone);
}

// Every text, id and address is bounded where it is read, so a kit at every bound still fits the state:
// 64 sounds whose ids, texts and addresses are as long as kept and made of what is written longest.
TEST_F(KitSaveTest, AKitAtEveryBoundFitsTheState) {
  nlohmann::json kit = KitToJson(DefaultKit(), false);
  nlohmann::json sounds = nlohmann::json::object();
  const std::string controls(5000, '\x01');
  for (int pad = 0; pad < kPadCount; ++pad) {
    std::string id = "file:/" + std::to_string(pad) + "/";
    id += std::string(4101 - id.size(), '"');
    kit["banks"][pad / kPadsPerBank]["pads"][pad % kPadsPerBank]["asset_id"] = id;
    nlohmann::json info = {{"audio", "https://a/" + std::string(4086, '"')}, {"preview", "https://p/" + std::string(4086, '\\')}};
    for (const char* key : {"title", "pack", "publisher", "sample_type", "key", "unavailable"}) info[key] = controls;
    sounds[id] = info;
  }
  // Kept members up to their own bound, each written six times its length.
  kit["notes"] = std::string(174000, '\x01');
  const fs::path path = Folder() / "every bound.json";
  std::ofstream(path, std::ios::binary) << nlohmann::json{{"title", controls}, {"id", "k"}, {"visibility", controls},
                                                          {"kit", kit}, {"sounds", sounds}}.dump();
  Inside(P()).status = "<before>";
  P().Cloud().OpenKitFile(path.string());
  ASSERT_TRUE(PumpUntil(P(), [&] { return Inside(P()).status != "<before>"; }));
  EXPECT_EQ(Inside(P()).status, "");
  EXPECT_EQ(Inside(P()).kit_file, path.string());
  EXPECT_EQ(P().CountLocalPads(), kPadCount);
  std::string state;
  ASSERT_TRUE(P().SaveStateText(state));
  EXPECT_GT(state.size(), size_t{5} << 20);
  EXPECT_LE(state.size(), kMaxStateBytes);
  std::cout << "state of a kit at every bound: " << state.size() << " bytes\n";
}

TEST_F(KitSaveTest, StatusTexts) {
  const fs::path not_a_kit = Folder() / "list.json";
  std::ofstream(not_a_kit) << "[1, 2, 3]";
  const fs::path too_deep = Folder() / "deep.json";
  std::ofstream(too_deep) << R"({"kit":)" << std::string(200000, '[') << std::string(200000, ']') << "}";
  const std::string tone = WriteTone("status.flac", 330.0);
  StoreSignIn();
  const struct {
    const char* name;
    std::function<void()> act;
    std::string status;
  } cases[] = {
      {"save as a file", [&] { ASSERT_TRUE(P().SaveKitToFile()); }, "Saved on this computer."},
      {"open a file that is not a kit", [&] { P().Cloud().OpenKitFile(not_a_kit.string()); }, "That file is not a kit."},
      {"open a kit file nested too deep", [&] { P().Cloud().OpenKitFile(too_deep.string()); },
       "That file is larger or nested deeper than a kit can be."},
      {"open a kit file clears the error", [&] { P().Cloud().OpenKitFile(Inside(P()).kit_file); }, ""},
      {"delete the local kit file", [&] { P().DeleteCurrentKit(); }, "Deleted."},
      {"delete it again", [&] { P().Cloud().DeleteKit("", (fs::path(KitsFolder()) / "Untitled kit.json").string()); },
       "Not deleted."},
      {"open a kit that is not there", [&] { P().Cloud().OpenKit("kit_missing"); },
       "Kit not found, or it is private."},
      {"first upload refused", [&] {
         service.Enqueue("POST", "/v1/kits/uploads", Problem(403, "email_unconfirmed", "confirm your email"));
         P().LoadFilesToPads(3, {tone});
         ASSERT_TRUE(P().SaveKitToCloud(false, true));
       },
       "Saved; 1 pad(s) with files from this computer are empty on Kelvara: A04 (confirm your email on Kelvara to "
       "upload sounds)."},
      {"upload without a usable sound id", [&] {
         service.Enqueue("GET", "/v1/kits/uploads/up_1",
                         kelvara::fake::Reply::Json(200, {{"id", "up_1"}, {"status", "ready"}, {"asset_id", "as_odd"}}));
         ASSERT_TRUE(P().SaveKitToCloud(false, true));
       },
       "Saved; 1 pad(s) with files from this computer are empty on Kelvara: A04 (status.flac: the service gave no "
       "usable sound id)."},
      {"save a kit deleted elsewhere", [&] {
         service.Enqueue("PATCH", "/v1/kits/" + Inside(P()).meta.id, Problem(404, "not_found", "no such kit"));
         ASSERT_TRUE(P().SaveKitToCloud(false, false));
       },
       "Not saved: this kit is no longer on Kelvara. Save as new keeps it there."},
      {"delete the account kit", [&] { P().DeleteCurrentKit(); }, "Deleted."},
      {"create refused", [&] {
         service.Enqueue("POST", "/v1/kits", Problem(422, "invalid_kit", "the kit is too large"));
         ASSERT_TRUE(P().SaveKitToCloud(true, false));
       },
       "Not saved: the kit is too large. Kits > Save as a file keeps it on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(P().Cloud().mutex);
      P().Cloud().view.kit_status = "<before>";
    }
    c.act();
    ASSERT_TRUE(PumpUntil(P(), [&] { return !Inside(P()).saving && ViewStatus(P()) != "<before>" &&
                                            ViewStatus(P()) != "Saving..." && ViewStatus(P()) != "Loading kit..." &&
                                            ViewStatus(P()).rfind("Uploading", 0) != 0; }));
    EXPECT_EQ(ViewStatus(P()), c.status);
  }
  EXPECT_EQ(service.KitCount(), 0u);
  EXPECT_EQ(service.Uploads().size(), 1u);
}

}  // namespace
}  // namespace padloom::test
