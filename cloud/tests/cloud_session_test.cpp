/*
 * Drives a CloudSession from the test thread through local file loads, cached service sounds and
 * previews, kit saves, opens and deletes, and its destruction. Requests go to the session's worker
 * as tasks. The tests then poll with WaitFor, either on the view copied through ViewOf or on the
 * deliveries drained by TakeDeliveries. The WAV and kit files are written by hand under a test
 * folder or the app folder, so the frame counts, file names and statuses the tests expect follow
 * from what each test set up. The last tests call the name and id checks directly.
 */
#include "cloud/cloud_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_folder.h"
#include "cloud/tests/session_waits.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;
using Kind = CloudSession::Delivery::Kind;
using SoundState = CloudSession::SoundState;
using test::WaitFor;
using test::ViewOf;

// The tests' scratch folder is the "session" folder under PADLOOM_TEST_ROOT when that is set, else
// under the system temp folder. It is created on every call, so a test may call this after an
// earlier test removed things.
fs::path Folder() {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  fs::path folder = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / "session";
  fs::create_directories(folder);
  return folder;
}

// Creates missing parent folders first. Binary mode writes the bytes unchanged, and the temporary
// stream closes at the end of the statement, so the file is complete once this returns.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A mono 16-bit WAV of `frames` frames, written by hand.
fs::path WriteWav(const fs::path& path, int frames, int16_t level = 1000) {
  // Builds the 44-byte header in little-endian order, then the samples. For 441 frames, data_bytes
  // is 882 and the RIFF size is 36 + 882 = 918, which excludes the 8 bytes of "RIFF" and the size
  // field itself.
  std::string bytes;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  const uint32_t data_bytes = static_cast<uint32_t>(frames) * 2;
  bytes += "RIFF";
  u32(36 + data_bytes);
  bytes += "WAVEfmt ";
  // A 16-byte PCM format chunk: format 1, one channel, 44100 Hz, a byte rate of 44100 × 2 = 88200,
  // a block of 2 bytes, and 16 bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  bytes += "data";
  u32(data_bytes);
  // The samples alternate between +level and -level; the cast stores -level in two's complement.
  for (int f = 0; f < frames; ++f) u16(static_cast<uint16_t>(f % 2 == 0 ? level : -level));
  WriteText(path, bytes);
  return path;
}

class SessionTest : public testing::Test {
 protected:
  CloudSession::SoundStatus Status(const std::string& id) {
    const CloudSession::View view = ViewOf(session);
    const auto found = view.sounds.find(id);
    return found == view.sounds.end() ? CloudSession::SoundStatus{SoundState::Loading, "<none>", false} : found->second;
  }
  bool HasStatus(const std::string& id) { return ViewOf(session).sounds.count(id) != 0; }
  bool Settled(const std::string& id) { return Status(id).state != SoundState::Loading; }
  CloudSession::View ViewCopy() { return ViewOf(session); }
  // Collects deliveries until `count` arrived.
  std::vector<CloudSession::Delivery> Take(size_t count) {
    // Collects across polls, because each TakeDeliveries drains what has arrived so far. If the
    // wait ends unmet, the partial list is returned and the caller's size check fails.
    std::vector<CloudSession::Delivery> all;
    WaitFor([&] {
      for (auto& d : session.TakeDeliveries()) all.push_back(std::move(d));
      return all.size() >= count;
    });
    return all;
  }

  // Declared before `session` so that it exists before the session's notify callback can run.
  // Members are built in declaration order.
  std::atomic<int> notified{0};
  CloudSession session{[this] { ++notified; }};
};

TEST_F(SessionTest, LocalFileIsDeliveredAfterItsStatusIsReady) {
  const std::string id = "file:" + WriteWav(Folder() / "kick.wav", 441).string();
  session.RequestLocalFile(id);
  const auto deliveries = Take(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, Kind::Sound);
  EXPECT_EQ(deliveries[0].id, id);
  ASSERT_NE(deliveries[0].buffer, nullptr);
  EXPECT_EQ(deliveries[0].buffer->Frames(), 441u);
  EXPECT_EQ(Status(id), (CloudSession::SoundStatus{SoundState::Ready, "", false}));
  // Exactly one notify for one delivery.
  EXPECT_TRUE(WaitFor([&] { return notified.load() == 1; }));
  // Draining twice shows that the delivery was handed out once and no late duplicate follows.
  EXPECT_TRUE(session.TakeDeliveries().empty());
  EXPECT_TRUE(session.TakeDeliveries().empty());
}

