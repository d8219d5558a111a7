// Service sounds and previews through the session against the fake service over loopback: the
// library, the cache, acquisitions with terms, library and direct downloads, and the texts the pads show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/library.h"
#include "client/sha256.h"
#include "client/tests/fake_service.h"
#include "client/tests/file_size_limit.h"
#include "client/part_file.h"
#include "core/app_folder.h"
#include "cloud/cache_files.h"
#include "cloud/cloud_session.h"
#include "cloud/direct_download.h"
#include "cloud/shared_client.h"
#include "cloud/tests/service_session.h"
#include "cloud/tests/session_waits.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;
using kelvara::fake::FakeService;
using kelvara::fake::SoundId;
using kelvara::fake::FileFault;
using kelvara::fake::Reply;
using Kind = CloudSession::Delivery::Kind;
using SoundState = CloudSession::SoundState;
using SoundStatus = CloudSession::SoundStatus;
using test::WaitFor;
using test::QuickSleep;
using test::ServiceSessionTest;
using test::TemporaryFiles;
using test::ViewOf;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Creates the parent folders first, so a test can plant a file in a cache folder that does not
// exist yet. Truncating makes a planted file replace any earlier bytes.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Files of a folder tree whose names mark them as temporary downloads.
class SoundsTest : public ServiceSessionTest {
 protected:
  // Set in the constructor, so QuickSleep is already in place when the base fixture's SetUp runs.
  SoundsTest() { sleep = QuickSleep; }
  void SetUp() override {
    ServiceSessionTest::SetUp();
    std::error_code ec;
    // Each test starts with no library and no cache on disk. The error code is ignored because
    // these folders are often absent.
    fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
    fs::remove_all(AppFolder() / "cache", ec);
  }
  void TearDown() override {
    // The session is dropped first, while the fake service and the stored sign-in it uses still
    // exist.
    session.reset();
    ServiceSessionTest::TearDown();
  }
  CloudSession& Session() {
    // Built lazily with an empty callback. A test can change the store or the environment and call
    // session.reset(), and the next call then builds a fresh session that starts from what is on
    // disk.
    if (!session) session = std::make_unique<CloudSession>(std::function<void()>{});
    return *session;
  }
  SoundStatus Status(const std::string& id) {
    const CloudSession::View view = ViewOf(Session());
    const auto found = view.sounds.find(id);
    return found == view.sounds.end() ? SoundStatus{SoundState::Loading, "<none>", false} : found->second;
  }
  // Waits until the sound is no longer loading and gives its status.
  SoundStatus Settle(const std::string& id) {
    // EXPECT rather than ASSERT: a timeout is recorded with the id, and the current status is
    // still returned to the caller.
    EXPECT_TRUE(WaitFor([&] { return Status(id).state != SoundState::Loading; })) << id;
    return Status(id);
  }
  // Drains deliveries repeatedly until at least count have arrived or WaitFor gives up. It can
  // return fewer on timeout, or more than count if one drain brings several, so callers check the
  // size.
  std::vector<CloudSession::Delivery> Take(size_t count) {
    std::vector<CloudSession::Delivery> all;
    WaitFor([&] {
      for (auto& d : Session().TakeDeliveries()) all.push_back(std::move(d));
      return all.size() >= count;
    });
    return all;
  }
  SoundInfo Direct(const std::string& id) {
    SoundInfo info;
    // The fake service's direct audio address for the id, and nothing else. Signed out, this
    // address is the only way to get the sound.
    info.audio = service.base() + "/media/" + id + "/audio";
    return info;
  }
  size_t RequestsTo(const std::string& path) { return service.RequestsTo(path).size(); }
  // Waits until the sound worker has run every task posted before: the load of a missing local file,
  // posted after them, fails once they are done.
  void DrainSoundWorker() {
    // The counter makes every marker unique, so a failed status left by an earlier drain is never
    // mistaken for this one.
    const std::string marker = "file:/nonexistent/padloom-drain-" + std::to_string(++drains_);
    Session().RequestLocalFile(marker);
    Settle(marker);
  }

  // Null until Session() is first called. Tests reset it to start a new session.
  std::unique_ptr<CloudSession> session;
  int drains_ = 0;
};

