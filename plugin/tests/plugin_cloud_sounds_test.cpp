// Service sounds on pads, end to end through the plug-in object against the fake service over
// loopback: a kit names them, the session brings them from the library, the cache or the service, the
// pump takes them in, and host notes play them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/library.h"
#include "client/sha256.h"
#include "client/tests/fake_service.h"
#include "core/app_folder.h"
#include "cloud/cache_files.h"
#include "cloud/direct_download.h"
#include "cloud/shared_client.h"
#include "cloud/tests/session_waits.h"
#include "core/audio_file.h"
#include "core/tests/audio_fixtures.h"
#include "plugin/tests/plugin_fixture.h"
#include "tests/support/clap_process.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using kelvara::fake::FakeService;
using kelvara::fake::SoundId;
using kelvara::fake::FileFault;

constexpr uint32_t kBlock = 512;

class CloudSoundsTest : public PluginTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.running());
    setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
    SetClientConfigAdjustment([this](kelvara::ClientConfig& config) {
      config.tokenStore = store;
      config.sleep = QuickSleep;
      if (steady_ms.load() >= 0) config.steadyClock = [this] { return steady_ms.load(); };
      config.unreachablePauses = {1000, 4000};
    });
    // Failures that may pass come back quickly here; the tests that need longer pauses set them.
    SetSoundRetryPauses({std::chrono::milliseconds(10), std::chrono::milliseconds(100)});
    std::error_code ec;
    fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
    fs::remove_all(AppFolder() / "cache", ec);
    PluginTest::SetUp();
  }
  void TearDown() override {
    plugin_.reset();
    SetSoundRetryPauses({});
    SetClientConfigAdjustment({});
    unsetenv("KELVARA_API");
  }

  // No instance, an empty library and cache, and signed in or out: each pass of a test starts here.
  void StartOver(bool signed_in) {
    plugin_.reset();
    std::error_code ec;
    fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
    fs::remove_all(AppFolder() / "cache", ec);
    store->Clear(service.base());
    if (signed_in) SignIn();
  }

  // How often the service was asked for each sound by `fetches` ("GET /dl/" or "GET /media/").
  std::map<std::string, int> FetchCounts(const std::vector<std::string>& ids, const std::string& fetches) {
    std::map<std::string, int> counts;
    for (const std::string& id : ids) counts[id] = service.Count(fetches + id);
    return counts;
  }

  void SignIn() {
    service.AcceptToken("at_pads");
    store->Save(service.base(), {"at_pads", "", 0, "", kOAuthClientId});
  }
  // Signed in, acquires the sounds and downloads them into the library, as another instance would have.
  void PutInLibrary(const std::vector<std::string>& ids) {
    kelvara::ClientConfig config = SharedClientConfig();
    config.tokenStore = store;
    kelvara::Client client(config);
    kelvara::Library library(kelvara::DefaultLibraryRoot(), client.apiBase());
    for (const std::string& id : ids) {
      const kelvara::Target target{kelvara::TargetType::Asset, id};
      ASSERT_TRUE(client.Acquire(target, false).ok());
      ASSERT_TRUE(client.DownloadToLibrary(target, library, kelvara::DownloadOptions{}).ok());
    }
  }
  // A kit whose first pads hold the given service sounds, each with its direct address (none when
  // `address` is empty).
  void LoadKit(const std::vector<std::string>& ids, const std::string& address = "/media/{id}/audio") {
    Kit kit = Inside(P()).kit;
    std::map<std::string, SoundInfo> sounds;
    for (size_t i = 0; i < ids.size(); ++i) {
      kit.pads[i].asset_id = ids[i];
      std::string audio = address;
      if (audio.empty()) continue;
      audio.replace(audio.find("{id}"), 4, ids[i]);
      sounds[ids[i]].audio = service.base() + audio;
    }
    P().ApplyKit(kit, KitMeta{}, sounds);
  }
  CloudSession::SoundStatus Status(const std::string& id) {
    std::lock_guard lock(P().Cloud().mutex);
    const auto found = P().Cloud().view.sounds.find(id);
    return found == P().Cloud().view.sounds.end() ? CloudSession::SoundStatus{} : found->second;
  }
  bool FailedForNow(const std::string& id) {
    const CloudSession::SoundStatus status = Status(id);
    return status.state == CloudSession::SoundState::Failed && status.retry_at != std::chrono::steady_clock::time_point{};
  }
  // Runs only the pump's timer, as a host does whose request_callback leads nowhere with the editor
  // closed, until `done` holds (false only on a hang).
  bool TimerPumpUntil(const std::function<bool()>& done) {
    EXPECT_NE(Inside(P()).pump_timer, CLAP_INVALID_ID);
    return WaitFor([&] {
      if (done()) return true;
      P().OnTimer(Inside(P()).pump_timer);
      return false;
    });
  }
  // Acquisitions the service was asked for the sound.
  size_t Acquisitions(const std::string& id) {
    size_t count = 0;
    for (const auto& request : service.RequestsTo("/v1/acquisitions")) count += request.body.find(id) != std::string::npos;
    return count;
  }
  // A real audio file on this computer, as the service's direct address serves it.
  std::string LocalSoundFile(const std::string& name) {
    const fs::path path = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "cloud-sounds-local" / name;
    std::string error;
    EXPECT_TRUE(DownloadTo(service.base() + "/media/" + SoundId("kick01") + "/audio", path, error, nullptr)) << error;
    return path.string();
  }
  // The level of what a note on the pad's key plays.
  double Loudness(int key) {
    double sum = 0.0;
    for (int block = 0; block < 16; ++block) {
      block_.events.Clear();
      if (block == 0) block_.events.NoteOn(0, static_cast<int16_t>(key), 1.0);
      const clap_process process = block_.Process(kBlock);
      EXPECT_EQ(P().Process(&process), CLAP_PROCESS_CONTINUE);
      for (uint32_t i = 0; i < kBlock; ++i) {
        const double sample = static_cast<double>(block_.Channel(0)[i]);
        sum += sample * sample;
      }
    }
    Inside(P()).engine.QueueStopAll();
    for (int block = 0; block < 40; ++block) {
      block_.events.Clear();
      const clap_process process = block_.Process(kBlock);
      P().Process(&process);
    }
    return std::sqrt(sum / (16.0 * kBlock));
  }

  // The client's clock of back-off pauses when set (0 or more): it moves only when a test moves it.
  std::atomic<int64_t> steady_ms{-1};
  FakeService service;
  std::shared_ptr<kelvara::TokenStore> store = kelvara::MakeMemoryTokenStore();
  AudioBlock block_{kBlock};
};