// Asked again while in flight: nothing new. Asked again after the core took the sound (it may have
// dropped the buffer since): loaded anew, so a reopened kit does not stay silent.
TEST_F(SessionTest, RepeatedRequestsLoadOnceUntilTheSoundWasTaken) {
  const std::string id = "file:" + WriteWav(Folder() / "snare.wav", 100).string();
  session.RequestLocalFile(id);
  // The second request comes while the first is still in flight, so only one delivery is expected
  // below.
  session.RequestLocalFile(id);
  ASSERT_TRUE(WaitFor([&] { return Settled(id); }));
  EXPECT_EQ(Take(1).size(), 1u);

  // Asked for after Take removed the delivery: the sound is loaded and delivered again.
  session.RequestLocalFile(id);
  const auto again = Take(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, id);
}

TEST_F(SessionTest, LocalFileFailuresAreShownAndNotRetried) {
  const fs::path fifo = Folder() / "pipe.wav";
  fs::remove(fifo);
  // A FIFO exists as a path but is not a regular file. Reading it gives the read failure, not the
  // "not there" one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string id;
    std::string message;
  } cases[] = {
      {"file:" + (Folder() / "missing.wav").string(), "Local file: the file is not there"},
      {"file:", "Local file: the file is not there"},
      {"file:" + fifo.string(), "Local file: could not read the file"},
  };
  for (const auto& c : cases) {
    session.RequestLocalFile(c.id);
    ASSERT_TRUE(WaitFor([&] { return Settled(c.id); })) << c.id;
    EXPECT_EQ(Status(c.id), (CloudSession::SoundStatus{SoundState::Failed, c.message, false})) << c.id;
    // Asked again right away with no wait: the Failed status must hold at once, which shows no new
    // load started.
    session.RequestLocalFile(c.id);
    EXPECT_EQ(Status(c.id).state, SoundState::Failed) << "a failed sound is not asked for again";
  }
  EXPECT_TRUE(session.TakeDeliveries().empty());
}

TEST_F(SessionTest, SoundsArriveInRequestOrder) {
  std::vector<std::string> ids;
  // Frame counts of 50 to 55 make each file different. Deliveries must keep the request order even
  // though each load is separate.
  for (int i = 0; i < 6; ++i) ids.push_back("file:" + WriteWav(Folder() / ("pad" + std::to_string(i) + ".wav"), 50 + i).string());
  for (const auto& id : ids) session.RequestLocalFile(id);
  const auto deliveries = Take(ids.size());
  ASSERT_EQ(deliveries.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(deliveries[i].id, ids[i]);
}

TEST_F(SessionTest, ServiceSoundFromTheCache) {
  const std::string id = "ast_0123456789ABCDEFGHIJKLMNOP";
  // The cache file for a service id lives under cache/web as <id>.flac. Its content is the
  // hand-written WAV, and 300 frames come back.
  WriteWav(AppFolder() / "cache" / "web" / (id + ".flac"), 300);
  // Rejected ids leave no status at all: 65 characters exceeds the 64 that IsValidSoundId allows,
  // "ast_.." holds dots, and the empty id is invalid.
  for (const std::string& bad : {std::string(65, 'a'), std::string("ast_.."), std::string()}) {
    session.RequestSound(bad, SoundInfo{}, false);
    EXPECT_FALSE(HasStatus(bad)) << bad;
  }
  session.RequestSound(id, SoundInfo{}, false);
  // A duplicate request before delivery, so Take(1) sees one delivery.
  session.RequestSound(id, SoundInfo{}, false);
  auto deliveries = Take(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].buffer->Frames(), 300u);
  EXPECT_EQ(Status(id).state, SoundState::Ready);

  // With the last argument true, the cached sound is delivered once more after it was taken.
  session.RequestSound(id, SoundInfo{}, true);
  EXPECT_EQ(Take(1).size(), 1u);
}