// Signed in: acquired, downloaded into the library, decoded; the library then holds the verified file
// and the next session finds it there without a request, signed out or not.
TEST_F(SoundsTest, SignedInSoundComesThroughTheLibrary) {
  StoreSignIn();
  // An empty SoundInfo gives no direct address, so only the acquisition and the library can supply
  // the sound.
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  // Shown at once; the worker may have moved it on (or loaded it) already.
  const SoundStatus shown = Status(SoundId("kick01"));
  // Any of three states is accepted because the worker runs alongside this thread and may already
  // have moved the sound on.
  EXPECT_TRUE(shown.message == "Loading..." || shown.message == "Downloading..." || shown.state == SoundState::Ready)
      << shown.message;
  const auto delivered = Take(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, Kind::Sound);
  ASSERT_NE(delivered[0].buffer, nullptr);
  EXPECT_GT(delivered[0].buffer->Frames(), 1000u);
  EXPECT_EQ(Status(SoundId("kick01")), (SoundStatus{SoundState::Ready, "", false}));
  // One acquisition serves both the download and the decode.
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 1u);
  // The library path does not also write a copy into the cache.
  EXPECT_FALSE(IsRegularFile(SoundCacheFile(SoundId("kick01"))));

  // A separate Library over the same root reads the state the session left on disk.
  kelvara::Library library(kelvara::DefaultLibraryRoot(), service.base());
  ASSERT_TRUE(library.LoadState().ok());
  const kelvara::TargetState* state = library.Find({kelvara::TargetType::Asset, SoundId("kick01")});
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->files.size(), 1u);
  const auto file = library.ResolveFile(*state, state->files.begin()->first);
  ASSERT_TRUE(file.ok());
  // The file the library resolves hashes to the value recorded in its state, so what was kept is
  // the verified download.
  EXPECT_EQ(kelvara::HashFile(file.value()).value(), state->files.begin()->second);

  session.reset();
  // With the stored sign-in cleared and a request count taken, an unchanged count afterwards
  // proves the new session loaded from the library without touching the service.
  store->Clear(service.base());
  const size_t requests = service.Requests().size();
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  EXPECT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(service.Requests().size(), requests);
}

// Signed out: fetched from the direct address into the cache, then decoded from the cache alone.
TEST_F(SoundsTest, SignedOutSoundComesThroughTheCache) {
  // No sign-in is stored, so the session takes the direct address.
  Session().RequestSound(SoundId("snare01"), Direct(SoundId("snare01")), false);
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(RequestsTo("/media/ast_SNARE010000000000000000000/audio"), 1u);
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 0u);
  EXPECT_TRUE(IsRegularFile(SoundCacheFile(SoundId("snare01"))));
  // The download's temporary file is gone once the cache file is in place.
  EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());

  // The same sound is asked for again, this time with the third argument true. The direct address
  // still has only one request, so the decode came from the cache.
  Session().RequestSound(SoundId("snare01"), Direct(SoundId("snare01")), true);
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(RequestsTo("/media/ast_SNARE010000000000000000000/audio"), 1u);
}