const std::vector<std::string> kSixteen = {
    SoundId("kick01"), SoundId("snare01"), SoundId("hat01"),  SoundId("loop01"), SoundId("kick02"), SoundId("snare02"),
    SoundId("hat02"),  SoundId("clap01"),  SoundId("dust01"), SoundId("dust02"), SoundId("dust06"), SoundId("neon01"),
    SoundId("neon02"), SoundId("neon03"),  SoundId("neon06"), SoundId("sub03")};

TEST_F(CloudSoundsTest, SixteenPadsFromTheLibraryTheCacheAndTheService) {
  const std::vector<std::string> ids = {SoundId("kick01"), SoundId("snare01"), SoundId("hat01"),  SoundId("loop01"), SoundId("kick02"), SoundId("snare02"),
                                        SoundId("hat02"),  SoundId("clap01"),  SoundId("dust01"), SoundId("dust02"), SoundId("dust06"), SoundId("neon01"),
                                        SoundId("neon02"), SoundId("neon03"),  SoundId("neon06"), SoundId("sub03")};
  SignIn();
  // Four sounds already in the library, four in the cache; the rest come fresh from the service.
  PutInLibrary({ids.begin(), ids.begin() + 4});
  for (size_t i = 4; i < 8; ++i) {
    std::string error;
    ASSERT_TRUE(DownloadTo(service.base() + "/media/" + ids[i] + "/audio", SoundCacheFile(ids[i]), error, nullptr));
  }
  const size_t acquisitions_before = service.RequestsTo("/v1/acquisitions").size();

  LoadKit(ids);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.size() == ids.size(); }));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(Loudness(Inside(P()).kit.pads[i].note), 1e-3) << ids[i];
  }
  EXPECT_EQ(service.RequestsTo("/v1/acquisitions").size() - acquisitions_before, 8u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(service.RequestsTo("/media/" + ids[i] + "/audio").size() <= 1);

  kelvara::Library library(kelvara::DefaultLibraryRoot(), service.base());
  ASSERT_TRUE(library.LoadState().ok());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const kelvara::TargetState* state = library.Find({kelvara::TargetType::Asset, ids[i]});
    const bool cached = i >= 4 && i < 8;
    ASSERT_EQ(state == nullptr, cached);
    if (cached) {
      std::string error;
      EXPECT_NE(LoadAudioFile(SoundCacheFile(ids[i]).string(), error), nullptr) << error;
      continue;
    }
    for (const auto& [path, sha256] : state->files) {
      const auto file = library.ResolveFile(*state, path);
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(kelvara::HashFile(file.value()).value(), sha256);
    }
  }
  EXPECT_TRUE(TemporaryFiles(kelvara::DefaultLibraryRoot()).empty());
  EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());
}

TEST_F(CloudSoundsTest, SignedOutPadsPlayFromTheirDirectAddress) {
  LoadKit({SoundId("free01"), SoundId("neon07")});
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.size() == 2; }));
  EXPECT_GT(Loudness(Inside(P()).kit.pads[0].note), 1e-3);
  EXPECT_GT(Loudness(Inside(P()).kit.pads[1].note), 1e-3);
  EXPECT_TRUE(service.RequestsTo("/v1/acquisitions").empty());
}