TEST_F(SessionTest, PreviewFromTheCache) {
  const std::string id = "ast_PREVIEW0000000000000000000";
  // Previews are cached under cache/previews as <id>.mp3. They are looked up by id, and the URL
  // only needs to be non-empty here.
  WriteWav(AppFolder() / "cache" / "previews" / (id + ".mp3"), 200);
  // An empty URL and an invalid id are both ignored, so preview_id stays empty.
  session.RequestPreview(id, "");
  session.RequestPreview("bad id", "https://example.invalid/p.mp3");
  EXPECT_EQ(ViewCopy().preview_id, "");

  session.RequestPreview(id, "https://example.invalid/p.mp3");
  // preview_id is set as soon as RequestPreview returns, before the preview loads.
  EXPECT_EQ(ViewCopy().preview_id, id);
  const auto deliveries = Take(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, Kind::Preview);
  EXPECT_EQ(deliveries[0].id, id);
  EXPECT_EQ(deliveries[0].buffer->Frames(), 200u);
  // A preview is delivered but gets no entry among the sounds' statuses.
  EXPECT_FALSE(HasStatus(id));
}

TEST_F(SessionTest, SaveToFileWritesTheDocumentAndDeliversItsPath) {
  CloudSession::SaveRequest request;
  request.title = "Boom Bap / 92?";
  // The volume 1207 / 100000.0 is 0.01207, which is checked below as written in its shortest form.
  // The non-ASCII key and value must be written as raw UTF-8.
  request.document = {{"format", "Kelvara kit"}, {"title", "Boom Bap / 92?"}, {"kit", {{"bpm", 92}, {"volume", 1207 / 100000.0}}}, {"é", "ü"}};
  request.to_file = true;
  request.kit_revision = 7;
  session.SaveKit(request);
  // kit_busy is raised before SaveKit returns, so the check needs no wait.
  EXPECT_TRUE(ViewCopy().kit_busy);

  const auto deliveries = Take(1);
  ASSERT_EQ(deliveries.size(), 1u);
  // The '/' and '?' in the title become '_' in the file name.
  const fs::path expected = fs::path(KitsFolder()) / "Boom Bap _ 92_.json";
  EXPECT_EQ(deliveries[0].kind, Kind::KitSaved);
  EXPECT_EQ(deliveries[0].path, expected.string());
  EXPECT_EQ(deliveries[0].kit_revision, 7u);
  // A save to a file carries no kit id.
  EXPECT_TRUE(deliveries[0].kit_id.empty());
  const CloudSession::View view = ViewCopy();
  EXPECT_FALSE(view.kit_busy);
  EXPECT_EQ(view.kit_status, "Saved on this computer.");
  std::ostringstream text_stream;
  text_stream << std::ifstream(expected, std::ios::binary).rdbuf();
  const std::string text = text_stream.str();
  EXPECT_EQ(nlohmann::json::parse(text), request.document);
  // Numbers are written in their shortest form, as the kit writer rounded them.
  EXPECT_NE(text.find("\"volume\": 0.01207\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"é\": \"ü\""), std::string::npos);

  // Without an account the save falls back to a file and says so.
  request.to_file = false;
  // No sign-in was stored, so asking to save online ends as a file save with a status that says
  // so.
  session.SaveKit(request);
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer (sign in to save on Kelvara).");
}

// The core holds further saves until a save's KitSaved arrives, so a failed one delivers too.
TEST_F(SessionTest, SaveThatCannotWriteSaysSoAndDeliversNoPath) {
  fs::remove_all(KitsFolder());
  // A regular file where the Kits folder belongs makes every write into it fail with "not a
  // directory".
  WriteText(KitsFolder(), "a file where the Kits folder belongs");
  CloudSession::SaveRequest request;
  request.title = "Blocked";
  request.document = {{"kit", nlohmann::json::object()}};
  request.to_file = true;
  session.SaveKit(request);
  ASSERT_TRUE(WaitFor([&] { return !ViewCopy().kit_busy; }));
  EXPECT_EQ(ViewCopy().kit_status, "Could not write " + (fs::path(KitsFolder()) / "Blocked.json").string() + ": not a directory");
  // The save delivers KitSaved with an empty path, so the core's held saves can go on.
  const auto deliveries = session.TakeDeliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, Kind::KitSaved);
  EXPECT_TRUE(deliveries[0].path.empty());
  // Removes the blocking file so later tests can create the Kits folder.
  fs::remove(KitsFolder());
}