// Every way a service sound can fail, with what its pad says.
TEST_F(SoundsTest, FailuresShowTheirText) {
  // The served bytes are not a sound. The manifest entry below is given a different sha256 and
  // re-labelled as hat01, so the scripted manifest lists a file whose bytes disagree with its
  // recorded hash.
  service.AddFile("bad-hash", "RIFF but not the file the manifest describes");
  nlohmann::json wrong = service.ManifestEntry("bad-hash", "Broken.wav");
  wrong["sha256"] = std::string(64, '0');
  wrong["asset_id"] = SoundId("hat01");
  // An address on loopback that the session cannot connect to.
  const std::string unreachable = "http://127.0.0.1:1/media/ast_CLAP0100000000000000000000/audio";
  const struct {
    const char* name;
    bool signed_in;
    std::string id;
    std::string audio;
    std::vector<std::pair<std::string, Reply>> script;
    SoundStatus status;  // message compared as a prefix
  } cases[] = {
      {"signed out, no address", false, SoundId("kick02"), "", {}, {SoundState::Failed, "Sign in to play", true}},
      {"signed out, not a web address", false, SoundId("kick02"), "file:///etc/passwd", {},
       {SoundState::Failed, "Sign in to play", true}},
      {"acquisition refused", true, SoundId("gone01"), "", {},
       {SoundState::Failed, "This sound is not available for download", false}},
      {"wrong hash", true, SoundId("hat01"), "",
       {{"/v1/downloads", Reply::Json(200, FakeService::Manifest(SoundId("hat01"), {wrong}))}},
       {SoundState::Failed, "The download has no audio file", false}},
      {"not a sound of the service", true, SoundId("nothing"), "",
       {}, {SoundState::Failed, "Not found, or it is private", false}},
      {"unreachable direct address", false, SoundId("clap01"), unreachable, {},
       {SoundState::Failed, "Could not download: cannot reach Kelvara (", false}},
      {"direct address answers 404", false, SoundId("clap01"), service.base() + "/media/none/audio", {},
       {SoundState::Failed, "Could not download: the server answered 404", false}},
      {"direct address serves no audio", false, SoundId("clap01"), service.base() + "/terms/kelvara-pro", {},
       {SoundState::Failed, "Could not decode: ", false}},
  };
  // Each case starts from a cleared store and a fresh session, so a sign-in or a status from the
  // previous case does not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->Clear(service.base());
    if (c.signed_in) StoreSignIn();
    // Scripted replies answer the next POST to their path in place of the fake's default answer.
    for (const auto& [path, reply] : c.script) service.Enqueue("POST", path, reply);
    session.reset();
    SoundInfo info;
    info.audio = c.audio;
    Session().RequestSound(c.id, info, false);
    const SoundStatus status = Settle(c.id);
    EXPECT_EQ(status.state, c.status.state);
    // Compared as a prefix, so messages that append details, such as the unreachable case's reason
    // in parentheses, still match.
    EXPECT_EQ(status.message.substr(0, c.status.message.size()), c.status.message) << status.message;
    EXPECT_EQ(status.retry_after_sign_in, c.status.retry_after_sign_in);
    // A failed sound delivers nothing.
    EXPECT_TRUE(Session().TakeDeliveries().empty());
    EXPECT_FALSE(IsRegularFile(SoundCacheFile(c.id))) << "a failed fetch leaves nothing in the cache";
  }
  EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());
  EXPECT_TRUE(TemporaryFiles(kelvara::DefaultLibraryRoot()).empty());
  // The file: address from the second case must never turn into a request path on the service.
  for (const auto& request : service.Requests()) EXPECT_NE(request.path, "/etc/passwd");
}

// The acquisition fails while the sound has a direct address: fetched from there instead.
TEST_F(SoundsTest, FailedAcquisitionFallsBackToTheDirectAddress) {
  StoreSignIn();
  // A 500 problem answers the next acquisition, while the sound still carries a direct address.
  service.Enqueue("POST", "/v1/acquisitions", kelvara::fake::Problem(500, "internal", "down for maintenance"));
  Session().RequestSound(SoundId("hat02"), Direct(SoundId("hat02")), false);
  ASSERT_EQ(Take(1).size(), 1u);
  // The fallback fetches the direct address once and keeps the result in the cache, even though
  // the user is signed in.
  EXPECT_EQ(RequestsTo("/media/ast_HAT02000000000000000000000/audio"), 1u);
  EXPECT_TRUE(IsRegularFile(SoundCacheFile(SoundId("hat02"))));
}

// A cached file that does not decode is removed and the sound fetched again, once.
TEST_F(SoundsTest, PoisonedCacheIsFetchedAgain) {
  // Non-audio bytes are planted in the cache before the session exists, so the first read finds
  // them.
  WriteFile(SoundCacheFile(SoundId("clap01")), "<html>a captive portal page</html>");
  Session().RequestSound(SoundId("clap01"), Direct(SoundId("clap01")), false);
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(Status(SoundId("clap01")).state, SoundState::Ready);
  // Exactly one fetch: the bad file is replaced once, not retried in a loop.
  EXPECT_EQ(RequestsTo("/media/ast_CLAP0100000000000000000000/audio"), 1u);
  // The RIFF header shows the fetched file overwrote the planted page.
  EXPECT_EQ(ReadFile(SoundCacheFile(SoundId("clap01"))).substr(0, 4), "RIFF");
}