// What a pad shows for each way its sound can fail, and the terms prompt answered.
TEST_F(CloudSoundsTest, FailuresShowTheirTextOnThePad) {
  service.AddFile("bad-hash", "not the file the manifest describes");
  nlohmann::json wrong = service.ManifestEntry("bad-hash", "Broken.wav");
  wrong["sha256"] = std::string(64, '0');
  wrong["asset_id"] = SoundId("hat02");
  const std::string live_api = service.base() + "/v1";
  const struct {
    const char* name;
    bool signed_in;
    std::string api;  // empty: the fake service
    std::string id;
    std::string audio;  // a path on the fake service, or a whole address
    std::string text;   // a prefix; empty: no status at all
    bool retry_after_sign_in;
  } cases[] = {
      {"not signed in", false, "", SoundId("kick02"), "", "Sign in to play", true},
      {"terms required", true, "", SoundId("tape04"), "", "Accept Kelvara's terms to download", false},
      {"acquisition refused", true, "", SoundId("gone01"), "", "This sound is not available for download", false},
      {"wrong hash", true, "", SoundId("hat02"), "", "The download has no audio file", false},
      {"service unreachable", true, "http://127.0.0.1:1/v1", SoundId("clap01"), "", "Cannot reach Kelvara (", false},
      {"direct address unreachable", false, "", SoundId("clap01"), "http://127.0.0.1:1/a.wav",
       "Could not download: cannot reach Kelvara (", false},
      {"not a valid id", true, "", "as.kick01", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_.reset();
    setenv("KELVARA_API", (c.api.empty() ? live_api : c.api).c_str(), 1);
    const std::string base = kelvara::Client(SharedClientConfig()).apiBase();
    store->Clear(base);
    if (c.signed_in) {
      service.AcceptToken("at_pads");
      store->Save(base, {"at_pads", "", 0, "", kOAuthClientId});
    }
    if (std::string(c.name) == "wrong hash") {
      service.Enqueue("POST", "/v1/downloads", kelvara::fake::Reply::Json(200, FakeService::Manifest(SoundId("hat02"), {wrong})));
    }
    PluginTest::SetUp();
    Kit kit = Inside(P()).kit;
    kit.pads[0].asset_id = c.id;
    SoundInfo info;
    info.audio = c.audio;
    P().ApplyKit(kit, KitMeta{}, {{c.id, info}});
    const auto status = [&] {
      std::lock_guard lock(P().Cloud().mutex);
      const auto found = P().Cloud().view.sounds.find(c.id);
      return found == P().Cloud().view.sounds.end() ? std::optional<CloudSession::SoundStatus>() : found->second;
    };
    if (c.text.empty()) {
      P().OnMainThread();
      EXPECT_FALSE(status().has_value());
      continue;
    }
    ASSERT_TRUE(PumpUntil([&] { return status() && status()->state == CloudSession::SoundState::Failed; }));
    EXPECT_EQ(status()->message.substr(0, c.text.size()), c.text) << status()->message;
    EXPECT_EQ(status()->retry_after_sign_in, c.retry_after_sign_in);
    EXPECT_FALSE(Inside(P()).buffers.contains(c.id));
    if (std::string(c.name) == "terms required") {
      std::lock_guard lock(P().Cloud().mutex);
      EXPECT_TRUE(P().Cloud().view.terms_pending);
    }
  }
  setenv("KELVARA_API", live_api.c_str(), 1);
}

// The service refuses connections while three pads load: they fail for now and say so, and come back by
// themselves once it serves again, with only the pump's timer running: after their pause, or at once
// when another request finds the service there again.
TEST_F(CloudSoundsTest, PadsThatFailedWhileTheServiceWasDownComeBackByThemselves) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    SoundRetryPauses pauses;
    bool search;  // a search finds the service back
  } cases[] = {
      {"after their pause", {milliseconds(20), milliseconds(200)}, false},
      {"when the service answers again", {hours(1), hours(1)}, true},
  };
  SignIn();
  const std::vector<std::string> ids = {SoundId("loop01"), SoundId("kick02"), SoundId("snare02")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_.reset();
    std::error_code ec;
    fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
    SetSoundRetryPauses(c.pauses);
    service.RefuseConnections();
    PluginTest::SetUp();
    LoadKit(ids, "");
    ASSERT_TRUE(PumpUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return FailedForNow(id); }); }));
    EXPECT_EQ(Status(ids[0]).message.rfind("Cannot reach Kelvara (", 0), 0u) << Status(ids[0]).message;

    ASSERT_TRUE(service.Serve());
    if (c.search) P().Cloud().Search({}, false);
    ASSERT_TRUE(TimerPumpUntil([&] { return Inside(P()).buffers.size() == ids.size(); }));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_GT(Loudness(Inside(P()).kit.pads[i].note), 1e-3) << ids[i];
  }
}

// One sound's transfer stalls (its answer trickles for minutes), signed out from its direct address and
// signed in into the library: the other pads load and play beside it meanwhile, each fetched once, and
// closing ends the stalled one.
TEST_F(CloudSoundsTest, OneStalledSoundHoldsUpOnlyItsOwnPad) {
  const std::vector<std::string> ids(kSixteen.begin(), kSixteen.begin() + 8);
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    StartOver(signed_in);
    const std::string fetches = signed_in ? "GET /dl/" : "GET /media/";
    // The last pass's trickle is held until the service's thread sees its client gone.
    ASSERT_TRUE(WaitFor([&] { return service.HeldAnswers() == 0; }));
    const std::map<std::string, int> before = FetchCounts(ids, fetches);
    service.HoldAnswers(kelvara::fake::Hold::Trickle, fetches + ids[0]);
    PluginTest::SetUp();
    LoadKit(ids);
    // The stalled fetch may come last: the others can all be in before its request is.
    ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.size() == ids.size() - 1 && service.HeldAnswers() > 0; }));
    EXPECT_FALSE(Inside(P()).buffers.contains(ids[0]));
    EXPECT_EQ(Status(ids[0]).state, CloudSession::SoundState::Loading);
    EXPECT_EQ(service.HeldAnswers(), 1);
    EXPECT_GT(Loudness(Inside(P()).kit.pads[7].note), 1e-3);
    for (const std::string& id : ids) EXPECT_EQ(service.Count(fetches + id) - before.at(id), 1) << id;

    plugin_.reset();
    EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());
    EXPECT_TRUE(TemporaryFiles(kelvara::DefaultLibraryRoot()).empty());
    service.ReleaseHeld();
  }
}