// A new kit takes a free name and never replaces another kit's file; a kit that came from a file goes
// back to that file while it is still a kit document.
TEST_F(SessionTest, KitFilesAreNeverReplacedByAnotherKit) {
  fs::remove_all(KitsFolder());
  // Returns "<no delivery>" unless exactly one delivery arrived, so a missing or extra delivery
  // fails the path check.
  const auto save = [&](const std::string& title, const std::string& marker, const std::string& kit_file = "") {
    CloudSession::SaveRequest request;
    request.title = title;
    request.document = {{"format", "Kelvara kit"}, {"title", title}, {"kit", {{"marker", marker}}}};
    request.kit_file = kit_file;
    request.to_file = true;
    session.SaveKit(request);
    const auto deliveries = Take(1);
    return deliveries.size() == 1 ? deliveries[0].path : std::string("<no delivery>");
  };
  const auto marker_in = [](const fs::path& file) {
    const nlohmann::json document = nlohmann::json::parse(std::ifstream(file), nullptr, false);
    return document.is_object() ? document["kit"].value("marker", "<none>") : std::string("<not a kit>");
  };
  const fs::path folder = KitsFolder();
  // "Drums 3.json" is taken by a file that is not a kit, so the third "Drums" kit skips 3 and
  // lands on 4.
  WriteText(folder / "Drums 3.json", "notes, not a kit");
  const fs::path not_a_kit = Folder() / "notes.json";
  // A JSON array is not a kit document, so a kit whose kit_file names this file gets a new file
  // instead.
  WriteText(not_a_kit, "[1, 2, 3]");

  const struct {
    const char* what;
    std::string title;
    std::string kit_file;
    fs::path expected;
  } cases[] = {
      {"first kit titled Drums", "Drums", "", folder / "Drums.json"},
      {"another kit titled Drums", "Drums", "", folder / "Drums 2.json"},
      {"a name taken by another file is passed over", "Drums", "", folder / "Drums 4.json"},
      {"titles that differ in dropped characters", "Drums?", "", folder / "Drums_.json"},
      {"", "Drums!", "", folder / "Drums_ 2.json"},
      {"back to the file it came from, whatever its title", "Renamed", (folder / "Drums.json").string(),
       folder / "Drums.json"},
      {"a file that is no kit now is left alone", "Drums", not_a_kit.string(), folder / "Drums 5.json"},
      {"a file that is gone", "Drums", (folder / "gone.json").string(), folder / "Drums 6.json"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker = "kit " + std::to_string(++number);
    EXPECT_EQ(save(c.title, marker, c.kit_file), c.expected.string());
    EXPECT_EQ(marker_in(c.expected), marker);
    // The renamed kit overwrites "Drums.json", which then holds marker "kit 6". The later files
    // get the next free numbers, 5 and 6.
    EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer.");
  }
  EXPECT_EQ(marker_in(folder / "Drums 2.json"), "kit 2");
  EXPECT_EQ(marker_in(folder / "Drums_.json"), "kit 4");
  std::ostringstream notes;
  notes << std::ifstream(folder / "Drums 3.json").rdbuf();
  EXPECT_EQ(notes.str(), "notes, not a kit");
  notes.str("");
  notes << std::ifstream(not_a_kit).rdbuf();
  EXPECT_EQ(notes.str(), "[1, 2, 3]");
  // Eight files: Drums, Drums 2, Drums 3 (the notes), Drums 4, Drums_, Drums_ 2, Drums 5 and Drums
  // 6. Any leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8) << "no temporary file stays";
  fs::remove_all(folder);
}

// A kit file that cannot be written (a read-only share, a stick, a name the folder cannot take beside
// it) is not lost: the kit goes to a new file in the Kits folder and the status says where and why.
// Replacing a kit file keeps its permissions.
TEST_F(SessionTest, KitFilesKeepTheirPermissionsAndUnwritableOnesGoToTheKitsFolder) {
  const fs::path kits = KitsFolder();
  fs::remove_all(kits);
  const auto save = [&](const std::string& title, const fs::path& kit_file) {
    CloudSession::SaveRequest request;
    request.title = title;
    request.document = {{"format", "Kelvara kit"}, {"title", title}, {"kit", {{"marker", "saved"}}}};
    request.kit_file = kit_file.string();
    request.to_file = true;
    session.SaveKit(request);
    const auto deliveries = Take(1);
    return deliveries.size() == 1 ? deliveries[0].path : std::string("<no delivery>");
  };
  const std::string old_kit = R"({"format": "Kelvara kit", "kit": {"marker": "old"}})";

  // Modes 0600 and 0640. A kit file that is replaced must keep its exact mode.
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
    const fs::path kit = Folder() / "private.json";
    WriteText(kit, old_kit);
    fs::permissions(kit, mode);
    EXPECT_EQ(save("Private", kit), kit.string());
    EXPECT_EQ(fs::status(kit).permissions(), mode);
    EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer.");
  }

  struct Case {
    const char* what;
    fs::path kit_file;
    bool read_only_folder;
    std::string reason;
  };
  const fs::path stick = Folder() / "stick";
  fs::create_directories(stick);
  std::vector<Case> cases = {
      {"no name fits beside it", stick / (std::string(240, 'k') + ".json"), false, "file name too long"},
  };
  // Permissions bind only those without the right to pass them.
  if (geteuid() != 0) cases.push_back({"a folder that cannot be written", stick / "RO Kit.json", true, "permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(c.kit_file, old_kit);
    // Mode 0500 lets the folder be listed but not written.
    if (c.read_only_folder) fs::permissions(stick, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path saved = kits / "RO Kit.json";
    // Frees the fallback name so that each case expects "RO Kit.json" and not a numbered name.
    fs::remove(saved);
    EXPECT_EQ(save("RO Kit", c.kit_file), saved.string());
    // Write permission is restored before the checks, so the cleanup at the end of the loop can
    // remove the kit file.
    fs::permissions(stick, fs::perms::owner_all);
    EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer as " + saved.string() + ". " + c.kit_file.string() +
                                         " could not be written: " + c.reason + ".");
    std::ostringstream kept;
    kept << std::ifstream(c.kit_file).rdbuf();
    EXPECT_EQ(kept.str(), old_kit);
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(saved), nullptr, false)["kit"]["marker"], "saved");
    // The stick folder holds only the old kit file, which is left unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(stick), fs::directory_iterator()), 1) << "no temporary file stays";
    fs::remove(c.kit_file);
  }
  fs::remove_all(kits);
}