TEST_F(SoundsTest, TermsHoldSoundsUntilAccepted) {
  // Two sounds are requested signed in. Both stop at the terms prompt, the view reports the prompt
  // with the service's terms address, and accepting releases both without asking again.
  StoreSignIn();
  Session().RequestSound(SoundId("tape01"), SoundInfo{}, false);
  Session().RequestSound(SoundId("tape02"), SoundInfo{}, false);
  EXPECT_EQ(Settle(SoundId("tape01")).message, "Accept Kelvara's terms to download");
  EXPECT_EQ(Settle(SoundId("tape02")).message, "Accept Kelvara's terms to download");
  CloudSession::View view = ViewOf(Session());
  EXPECT_TRUE(view.terms_pending);
  EXPECT_EQ(view.terms_url, service.base() + "/terms/kelvara-pro");
  EXPECT_TRUE(Session().TakeDeliveries().empty());

  Session().AcceptTerms();
  EXPECT_FALSE(ViewOf(Session()).terms_pending);
  // Right after AcceptTerms the held sound is already moving again, without another RequestSound.
  EXPECT_NE(Status(SoundId("tape01")).state, SoundState::Failed);
  const auto delivered = Take(2);
  ASSERT_EQ(delivered.size(), 2u);
  // Fetched side by side: in either order.
  EXPECT_EQ((std::set<std::string>{delivered[0].id, delivered[1].id}),
            (std::set<std::string>{SoundId("tape01"), SoundId("tape02")}));
  const auto acquisitions = service.RequestsTo("/v1/acquisitions");
  // Four acquisitions: one per sound before the prompt and one per sound after acceptance. Index 2
  // is the first one sent after acceptance, and a missing accept_terms key reads as false.
  ASSERT_EQ(acquisitions.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(acquisitions[2].body).value("accept_terms", false), true);
}

// Declined, the sound stays failed however often the pump asks; once the terms are accepted later,
// the next ask loads it with the terms accepted.
TEST_F(SoundsTest, DeclinedTermsLeaveTheSoundFailedUntilTheTermsAreAcceptedLater) {
  StoreSignIn();
  Session().RequestSound(SoundId("tape03"), SoundInfo{}, false);
  EXPECT_EQ(Settle(SoundId("tape03")).message, "Accept Kelvara's terms to download");
  Session().DeclineTerms();
  EXPECT_FALSE(ViewOf(Session()).terms_pending);
  // After declining, asking for the sound again starts no acquisition. The drain makes sure any
  // task such a request could have posted has already run before the count is checked.
  Session().RequestSound(SoundId("tape03"), SoundInfo{}, false);
  DrainSoundWorker();
  EXPECT_EQ(Status(SoundId("tape03")).message, "Accept Kelvara's terms to download");
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 1u);

  Session().AcceptTerms();
  // Unlike a pending prompt, a declined one releases nothing when accepted later. The request that
  // follows is what loads the sound.
  Session().RequestSound(SoundId("tape03"), SoundInfo{}, false);
  const auto delivered = Take(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].id, SoundId("tape03"));
  const auto acquisitions = service.RequestsTo("/v1/acquisitions");
  ASSERT_EQ(acquisitions.size(), 2u);
  // The second acquisition carries the acceptance.
  EXPECT_EQ(nlohmann::json::parse(acquisitions[1].body).value("accept_terms", false), true);
}

// A failed sound is asked for again when the user puts it on a pad again; one that is loading, or
// held for the terms prompt, is not.
TEST_F(SoundsTest, RetryAsksAgainOnlyForFailedSounds) {
  StoreSignIn();
  // Refused for good: only the user asks for it again.
  service.Enqueue("POST", "/v1/acquisitions", kelvara::fake::Problem(404, "not_found", "no such sound"));
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  EXPECT_EQ(Settle(SoundId("kick01")).state, SoundState::Failed);
  // Requesting a failed sound again, without a retry, sends nothing; the drain proves no task was
  // posted.
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  DrainSoundWorker();
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 1u) << "the pump alone does not ask again";

  // The delayed reply keeps the retried acquisition in flight while the calls below run.
  Reply slow;
  slow.processFirst = true;
  slow.delayMs = 300;
  service.Enqueue("POST", "/v1/acquisitions", slow);
  // The first retry re-arms the failed sound and the request sends one acquisition. The second
  // retry meets a sound that is loading and must not send another.
  Session().RetryFailedSounds({SoundId("kick01")});
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  Session().RetryFailedSounds({SoundId("kick01")});
  Session().RequestSound(SoundId("kick01"), SoundInfo{}, false);
  const auto delivered = Take(1);
  ASSERT_EQ(delivered.size(), 1u);
  // Two in all: the refused one and the single retried one.
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 2u) << "a loading sound is not asked for twice";

  Session().RequestSound(SoundId("tape02"), SoundInfo{}, false);
  EXPECT_EQ(Settle(SoundId("tape02")).message, "Accept Kelvara's terms to download");
  // tape02 is held for the terms prompt rather than failed, so this retry changes nothing. The
  // count of 3 is kick01's two acquisitions plus tape02's one.
  Session().RetryFailedSounds({SoundId("tape02")});
  Session().RequestSound(SoundId("tape02"), SoundInfo{}, false);
  DrainSoundWorker();
  EXPECT_EQ(RequestsTo("/v1/acquisitions"), 3u) << "a sound held for the terms waits for the answer";
}