// Sixteen pads while the service cannot be reached, signed out and signed in: the first loads find it
// down, a few at once; then the client probes it once per pause (its clock moved by hand) however many
// pads wait, and the pads say that they will retry. The probe's first answer brings every pad back, and
// each sound is asked for once.
TEST_F(CloudSoundsTest, WhileTheServiceIsDownOneProbePerPauseAndItsFirstAnswerBringsEveryPadBack) {
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    StartOver(signed_in);
    steady_ms = 0;
    service.RefuseConnections();
    const int refused_before = service.Count(kelvara::fake::kRefused);
    const auto refused = [&] { return service.Count(kelvara::fake::kRefused) - refused_before; };
    const auto all_wait = [&] {
      std::string account_error;
      {
        std::lock_guard lock(P().Cloud().mutex);
        account_error = P().Cloud().view.account_error;
      }
      // Signed in, the account check at the start has found the service down too.
      return (!signed_in || !account_error.empty()) &&
             std::all_of(kSixteen.begin(), kSixteen.end(), [&](const auto& id) { return FailedForNow(id); });
    };
    PluginTest::SetUp();
    LoadKit(kSixteen);
    // The instance's own client; it goes with this pass, before the next pass's instance is made.
    const std::shared_ptr<kelvara::Client> client = SharedClient();
    const kelvara::ServiceBackoff& backoff = client->Backoff();
    ASSERT_TRUE(TimerPumpUntil(all_wait));
    // The loads under way when the first found the service down, and the account check.
    const int first = refused();
    EXPECT_LE(first, static_cast<int>(CloudSession::kSoundFetches) + (signed_in ? 1 : 0));
    for (const std::string& id : kSixteen) {
      EXPECT_NE(Status(id).message.find("annot reach Kelvara ("), std::string::npos) << Status(id).message;
    }

    int64_t pause = 1000;
    for (int probe = 1; probe <= 3; ++probe) {
      SCOPED_TRACE(probe);
      steady_ms += pause * 5 / 4;
      // The next pause starts when the probe ends, which may come well after its pad says it waits.
      ASSERT_TRUE(TimerPumpUntil([&] { return refused() == first + probe && all_wait() && !backoff.Probing(); }));
      for (int tick = 0; tick < 50; ++tick) P().OnTimer(Inside(P()).pump_timer);
      EXPECT_EQ(refused(), first + probe) << "one attempt per pause";
      pause = std::min<int64_t>(pause * 2, 4000);
    }

    ASSERT_TRUE(service.Serve());
    steady_ms += pause * 5 / 4;
    ASSERT_TRUE(TimerPumpUntil([&] { return Inside(P()).buffers.size() == kSixteen.size(); }));
    EXPECT_EQ(refused(), first + 3);
    for (const std::string& id : kSixteen) {
      EXPECT_EQ(signed_in ? static_cast<int>(Acquisitions(id)) : service.Count("GET /media/" + id + "/audio"), 1) << id;
    }
    EXPECT_GT(Loudness(Inside(P()).kit.pads[15].note), 1e-3);
  }
  steady_ms = -1;
}

// A sound refused for good is not asked for again by itself, while one that met a passing 503 is; asking
// again for the refused one (a click on its pad) goes to the service at once.
TEST_F(CloudSoundsTest, OnlyPassingFailuresComeBackByThemselvesAndAskingAgainWorksForAny) {
  SignIn();
  const std::string gone = SoundId("kick01");
  const std::string busy = SoundId("snare01");
  // One after the other, as the sounds load side by side: each scripted answer is its own sound's.
  service.Enqueue("POST", "/v1/acquisitions", kelvara::fake::Problem(404, "not_found", "no such sound"));
  LoadKit({gone}, "");
  ASSERT_TRUE(PumpUntil([&] { return Status(gone).state == CloudSession::SoundState::Failed; }));
  service.Enqueue("POST", "/v1/acquisitions", kelvara::fake::Problem(503, "unavailable", "down for maintenance"));
  P().AssignSound(1, busy, SoundInfo{});

  ASSERT_TRUE(TimerPumpUntil([&] { return Inside(P()).buffers.contains(busy); }));
  EXPECT_EQ(Acquisitions(busy), 2u);
  // By now the refused sound would have been asked for again too, had it been taken as passing.
  const CloudSession::SoundStatus refused = Status(gone);
  EXPECT_EQ(refused.state, CloudSession::SoundState::Failed);
  EXPECT_EQ(refused.message, "Not found, or it is private");
  EXPECT_EQ(refused.retry_at, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(Acquisitions(gone), 1u);

  P().RetryFailedSounds({gone});
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(gone); }));
  EXPECT_GT(Loudness(Inside(P()).kit.pads[0].note), 1e-3);
  EXPECT_EQ(Acquisitions(gone), 2u);
}

