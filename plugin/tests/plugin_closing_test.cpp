// Closing an instance while its kit calls, uploads, a download's manifest renewal or a token refresh
// meet a service that holds its answer back, silent or trickling: destroy returns while the answer is
// still held. The hold is let go only after destroy returned, or by the hang guard, which fails the case.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/library.h"
#include "cloud/tests/service_session.h"
#include "plugin/tests/plugin_fixture.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using kelvara::fake::FakeService;
using kelvara::fake::Hold;
using kelvara::fake::HoldModeName;
using kelvara::fake::SoundId;

// Shorter than the transport's 30-second limit of a service call, so only cancellation can end a held
// call before it; long enough for any busy or sanitized machine to close an instance.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Half a second of a 16-bit mono tone.
std::string WriteToneWav() {
  const char* root = std::getenv("PADLOOM_TEST_ROOT");
  const fs::path path = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / "closing-tone.wav";
  constexpr uint32_t kFrames = 24000;
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + kFrames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(48000) +
                    u32(96000) + u16(2) + u16(16) + "data" + u32(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    wav += u16(static_cast<uint16_t>(static_cast<int16_t>(8000.0 * std::sin(i * 0.0576))));
  }
  std::ofstream(path, std::ios::binary) << wav;
  return path.string();
}

enum class Doing {
  OpenKit,
  Save,
  SaveAsNew,
  Upload,
  DeleteKit,
  DownloadWithExpiredLinks,
  RefreshToken,
  WaitForAnotherInstancesRefresh,
};

struct ClosingCase {
  const char* name;
  Doing doing;
  std::string held;  // "METHOD /path" prefix of the held answer
  int skip = 0;      // answers of that prefix let through first
};

class ClosingTest : public ServiceSessionTest {
 protected:
  void TearDown() override {
    service.ReleaseHeld();
    plugin_.reset();
    other_.reset();
    ServiceSessionTest::TearDown();
  }

  static std::unique_ptr<PadloomPlugin> MakePlugin(FakeHost& host) {
    auto plugin = std::make_unique<PadloomPlugin>(host.clap());
    EXPECT_TRUE(plugin->Init());
    EXPECT_TRUE(plugin->Activate(48000.0, 1, 512));
    return plugin;
  }

  bool PumpUntil(PadloomPlugin& plugin, const std::function<bool()>& done) {
    return WaitFor([&] {
      plugin.OnMainThread();
      return done();
    });
  }

  // Starts what the case does and waits until the service holds the answer it waits for.
  void Start(const ClosingCase& c) {
    service.AcceptToken("at_closing");
    const bool expired = c.doing == Doing::RefreshToken || c.doing == Doing::WaitForAnotherInstancesRefresh;
    // An expired token makes the first call refresh it.
    store->Save(service.base(), {"at_closing", "rt_closing", expired ? 1 : 0, "", kOAuthClientId});
    service.AcceptRefreshToken("rt_closing", "at_closing");
    service.HoldAnswers(held_mode_, c.held, c.skip);
    plugin_ = MakePlugin(host_);
    PadloomPlugin& p = *plugin_;
    switch (c.doing) {
      case Doing::OpenKit:
        p.Cloud().OpenKit("kit_1");
        break;
      case Doing::Save:
        Inside(p).meta.id = "kit_1";
        ASSERT_TRUE(p.SaveKitToCloud(false, false));
        break;
      case Doing::SaveAsNew:
        ASSERT_TRUE(p.SaveKitToCloud(true, false));
        break;
      case Doing::Upload:
        ASSERT_EQ(p.LoadFilesToPads(0, {tone_}), 1);
        ASSERT_TRUE(p.SaveKitToCloud(true, true));
        break;
      case Doing::DeleteKit:
        p.Cloud().DeleteKit("kit_1", "");
        break;
      case Doing::DownloadWithExpiredLinks: {
        // Four files whose links all answer 403: the download's own threads ask for a new manifest.
        const std::string id = SoundId("kick01");
        std::vector<nlohmann::json> files;
        for (int i = 0; i < 4; ++i) {
          const std::string key = "closing" + std::to_string(i);
          service.AddFile(key, std::string(1024, 'x'));
          files.push_back(service.ManifestEntry(key, "Kick " + std::to_string(i) + ".wav", 1));
        }
        service.ExpireLinksBefore(2);
        service.Enqueue("POST", "/v1/downloads", kelvara::fake::Reply::Json(200, FakeService::Manifest(id, files)));
        std::error_code ec;
        fs::remove_all(kelvara::DefaultLibraryRoot(), ec);
        Kit kit = Inside(p).kit;
        kit.pads[0].asset_id = id;
        p.ApplyKit(kit, KitMeta{}, {{id, SoundInfo{}}});
        break;
      }
      case Doing::RefreshToken:
        p.Cloud();
        break;
      case Doing::WaitForAnotherInstancesRefresh:
        // The other instance refreshes the shared client's token; this one waits for it.
        other_ = MakePlugin(other_host_);
        other_->Cloud();
        ASSERT_TRUE(WaitFor([&] { return service.HeldAnswers() >= 1; }));
        p.Cloud();
        ASSERT_TRUE(WaitFor([&] { return SharedClient()->TokenWaiters() >= 1; }));
        return;
    }
    ASSERT_TRUE(PumpUntil(p, [&] { return service.HeldAnswers() >= 1; }));
  }

  // Destroys the instance while the service holds the answer. False when destroy returned only after
  // the hang guard let the answer go.
  bool DestroyWhileHeld() {
    return service.ReturnsWhileHeld([&] { plugin_.reset(); }, kHangGuard);
  }

  Hold held_mode_ = Hold::Silent;
  std::string tone_ = WriteToneWav();
  FakeHost host_;
  FakeHost other_host_;
  std::unique_ptr<PadloomPlugin> plugin_;
  std::unique_ptr<PadloomPlugin> other_;
};

TEST_F(ClosingTest, DestroyReturnsWhileTheServiceHoldsTheAnswerItWaitsFor) {
  const ClosingCase cases[] = {
      {"open an account kit", Doing::OpenKit, "GET /v1/kits/kit_1"},
      {"save", Doing::Save, "PATCH /v1/kits/kit_1"},
      {"save as new", Doing::SaveAsNew, "POST /v1/kits"},
      {"upload: announce", Doing::Upload, "POST /v1/kits/uploads"},
      {"upload: complete", Doing::Upload, "POST /v1/kits/uploads/"},
      {"upload: poll", Doing::Upload, "GET /v1/kits/uploads/"},
      {"delete an account kit", Doing::DeleteKit, "DELETE /v1/kits/kit_1"},
      {"manifest renewal after 403", Doing::DownloadWithExpiredLinks, "POST /v1/downloads", 1},
      {"token refresh", Doing::RefreshToken, "POST /oauth/token"},
      {"waiting for another instance's token refresh", Doing::WaitForAnotherInstancesRefresh, "POST /oauth/token"},
  };
  for (const HoldModeName& mode : kelvara::fake::kHoldModes) {
    for (const ClosingCase& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      held_mode_ = mode.mode;
      Start(c);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(DestroyWhileHeld()) << "destroy waited for the service's answer";
      // The other instance's refresh gets its answer and ends normally.
      service.ReleaseHeld();
      other_.reset();
      ASSERT_TRUE(WaitFor([&] { return service.HeldAnswers() == 0; }));
    }
  }
}

}  // namespace
}  // namespace padloom::test