class PreviewTest : public SoundsTest {
 protected:
  // The fake service's preview address for an id.
  std::string PreviewUrl(const std::string& id) { return service.base() + "/media/" + id + "/preview"; }
  // Empty when no preview is current.
  std::string PreviewId() { return ViewOf(Session()).preview_id; }
};

TEST_F(PreviewTest, StartStopAndReplay) {
  Session().RequestPreview(SoundId("hat01"), PreviewUrl(SoundId("hat01")));
  // The id is set as soon as the request is made, before anything has been fetched.
  EXPECT_EQ(PreviewId(), SoundId("hat01"));
  auto delivered = Take(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, Kind::Preview);
  EXPECT_EQ(delivered[0].id, SoundId("hat01"));
  // Previews are kept apart from the sound table; playing one adds no pad status.
  EXPECT_TRUE(ViewOf(Session()).sounds.empty());
  Session().StopPreview();
  // Stopping clears the current id.
  EXPECT_EQ(PreviewId(), "");

  // The same row again: from the preview cache, without a request.
  Session().RequestPreview(SoundId("hat01"), PreviewUrl(SoundId("hat01")));
  EXPECT_EQ(PreviewId(), SoundId("hat01"));
  ASSERT_EQ(Take(1).size(), 1u);
  // Both plays together made a single request.
  EXPECT_EQ(RequestsTo("/media/ast_HAT01000000000000000000000/preview"), 1u);
}

TEST_F(PreviewTest, FailingPreviewClearsItsIdAndIsTriedAgain) {
  // Each case gives the number of requests one attempt should make. The ftp address is refused
  // before any request is made.
  const struct {
    const char* name;
    std::string url;
    size_t requests;
  } cases[] = {
      {"404", service.base() + "/media/none/preview", 1},
      {"not audio", service.base() + "/terms/kelvara-pro", 1},
      {"not a web address", "ftp://127.0.0.1/preview.mp3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = service.Requests().size();
    // Two attempts per case: a failure is not remembered, so the second request tries again from
    // scratch.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Session().RequestPreview(SoundId("snare02"), c.url);
      EXPECT_TRUE(WaitFor([&] { return PreviewId().empty(); }));
    }
    // The count difference is twice the per-attempt number: 2 for the 404 and not-audio cases, 0
    // for ftp.
    EXPECT_EQ(service.Requests().size() - before, 2 * c.requests);
    EXPECT_TRUE(Session().TakeDeliveries().empty());
    // A failed preview leaves no cache file.
    EXPECT_FALSE(IsRegularFile(PreviewCacheFile(SoundId("snare02"))));
  }
  EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());
}

TEST_F(PreviewTest, PoisonedPreviewCacheIsFetchedAgain) {
  // Planted bytes that do not decode, sitting where the preview cache will look.
  WriteFile(PreviewCacheFile(SoundId("hat02")), "not an mp3");
  Session().RequestPreview(SoundId("hat02"), PreviewUrl(SoundId("hat02")));
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_EQ(RequestsTo("/media/ast_HAT02000000000000000000000/preview"), 1u);
  // The planted file was replaced by the fetched preview.
  EXPECT_EQ(ReadFile(PreviewCacheFile(SoundId("hat02"))).substr(0, 4), "RIFF");
}