// Another process holds the library while a pad's sound loads: the sound waits for the library without
// asking the service anything, a local file loads meanwhile, and once the lock is let go the sound plays
// with only the pump's timer running.
TEST_F(CloudSoundsTest, ASoundWaitsForABusyLibraryWithoutAskingTheService) {
  SignIn();
  const std::string local = LocalSoundFile("beside.wav");
  std::optional<kelvara::LibraryLock> held;
  {
    kelvara::Result<kelvara::LibraryLock> lock = kelvara::AcquireLibraryLock(kelvara::DefaultLibraryRoot());
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    held.emplace(std::move(lock.value()));
  }
  const std::string id = SoundId("kick01");
  P().AssignSound(0, id, SoundInfo{});
  ASSERT_EQ(P().LoadFilesToPads(1, {local}), 1);
  // Three failures in a row: each one would have asked the service for the sound.
  std::set<std::chrono::steady_clock::time_point> pauses;
  ASSERT_TRUE(TimerPumpUntil([&] {
    if (FailedForNow(id)) pauses.insert(Status(id).retry_at);
    return pauses.size() >= 3 && Inside(P()).buffers.contains("file:" + local);
  }));
  EXPECT_EQ(Status(id).message, "The library folder is busy (another download is running)");
  EXPECT_EQ(Acquisitions(id), 0u);
  EXPECT_TRUE(service.RequestsTo("/v1/downloads").empty());

  held.reset();
  ASSERT_TRUE(TimerPumpUntil([&] { return Inside(P()).buffers.contains(id); }));
  EXPECT_GT(Loudness(Inside(P()).kit.pads[0].note), 1e-3);
  EXPECT_EQ(Acquisitions(id), 1u);
}

// A local file put on a pad while another pad's sound trickles in loads beside it, not after it.
TEST_F(CloudSoundsTest, ALocalFileLoadsWhileADownloadRuns) {
  const std::string local = LocalSoundFile("while.wav");
  const std::string slow = SoundId("slow1");
  service.AddFile(slow, std::string(64 * 1024, 'x'));
  service.AddFileFaults(slow, {FileFault::Trickle});
  LoadKit({slow}, "/files/{id}?sig=1");
  ASSERT_TRUE(PumpUntil([&] { return !service.FileRequests(slow).empty(); }));

  ASSERT_EQ(P().LoadFilesToPads(1, {local}), 1);
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains("file:" + local); }));
  EXPECT_EQ(Status(slow).state, CloudSession::SoundState::Loading);
  EXPECT_GT(Loudness(Inside(P()).kit.pads[1].note), 1e-3);
}