// A kit opened through a symbolic link is saved to the file the link names, replaced whole in that file's
// folder, with the link kept; when that file cannot be written, the kit goes to a new file in the Kits
// folder, the link and the file it names stay as they were, and the status says so.
TEST_F(SessionTest, KitsOpenedThroughALinkAreSavedToTheFileItNames) {
  const fs::path kits = KitsFolder();
  const fs::path elsewhere = Folder() / "linked kits";
  const std::string old_kit = R"({"format": "Kelvara kit", "kit": {"marker": "old"}})";
  const auto marker_in = [](const fs::path& file) {
    const nlohmann::json document = nlohmann::json::parse(std::ifstream(file), nullptr, false);
    return document.is_object() ? document["kit"].value("marker", "<none>") : std::string("<not a kit>");
  };
  const auto entries = [](const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  const struct {
    const char* what;
    std::string real_name;
    // Each link names the one before it; the first names the kit file.
    std::vector<std::pair<fs::path, fs::path>> links;
    std::string reason;  // empty: the file the links name can be written
  } cases[] = {
      {"a link in the Kits folder", "Real.json", {{kits / "Linked.json", elsewhere / "Real.json"}}, ""},
      {"relative links, one naming the other", "Real.json",
       {{elsewhere / "first link.json", "Real.json"},
        {kits / "Linked.json", fs::relative(elsewhere / "first link.json", kits)}},
       ""},
      {"the file named cannot be written", std::string(240, 'k') + ".json",
       {{kits / "Linked.json", elsewhere / (std::string(240, 'k') + ".json")}}, "file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kits);
    fs::remove_all(elsewhere);
    fs::create_directories(kits);
    const fs::path real = elsewhere / c.real_name;
    WriteText(real, old_kit);
    for (const auto& [link, names] : c.links) fs::create_symlink(names, link);
    const fs::path opened = c.links.back().first;

    CloudSession::SaveRequest request;
    request.title = "Linked";
    request.document = {{"format", "Kelvara kit"}, {"title", "Linked"}, {"kit", {{"marker", "saved"}}}};
    request.kit_file = opened.string();
    request.to_file = true;
    session.SaveKit(request);
    const auto deliveries = Take(1);
    ASSERT_EQ(deliveries.size(), 1u);

    for (const auto& [link, names] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link), names);
    }
    // The folder holds the real kit file and any links set up in it, one entry per link in each
    // case. An extra entry would be a leftover temporary file.
    EXPECT_EQ(entries(elsewhere), static_cast<long>(c.links.size())) << "no temporary file stays";
    if (c.reason.empty()) {
      EXPECT_EQ(deliveries[0].path, opened.string()) << "the kit keeps the path it was opened by";
      EXPECT_EQ(marker_in(real), "saved");
      EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer.");
      // Only the link stays in the Kits folder, because the kit was written to the file it names.
      EXPECT_EQ(entries(kits), 1);
    } else {
      const fs::path saved = kits / "Linked 2.json";
      EXPECT_EQ(deliveries[0].path, saved.string());
      EXPECT_EQ(marker_in(saved), "saved");
      std::ostringstream kept;
      kept << std::ifstream(real).rdbuf();
      EXPECT_EQ(kept.str(), old_kit);
      EXPECT_EQ(ViewCopy().kit_status, "Saved on this computer as " + saved.string() + ". " +
                                           fs::canonical(real).string() + " could not be written: " + c.reason + ".");
    }
  }
  fs::remove_all(kits);
  fs::remove_all(elsewhere);
}