// The preview cache holds 256 MiB at most: a new preview pushes the oldest written ones out, never
// itself, and one larger than 16 MiB is neither played nor kept.
TEST_F(PreviewTest, PreviewCacheStaysWithinItsTotal) {
  // The folder that holds the preview cache files.
  const fs::path folder = PreviewCacheFile(SoundId("hat01")).parent_path();
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  // Sparse files: their sizes count, their bytes cost nothing.
  const auto plant = [&](const std::string& name, uint64_t mib, int hours_old) {
    const fs::path file = folder / name;
    WriteFile(file, "x");
    // mib << 20 turns MiB into bytes, e.g. 100 << 20 = 104857600.
    fs::resize_file(file, mib << 20);
    // The age sets the eviction order: oldest is 3 hours old, older 2 and newest 1.
    fs::last_write_time(file, now - std::chrono::hours(hours_old));
    return file;
  };
  const fs::path oldest = plant("oldest.mp3", 100, 3);
  const fs::path older = plant("older.mp3", 100, 2);
  const fs::path newest = plant("newest.mp3", 60, 1);
  // A name built by UniquePartPath, so the file looks like a download's part file. At 4 hours old
  // it is the oldest file in the folder.
  const fs::path part = plant(kelvara::UniquePartPath(folder / "download.mp3").filename().string(), 100, 4);
  Session().RequestPreview(SoundId("hat01"), PreviewUrl(SoundId("hat01")));
  // Worked through: the cache files hold 100 + 100 + 60 = 260 MiB, over the 256 MiB total.
  // Removing oldest leaves 160 MiB plus the new preview. If the 100 MiB part file were counted,
  // older would have had to go as well.
  ASSERT_EQ(Take(1).size(), 1u);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(part)) << "a download's part file is not the cache's to remove";
  EXPECT_TRUE(IsRegularFile(PreviewCacheFile(SoundId("hat01"))));

  const struct {
    const char* name;
    size_t bytes;
    bool plays;
  } cases[] = {{"at the limit", size_t{16} << 20, true}, {"past the limit", (size_t{16} << 20) + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.plays ? SoundId("kick02") : SoundId("snare02");
    Reply reply;
    reply.contentType = "audio/wav";
    // The cached hat01 preview serves as the body, padded with zero bytes to the exact size under
    // test.
    reply.body = ReadFile(PreviewCacheFile(SoundId("hat01")));
    reply.body.resize(c.bytes, '\0');
    // The enqueued GET answers this id's preview address in place of the default.
    service.Enqueue("GET", "/media/" + id + "/preview", reply);
    Session().RequestPreview(id, PreviewUrl(id));
    // Waits for either outcome, a delivery or the id cleared on failure. Deliveries are drained
    // here, so none are left to leak into the next case.
    EXPECT_TRUE(WaitFor([&] { return PreviewId().empty() || !Session().TakeDeliveries().empty(); }));
    // A preview is kept in the cache only when it plays.
    EXPECT_EQ(IsRegularFile(PreviewCacheFile(id)), c.plays);
  }
}

// A newer preview replaces the view's id; the older one finishing or failing leaves it alone.
TEST_F(PreviewTest, ReplacedPreviewKeepsTheNewId) {
  // The first preview points at a 404 address and is replaced before it can finish.
  Session().RequestPreview(SoundId("kick01"), service.base() + "/media/none/preview");
  Session().RequestPreview(SoundId("kick02"), PreviewUrl(SoundId("kick02")));
  EXPECT_EQ(PreviewId(), SoundId("kick02"));
  const auto delivered = Take(1);
  // Take may return more than one delivery; the last one must be the newer preview.
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().id, SoundId("kick02"));
  // The older one ran, if at all, before the newer one on the same worker.
  EXPECT_EQ(PreviewId(), SoundId("kick02"));
}