// A library file cut short is fetched anew and plays. A file the service itself serves damaged is
// fetched anew once, then the pad fails for good instead of fetching it again and again.
TEST_F(CloudSoundsTest, ADamagedLibraryFileIsFetchedAnewOncePerSession) {
  SignIn();
  const std::string cut = SoundId("kick01");
  const std::string junk = SoundId("hat02");
  service.AddFile("junk", "<html>not a sound</html>");
  nlohmann::json unverified = service.ManifestEntry("junk", "Junk.wav");
  unverified.erase("sha256");
  unverified.erase("size_bytes");
  unverified["asset_id"] = junk;
  {
    kelvara::ClientConfig config = SharedClientConfig();
    config.tokenStore = store;
    kelvara::Client client(config);
    kelvara::Library library(kelvara::DefaultLibraryRoot(), client.apiBase());
    // The scripted manifests answer whichever download asks first: the damaged sound's own.
    for (const std::string& id : {cut, junk}) {
      if (id == junk) {
        for (int i = 0; i < 2; ++i) {
          service.Enqueue("POST", "/v1/downloads", kelvara::fake::Reply::Json(200, FakeService::Manifest(junk, {unverified})));
        }
      }
      const kelvara::Target target{kelvara::TargetType::Asset, id};
      ASSERT_TRUE(client.Acquire(target, false).ok());
      ASSERT_TRUE(client.DownloadToLibrary(target, library, kelvara::DownloadOptions{}).ok());
    }
  }
  kelvara::Library library(kelvara::DefaultLibraryRoot(), service.base());
  ASSERT_TRUE(library.LoadState().ok());
  const kelvara::TargetState recorded = *library.Find({kelvara::TargetType::Asset, cut});
  ASSERT_EQ(recorded.files.size(), 1u);
  const fs::path file = library.ResolveFile(recorded, recorded.files.begin()->first).value();
  fs::resize_file(file, 20);

  // One after the other: the scripted manifest is the damaged sound's own.
  LoadKit({junk}, "");
  ASSERT_TRUE(PumpUntil([&] { return Status(junk).state == CloudSession::SoundState::Failed; }));
  P().AssignSound(1, cut, SoundInfo{});
  ASSERT_TRUE(PumpUntil([&] {
    return Inside(P()).buffers.contains(cut) && Status(junk).state == CloudSession::SoundState::Failed;
  })) << Status(cut).message << " / " << Status(junk).message;
  EXPECT_GT(Loudness(Inside(P()).kit.pads[1].note), 1e-3);
  EXPECT_EQ(kelvara::HashFile(file).value(), recorded.files.begin()->second);
  EXPECT_EQ(Status(junk).message.rfind("Could not decode: ", 0), 0u) << Status(junk).message;
  EXPECT_EQ(Status(junk).retry_at, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(service.FileRequests("junk").size(), 2u);
  ASSERT_TRUE(library.LoadState().ok());
  EXPECT_TRUE(library.Find({kelvara::TargetType::Asset, cut})->complete);
}

// A library file cut short still decodes, shorter: its size is not the one recorded, so it is fetched
// anew and plays whole. Signed out it is not played either: the sound comes from its direct address.
TEST_F(CloudSoundsTest, ALibraryFileOfAnotherSizeThanRecordedIsFetchedAnew) {
  const std::string id = SoundId("loop01");
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    plugin_.reset();
    std::error_code ec;
    fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
    fs::remove_all(AppFolder() / "cache", ec);
    SignIn();
    PutInLibrary({id});
    if (!signed_in) store->Clear(service.base());
    kelvara::Library library(kelvara::DefaultLibraryRoot(), service.base());
    ASSERT_TRUE(library.LoadState().ok());
    const kelvara::TargetState recorded = *library.Find({kelvara::TargetType::Asset, id});
    ASSERT_EQ(recorded.files.size(), 1u);
    ASSERT_EQ(recorded.sizes.size(), 1u);
    const fs::path file = library.ResolveFile(recorded, recorded.files.begin()->first).value();
    const uintmax_t whole = fs::file_size(file);
    std::string error;
    const AudioBufferPtr full = LoadAudioFile(file.string(), error);
    ASSERT_NE(full, nullptr) << error;
    fs::resize_file(file, whole / 2);
    const AudioBufferPtr cut = LoadAudioFile(file.string(), error);
    ASSERT_NE(cut, nullptr) << "a file cut short still decodes: " << error;
    ASSERT_LT(cut->Frames(), full->Frames());
    const int fetched = service.Count("GET /dl/" + id);
    const int fetched_direct = service.Count("GET /media/" + id + "/audio");

    PluginTest::SetUp();
    LoadKit({id});
    ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(id); })) << Status(id).message;
    if (signed_in) {
      EXPECT_EQ(Inside(P()).buffers.at(id)->Frames(), full->Frames());
    }
    EXPECT_EQ(service.Count("GET /dl/" + id) - fetched, signed_in ? 1 : 0);
    EXPECT_EQ(service.Count("GET /media/" + id + "/audio") - fetched_direct, signed_in ? 0 : 1);
    EXPECT_EQ(fs::file_size(file), signed_in ? whole : whole / 2);
    if (signed_in) {
      EXPECT_EQ(kelvara::HashFile(file).value(), recorded.files.begin()->second);
    }
  }
}

// A direct address on another host than the service's is judged by its own answers: its host's outage
// leaves the service up for everyone, and its answers, while the service is down, neither mark the
// service up nor wait for it.
TEST_F(CloudSoundsTest, ADirectAddressOnAnotherHostHasNoPartInTheServicesBackOff) {
  FakeService elsewhere;
  ASSERT_TRUE(elsewhere.running());
  const std::string away = SoundId("kick01");
  const std::string home = SoundId("snare01");
  const auto client = SharedClient();
  elsewhere.RefuseConnections();
  Kit kit = Inside(P()).kit;
  kit.pads[0].asset_id = away;
  kit.pads[1].asset_id = home;
  std::map<std::string, SoundInfo> sounds;
  sounds[away].audio = elsewhere.base() + "/media/" + away + "/audio";
  sounds[home].audio = service.base() + "/media/" + home + "/audio";
  P().ApplyKit(kit, KitMeta{}, sounds);
  ASSERT_TRUE(PumpUntil([&] { return FailedForNow(away) && Inside(P()).buffers.contains(home); }))
      << Status(away).message;
  EXPECT_FALSE(client->Backoff().Down());

  service.RefuseConnections();
  P().Cloud().Search({}, false);
  ASSERT_TRUE(PumpUntil([&] { return client->Backoff().Down(); }));
  const uint64_t answers = client->AnswersSeen();
  ASSERT_TRUE(elsewhere.Serve());
  ASSERT_TRUE(TimerPumpUntil([&] { return Inside(P()).buffers.contains(away); })) << Status(away).message;
  EXPECT_TRUE(client->Backoff().Down());
  EXPECT_EQ(client->AnswersSeen(), answers);
  EXPECT_GT(Loudness(Inside(P()).kit.pads[0].note), 1e-3);
  ASSERT_TRUE(service.Serve());
}