TEST_F(SessionTest, OpenKitFile) {
  const fs::path kit = Folder() / "mine.json";
  WriteText(kit, R"({"format":"Kelvara kit","kit":{"bpm":100},"title":"Mine"})");
  const fs::path list = Folder() / "list.json";
  WriteText(list, "[1,2,3]");
  const fs::path fifo = Folder() / "kit-pipe.json";
  fs::remove(fifo);
  // A FIFO is not a regular file, so it is reported as not a kit like the array and the missing
  // file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  session.OpenKitFile(kit.string());
  const auto deliveries = Take(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, Kind::KitOpened);
  EXPECT_EQ(deliveries[0].path, kit.string());
  EXPECT_EQ(deliveries[0].document["title"], "Mine");

  for (const fs::path& bad : {list, fifo, Folder() / "absent.json"}) {
    // A fresh session for each bad file starts with an empty kit_status, so the wait sees only
    // this file's answer.
    CloudSession other{{}};
    other.OpenKitFile(bad.string());
    ASSERT_TRUE(WaitFor([&] { return !ViewOf(other).kit_status.empty(); })) << bad;
    EXPECT_EQ(ViewOf(other).kit_status, "That file is not a kit.") << bad;
    EXPECT_TRUE(other.TakeDeliveries().empty());
  }
  EXPECT_TRUE(session.TakeDeliveries().empty());
}

// A task that throws (here the notify after a kit was opened runs out of memory) ends with a status the
// user reads instead of ending the host, and the worker goes on with the next task.
TEST(CloudSessionFailures, ATaskThatThrowsEndsWithItsStatusAndTheNextTaskRuns) {
  const fs::path kit = Folder() / "thrown.json";
  WriteText(kit, R"({"format":"Kelvara kit","kit":{"bpm":100},"title":"Thrown"})");
  std::atomic<int> notified{0};
  CloudSession session{[&] {
    // Only the first notify throws, because the post-increment compares the old count of 0.
    if (notified++ == 0) throw std::bad_alloc();
  }};
  session.OpenKitFile(kit.string());
  ASSERT_TRUE(WaitFor([&] { return !ViewOf(session).kit_status.empty(); }));
  EXPECT_EQ(ViewOf(session).kit_status, "Could not load the kit: not enough memory");

  session.OpenKitFile(kit.string());
  ASSERT_TRUE(WaitFor([&] { return notified.load() == 2; }));
  // The second open succeeds and sets the status back to empty.
  EXPECT_EQ(ViewOf(session).kit_status, "");
}