// The cache folders follow the library's rules: a link or a file planted in place of one is refused and
// nothing is written through it; part files that killed downloads left a day ago are removed.
TEST_F(PreviewTest, CacheFoldersAreRealFoldersOfOursAndLeftoverPartsAreSwept) {
  // Saved so it can be put back at the end.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string saved_data = saved != nullptr ? saved : "";
  // A per-process folder under the test temp dir keeps parallel runs apart.
  const fs::path data = fs::path(testing::TempDir()) / ("cache-rules-" + std::to_string(getpid()));
  fs::remove_all(data);
  // Every planted link points here, so anything written through a link would show up in this
  // folder.
  const fs::path elsewhere = data / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    std::function<void(const fs::path& cache)> plant;
  } cases[] = {
      {"link at cache",
       [&](const fs::path& cache) {
         fs::create_directories(cache.parent_path());
         fs::create_directory_symlink(elsewhere, cache);
       }},
      {"links at cache/web and cache/previews",
       [&](const fs::path& cache) {
         fs::create_directories(cache);
         fs::create_directory_symlink(elsewhere, cache / "web");
         fs::create_directory_symlink(elsewhere, cache / "previews");
       }},
      {"files at cache/web and cache/previews",
       [&](const fs::path& cache) {
         WriteFile(cache / "web", "x");
         WriteFile(cache / "previews", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case points XDG_DATA_HOME at its own folder, so no case finds what another one planted.
    setenv("XDG_DATA_HOME", (data / c.name).c_str(), 1);
    c.plant(AppFolder() / "cache");
    session.reset();
    // Both cache paths come back empty: the folders are refused before any file is named.
    EXPECT_TRUE(SoundCacheFile(SoundId("snare01")).empty());
    EXPECT_TRUE(PreviewCacheFile(SoundId("snare01")).empty());
    Session().RequestSound(SoundId("snare01"), Direct(SoundId("snare01")), false);
    // With no cache to write into, the sound fails instead of being written through the link.
    EXPECT_EQ(Settle(SoundId("snare01")).state, SoundState::Failed);
    Session().RequestPreview(SoundId("snare01"), PreviewUrl(SoundId("snare01")));
    EXPECT_TRUE(WaitFor([&] { return PreviewId().empty(); }));
    // Nothing reached the link target.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }

  // A fresh data home with nothing in the way, used for the sweep check.
  setenv("XDG_DATA_HOME", (data / "sweep").c_str(), 1);
  const fs::path web = AppFolder() / "cache" / "web";
  const std::string killed = ".ast_OLD.flac.0123456789abcdef0123456789abcdef.part";
  const std::string running = ".ast_NEW.flac.fedcba9876543210fedcba9876543210.part";
  // killed and running have part-file names and old.flac does not. Only killed and old.flac are
  // dated two days back; running stays fresh.
  for (const std::string& name : {killed, running, std::string("old.flac")}) WriteFile(web / name, "part");
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(web / killed, two_days_ago);
  fs::last_write_time(web / "old.flac", two_days_ago);
  // By the time SoundCacheFile has returned a path, the stale part file is gone.
  EXPECT_FALSE(SoundCacheFile(SoundId("snare01")).empty());
  EXPECT_FALSE(fs::exists(web / killed));
  EXPECT_TRUE(fs::exists(web / running)) << "a download may still write it";
  EXPECT_TRUE(fs::exists(web / "old.flac")) << "only part files are swept";

  // The session is dropped while the variable still points at the test folder. Then the variable
  // is restored and the folder removed.
  session.reset();
  setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  fs::remove_all(data);
}

TEST(DirectDownloadTest, OnlyWebAddresses) {
  // The scheme matches without regard to case. An empty host, a leading space, and any other
  // scheme are all refused.
  for (const char* good : {"http://a", "https://a/b", "HTTPS://A/b"}) EXPECT_TRUE(IsFetchableAddress(good)) << good;
  for (const char* bad : {"", "http://", "file:///etc/passwd", "ftp://a", "javascript:x", " http://a", "httpx://a"}) {
    EXPECT_FALSE(IsFetchableAddress(bad)) << bad;
  }
}

// Two writers of one destination never share a temporary file: both complete, the file is whole.
TEST(DirectDownloadTest, ConcurrentWritersOfOneFile) {
  FakeService service;
  // 3 << 20 = 3145728 bytes. Every 4096th byte gets a letter from i % 26, so a chunk written at
  // the wrong offset would break the comparison.
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  service.AddFile("big", body);
  const fs::path dest = AppFolder() / "cache" / "web" / "shared.flac";
  std::atomic<int> ok{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      std::string error;
      // All four threads write the same destination at once.
      if (DownloadTo(service.base() + "/files/big?sig=1", dest, error, nullptr)) ++ok;
    });
  }
  for (std::thread& writer : writers) writer.join();
  // All four succeed, the result is the whole body, and no temporary file is left behind.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(ReadFile(dest), body);
  EXPECT_TRUE(TemporaryFiles(dest.parent_path()).empty());
}

// A write that fails part-way (as on a full disk) never replaces what the destination held.
TEST(DirectDownloadTest, FailedWriteKeepsTheOldFile) {
  FakeService service;
  service.AddFile("large", std::string(600 * 1024, 'y'));
  const fs::path dest = AppFolder() / "cache" / "web" / "full.flac";
  WriteFile(dest, "the earlier, complete file");

  std::string error;
  const bool fetched = [&] {
    // Writes are limited to 256 KiB while the lambda runs, so the 614400-byte download fails
    // part-way through.
    const kelvara::FileSizeLimit full(256 * 1024);
    return DownloadTo(service.base() + "/files/large?sig=1", dest, error, nullptr);
  }();

  EXPECT_FALSE(fetched);
  // rfind with position 0 checks that the error begins with this text.
  EXPECT_EQ(error.rfind("cannot reach Kelvara (", 0), 0u) << error;
  EXPECT_EQ(ReadFile(dest), "the earlier, complete file");
  EXPECT_TRUE(TemporaryFiles(dest.parent_path()).empty());
}

// Answers without end, of any status, end at their ceiling: 64 KiB of an error page, `max_bytes` of a file.
TEST(DirectDownloadTest, EveryBodyHasACeiling) {
  // 100 * 1024 = 102400, the number that appears in the expected messages.
  constexpr int64_t kMax = 100 * 1024;
  // A reply whose body never ends after "start", with the given status.
  const auto endless = [](int status) {
    Reply reply;
    reply.status = status;
    reply.body = "start";
    reply.contentType = "audio/flac";
    reply.fault = kelvara::fake::Fault::Endless;
    return reply;
  };
  struct Case {
    const char* name;
    std::string file;  // served as a file when there is no reply
    std::optional<Reply> reply;
    std::string error;  // empty: fetched
  };
  // An endless 404 is cut at its error-page ceiling and reported by status. An endless 200 and a
  // 102401-byte file exceed kMax, while exactly 102400 bytes are fetched.
  const Case cases[] = {
      {"endless error page", "", endless(404), "the server answered 404"},
      {"endless file", "", endless(200), "the file is larger than 102400 bytes"},
      {"one byte too many", std::string(kMax + 1, 'a'), std::nullopt, "the file is larger than 102400 bytes"},
      {"at the ceiling", std::string(kMax, 'b'), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    // An empty file is served in the reply cases; the enqueued GET answers in its place.
    service.AddFile("f", c.file);
    if (c.reply) service.Enqueue("GET", "/files/f", *c.reply);
    const fs::path dest = AppFolder() / "cache" / "web" / "ceiling.flac";
    // Removed first, so fs::exists below reflects only this case.
    fs::remove(dest);
    std::string error;

    // The fifth argument sets the file ceiling.
    const bool fetched = DownloadTo(service.base() + "/files/f?sig=1", dest, error, nullptr, kMax);

    EXPECT_EQ(fetched, c.error.empty());
    EXPECT_EQ(fetched ? "" : error, c.error);
    // The file is compared only when the fetch succeeded.
    EXPECT_EQ(fetched ? ReadFile(dest) : "", fetched ? c.file : "");
    EXPECT_EQ(fs::exists(dest), fetched);
    EXPECT_TRUE(TemporaryFiles(dest.parent_path()).empty());
  }
}

TEST(DirectDownloadTest, UnwritableDestinationKeepsNothing) {
  FakeService service;
  service.AddFile("small", "abc");
  const fs::path blocked = AppFolder() / "cache" / "blocked";
  // A regular file sits where the destination's parent folder should be.
  WriteFile(blocked, "a file where a folder belongs");
  std::string error;
  EXPECT_FALSE(DownloadTo(service.base() + "/files/small?sig=1", blocked / "x.flac", error, nullptr));
  EXPECT_EQ(error, "cannot write to the cache folder");
  const fs::path folder = AppFolder() / "cache" / "folder-in-the-way";
  fs::create_directories(folder / "inside");
  // Here the destination itself is a folder with content, and it must be neither removed nor
  // replaced.
  EXPECT_FALSE(DownloadTo(service.base() + "/files/small?sig=1", folder, error, nullptr));
  EXPECT_EQ(error, "cannot write to the cache folder");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(TemporaryFiles(AppFolder() / "cache").empty());
}

}  // namespace
}  // namespace padloom