// Four instances in one process want the same eight sounds at once, signed out and signed in: each
// sound is fetched once and every instance plays it.
TEST_F(CloudSoundsTest, ASoundFourInstancesWantAtOnceIsFetchedOnce) {
  const std::vector<std::string> ids(kSixteen.begin() + 8, kSixteen.end());
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    StartOver(signed_in);
    const std::string fetches = signed_in ? "GET /dl/" : "GET /media/";
    const std::map<std::string, int> before = FetchCounts(ids, fetches);
    // Held until every instance has asked: the sounds are all under way at once.
    service.HoldAnswers(kelvara::fake::Hold::Silent, fetches);
    std::vector<std::unique_ptr<FakeHost>> hosts;
    std::vector<std::unique_ptr<PadloomPlugin>> others;
    PluginTest::SetUp();
    LoadKit(ids);
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(std::make_unique<FakeHost>());
      others.push_back(std::make_unique<PadloomPlugin>(hosts.back()->clap()));
      ASSERT_TRUE(others.back()->Init());
      Kit kit = Inside(P()).kit;
      others.back()->ApplyKit(kit, KitMeta{}, Inside(P()).sounds);
    }
    const auto all_play = [&] {
      for (auto& other : others) other->OnMainThread();
      return Inside(P()).buffers.size() == ids.size() &&
             std::all_of(others.begin(), others.end(),
                         [&](const auto& other) { return Inside(*other).buffers.size() == ids.size(); });
    };
    ASSERT_TRUE(PumpUntil([&] { all_play(); return service.HeldAnswers() > 0; }));
    service.ReleaseHeld();
    ASSERT_TRUE(PumpUntil(all_play));
    for (const std::string& id : ids) EXPECT_EQ(service.Count(fetches + id) - before.at(id), 1) << id;
    for (auto& other : others)
      EXPECT_EQ(Inside(*other).buffers.at(ids[3])->Frames(), Inside(P()).buffers.at(ids[3])->Frames());
    others.clear();
  }
}

// A library sound the loader refuses as too long is no damaged file: it stays in the library every
// process shares, where a fetch anew would replace it at every start.
TEST_F(CloudSoundsTest, AnOverLongLibrarySoundIsKept) {
  SignIn();
  const std::string id = SoundId("kick01");
  PutInLibrary({id});
  kelvara::Library library(kelvara::DefaultLibraryRoot(), service.base());
  ASSERT_TRUE(library.LoadState().ok());
  const kelvara::TargetState recorded = *library.Find({kelvara::TargetType::Asset, id});
  const fs::path file = library.ResolveFile(recorded, recorded.files.begin()->first).value();
  // Its header states more samples than one sound may hold.
  const std::vector<uint8_t> over_long = SilentFlac(44100, 2, 44100, 0xFFFFFFFFFull);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(over_long.data()), static_cast<std::streamsize>(over_long.size()));
  // Recorded as it lies, as the service would have served it.
  kelvara::TargetState served = recorded;
  served.sizes[recorded.files.begin()->first] = static_cast<int64_t>(over_long.size());
  library.Put(served);
  ASSERT_TRUE(library.SaveState().ok());

  LoadKit({id}, "");
  ASSERT_TRUE(PumpUntil([&] { return Status(id).state == CloudSession::SoundState::Failed; }));
  EXPECT_EQ(Status(id).message, "Could not decode: the sound is too long (more than 2^28 samples)");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), over_long);
  ASSERT_TRUE(library.LoadState().ok());
  EXPECT_TRUE(library.Find({kelvara::TargetType::Asset, id})->complete);
}

// A stereo 16-bit WAV of noise, so that no two sounds and no two channels are alike.
fs::path WriteNoiseWav(const fs::path& path, uint32_t frames, uint32_t seed) {
  std::vector<float> samples(size_t{2} * frames);
  uint32_t state = seed;
  for (float& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  const std::vector<uint8_t> bytes = Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, samples);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A kit over the instance's total, of local files and a service sound decoding at once: two sounds fit,
// the third is refused before it is decoded, and the process's peak memory stays within the total and
// the little a decode needs beside its samples. The total is made small to keep the files small.
TEST_F(CloudSoundsTest, AKitOverTheTotalStaysWithinItInMemory) {
  constexpr uint32_t kFrames = uint32_t{1} << 23;             // 64 MiB of samples each, decoded
  constexpr uint64_t kTotal = uint64_t{2} * 2 * kFrames;       // two of them
  constexpr uint64_t kSlack = uint64_t{24} << 20;
  const std::string service_sound = SoundId("kick01");
  const fs::path folder = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "over-total";
  WriteNoiseWav(SoundCacheFile(service_sound), kFrames, 1);
  const std::vector<std::string> files = {WriteNoiseWav(folder / "a.wav", kFrames, 2).string(),
                                          WriteNoiseWav(folder / "b.wav", kFrames, 3).string()};
  Inside(P()).sound_total.SetLimit(kTotal);

  const uint64_t rise = ResidentRiseDuring([&] {
    LoadKit({service_sound}, "");
    ASSERT_EQ(P().LoadFilesToPads(1, files), 2);
    ASSERT_TRUE(PumpUntil([&] {
      const std::vector<std::string> ids = {service_sound, "file:" + files[0], "file:" + files[1]};
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return Inside(P()).buffers.contains(id) || Status(id).state == CloudSession::SoundState::Failed;
      });
    }));
  });
  EXPECT_EQ(Inside(P()).buffers.size(), 2u);
  size_t refused = 0;
  for (const std::string& id : {service_sound, "file:" + files[0], "file:" + files[1]}) {
    if (Inside(P()).buffers.contains(id)) continue;
    ++refused;
    EXPECT_EQ(Status(id).message, kTooMuchSoundText) << id;
  }
  EXPECT_EQ(refused, 1u);
  // A sanitizer's allocator keeps freed memory for a while and shadows what it holds.
  if (!kSanitizedAllocator) {
    EXPECT_LE(rise, kTotal * sizeof(float) + kSlack) << "total " << kTotal * sizeof(float);
  }
  fs::remove_all(folder);
}