// Only a kit file is removed, whatever path a restored state names.
TEST(CloudSessionFiles, DeleteKitFile) {
  const fs::path kit = Folder() / "old kit.json";
  WriteText(kit, R"({"kit":{}})");
  const fs::path notes = Folder() / "notes.txt";
  WriteText(notes, "not a kit");
  const struct {
    fs::path path;
    std::string status;
    bool remains;
  } cases[] = {
      {kit, "Deleted.", false},
      {kit, "Not deleted.", false},
      {notes, "Not deleted.", true},
      {Folder(), "Not deleted.", true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh session, so the status wait cannot be satisfied by an earlier case.
    CloudSession session{{}};
    session.DeleteKit("", c.path.string());
    ASSERT_TRUE(WaitFor([&] { return !ViewOf(session).kit_status.empty(); })) << c.path;
    EXPECT_EQ(ViewOf(session).kit_status, c.status) << c.path;
    EXPECT_EQ(fs::exists(c.path), c.remains) << c.path;
  }
}

// Destroying the session while a load runs: the running task finishes, the waiting one never runs.
TEST(CloudSessionLifetime, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
  const std::string first = "file:" + WriteWav(Folder() / "first.wav", 10).string();
  const std::string second = "file:" + WriteWav(Folder() / "second.wav", 10).string();
  std::promise<void> in_notify;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto session = std::make_unique<CloudSession>([&] {
    if (++calls == 1) {
      in_notify.set_value();
      released.wait();
    }
  });
  // The account check at construction is the only other writer of the view; it has ended once the
  // account state is known.
  ASSERT_TRUE(WaitFor([&] { return ViewOf(*session).account_state != CloudSession::AccountState::Unknown; }));
  session->RequestLocalFile(first);
  in_notify.get_future().wait();  // the first load is inside its delivery
  session->RequestLocalFile(second);

  // The destructor raises its closing flag, then cancels the sign-in under the view's mutex: the next
  // unlock of that mutex, while the first task is held and the second waits, is the closing thread's.
  CloudSession* const closing = session.get();  // the pointer is cleared before the destructor runs
  CloudSession::View unused;
  uint64_t seen = 0;
  // Records the view's current change mark, so that the later call reports only a change made
  // after this point.
  closing->CopyViewIfChanged(unused, seen);
  std::atomic<bool> destroyed{false};
  // reset blocks in the destructor, so it runs on its own thread while this thread watches the
  // view.
  std::thread closer([&] {
    session.reset();
    destroyed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return closing->CopyViewIfChanged(unused, seen); }));
  // The destructor cannot finish while the first task is held inside notify.
  EXPECT_FALSE(destroyed);
  release.set_value();
  closer.join();
  EXPECT_TRUE(destroyed);
  // One notify means the second load never ran.
  EXPECT_EQ(calls.load(), 1);
}

TEST(CloudSessionNames, KitFileName) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string title;
    std::string name;
  } cases[] = {
      {"My Kit (v2)_x-y", "My Kit (v2)_x-y"},
      {"...", "___"},
      {"a/b\\c:d", "a_b_c_d"},
      {"   ", "Untitled kit"},
      {"", "Untitled kit"},
      {"Drums  ", "Drums"},
      {"  Drums", "  Drums"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {std::string(100, 'k'), std::string(80, 'k')},
      {std::string(79, 'k') + euro, std::string(79, 'k')},
      {std::string(77, 'k') + euro + "z", std::string(77, 'k') + euro},
  };
  for (const auto& c : cases) EXPECT_EQ(KitFileName(c.title), c.name) << c.title;
}

TEST(CloudSessionNames, IsValidSoundId) {
  // Valid ids are 1 to 64 characters of ASCII letters, digits, '-' and '_'. A dot, slash, space,
  // colon or non-ASCII byte makes an id invalid.
  EXPECT_TRUE(IsValidSoundId("ast_0123456789ABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(IsValidSoundId("a-b_C9"));
  EXPECT_TRUE(IsValidSoundId(std::string(64, 'x')));
  for (const std::string& bad : {std::string(), std::string(65, 'x'), std::string("a.b"), std::string("a/b"),
                                std::string("a b"), std::string("file:x"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(IsValidSoundId(bad)) << bad;
  }
}

}  // namespace
}  // namespace padloom