TEST_F(CloudSoundsTest, AcceptedTermsAndAPoisonedCacheEndWithPlayingPads) {
  SignIn();
  fs::create_directories(SoundCacheFile(SoundId("snare02")).parent_path());
  std::ofstream(SoundCacheFile(SoundId("snare02")), std::ios::binary) << "<html>not a sound</html>";
  ASSERT_TRUE(IsRegularFile(SoundCacheFile(SoundId("snare02"))));
  LoadKit({SoundId("tape05"), SoundId("snare02")});
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(P().Cloud().mutex);
    return P().Cloud().view.terms_pending && Inside(P()).buffers.contains(SoundId("snare02"));
  }));
  P().Cloud().AcceptTerms();
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).buffers.contains(SoundId("tape05")); }));
  EXPECT_GT(Loudness(Inside(P()).kit.pads[0].note), 1e-3);
  EXPECT_GT(Loudness(Inside(P()).kit.pads[1].note), 1e-3);
  // Signed in, the sound came through the library; the damaged cache file is gone for good.
  EXPECT_FALSE(fs::exists(SoundCacheFile(SoundId("snare02"))));
}

// Closing while sixteen sounds are on their way: the running transfers, a few side by side, which would
// trickle for many minutes, end; the waiting ones never start, and no temporary file stays behind.
TEST_F(CloudSoundsTest, DestroyingWhileSixteenSoundsDownloadReturnsAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(SoundId("slow" + std::string(1, static_cast<char>('a' + i))));
    service.AddFile(ids.back(), std::string(64 * 1024, 'x'));
    service.AddFileFaults(ids.back(), {FileFault::Trickle});
  }
  LoadKit(ids, "/files/{id}?sig=1");
  P().OnMainThread();
  const size_t running = CloudSession::kSoundFetches;
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(ids.begin(), ids.begin() + running, [&](const auto& id) { return !service.FileRequests(id).empty(); });
  }));

  plugin_.reset();
  for (size_t i = running; i < ids.size(); ++i) EXPECT_TRUE(service.FileRequests(ids[i]).empty()) << ids[i];
  EXPECT_TRUE(TemporaryFiles(AppFolder()).empty());
  EXPECT_FALSE(IsRegularFile(SoundCacheFile(ids[0])));
}

TEST_F(CloudSoundsTest, PreviewPlaysOutAndItsRowCanStartItAgain) {
  const std::string id = SoundId("hat01");
  const std::string url = service.base() + "/media/" + id + "/preview";
  const auto view_preview = [&] {
    std::lock_guard lock(P().Cloud().mutex);
    return P().Cloud().view.preview_id;
  };
  for (int round = 0; round < 2; ++round) {
    P().PreviewSound(id, url);
    EXPECT_EQ(view_preview(), id);
    ASSERT_TRUE(PumpUntil([&] { return Inside(P()).preview_buffer != nullptr; }));
    double sum = 0.0;
    // The hat is 90 ms long: these blocks hear it and then play it out.
    for (int block = 0; block < 40; ++block) {
      block_.events.Clear();
      const clap_process process = block_.Process(kBlock);
      P().Process(&process);
      for (uint32_t i = 0; i < kBlock; ++i) sum += std::fabs(static_cast<double>(block_.Channel(0)[i]));
    }
    EXPECT_GT(sum, 1.0);
    ASSERT_TRUE(PumpUntil([&] { return view_preview().empty(); }));
    EXPECT_TRUE(Inside(P()).preview_id.empty());
  }
  EXPECT_EQ(service.RequestsTo("/media/" + id + "/preview").size(), 1u);

  P().PreviewSound(id, url);
  P().StopPreview();
  EXPECT_EQ(view_preview(), "");

  // A preview that fails is no longer marked and brings nothing.
  P().PreviewSound(SoundId("kick01"), service.base() + "/media/none/preview");
  ASSERT_TRUE(PumpUntil([&] { return view_preview().empty(); }));
  EXPECT_EQ(Inside(P()).preview_buffer, nullptr);

  // A preview replaced by another: only the second one plays.
  P().PreviewSound(SoundId("kick02"), service.base() + "/media/none/preview");
  P().PreviewSound(SoundId("snare01"), service.base() + "/media/ast_SNARE010000000000000000000/preview");
  EXPECT_EQ(view_preview(), SoundId("snare01"));
  ASSERT_TRUE(PumpUntil([&] { return Inside(P()).preview_buffer != nullptr; }));
  EXPECT_EQ(Inside(P()).preview_id, SoundId("snare01"));
  EXPECT_EQ(view_preview(), SoundId("snare01"));
}

}  // namespace
}  // namespace padloom::test
