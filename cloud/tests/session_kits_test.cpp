// The kits menu's lists through the session against the fake service: the account's kits, the public
// kits and the kit files of the Kits folder, with their subtitles.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/app_folder.h"
#include "cloud/tests/service_session.h"
#include "core/kit_json.h"

namespace padloom::test {
namespace {

namespace fs = std::filesystem;
using kelvara::fake::Problem;
using nlohmann::json;

// Creates the Kits folder when needed and writes the text byte for byte, replacing any earlier
// file of that name.
void WriteKitFile(const std::string& name, const std::string& text) {
  fs::create_directories(KitsFolder());
  std::ofstream(fs::path(KitsFolder()) / name, std::ios::binary | std::ios::trunc) << text;
}

// Each entry becomes "title | subtitle", so one comparison checks order, titles and subtitles
// together.
std::vector<std::string> Titles(const std::vector<CloudSession::KitEntry>& kits) {
  std::vector<std::string> titles;
  for (const CloudSession::KitEntry& kit : kits) titles.push_back(kit.title + " | " + kit.subtitle);
  return titles;
}

class KitListTest : public ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    // Removing the Kits folder first means each test starts with no local kit files.
    fs::remove_all(KitsFolder());
    // One kit owned by the signed-in user, id us_1, and one public kit of another owner with an
    // empty handle, so its subtitle falls back to the name.
    service.AddKit({{"title", "Mine"}, {"visibility", "private"}, {"pad_count", 1},
                    {"owner", {{"id", "us_1"}, {"name", "Test User"}, {"handle", "tester"}}}});
    service.AddKit({{"title", "Shared"}, {"visibility", "public"}, {"pad_count", 12},
                    {"owner", {{"id", "us_2"}, {"name", "Ana Lopez"}, {"handle", ""}}}});
  }
  void TearDown() override {
    fs::remove_all(KitsFolder());
    ServiceSessionTest::TearDown();
  }

  // Waits only for kits_loading to fall; a failed wait is recorded but the view is still returned.
  CloudSession::View LoadAndWait(CloudSession& session) {
    session.LoadKits();
    EXPECT_TRUE(WaitFor([&] { return !ViewOf(session).kits_loading; }));
    return ViewOf(session);
  }
};

TEST_F(KitListTest, SignedInListsTheAccountsKitsThePublicOnesAndTheFiles) {
  StoreSignIn();
  // Of the two pads only the one with an asset id counts, so the subtitle says 1 pads.
  WriteKitFile("b.json", R"({"format":"Kelvara kit","title":"beats","kit":{"banks":[{"pads":[{"asset_id":"file:/a.wav"},{"asset_id":null}]}]}})");
  // The expected list shows that an upper-case ".JSON" is still listed, a non-string title and
  // broken JSON fall back to the file stem with 0 pads, and the ".bak" file and the folder named
  // like a kit are left out.
  WriteKitFile("Zed.JSON", R"({"title":"Zed","kit":{}})");
  WriteKitFile("numbered.json", R"({"title":42,"kit":{}})");
  WriteKitFile("broken.json", "{not json");
  WriteKitFile("backup.json.bak", R"({"title":"old","kit":{}})");
  fs::create_directories(fs::path(KitsFolder()) / "folder.json");
  CloudSession session(nullptr);
  const CloudSession::View view = LoadAndWait(session);
  EXPECT_TRUE(view.kits_error.empty()) << view.kits_error;
  EXPECT_EQ(Titles(view.my_kits), std::vector<std::string>{"Mine | private \xC2\xB7 1 pads"});
  EXPECT_EQ(Titles(view.public_kits), std::vector<std::string>{"Shared | by Ana Lopez \xC2\xB7 12 pads"});
  // By title in byte order: capitals first.
  EXPECT_EQ(Titles(view.local_kits), (std::vector<std::string>{
                                         "Zed | on this computer \xC2\xB7 0 pads",
                                         "beats | on this computer \xC2\xB7 1 pads",
                                         "broken | on this computer \xC2\xB7 0 pads",
                                         "numbered | on this computer \xC2\xB7 0 pads",
                                     }));
  ASSERT_FALSE(view.my_kits.empty());
  // An account kit carries an id and no path, and a local kit a path and no id; a kit's source is
  // told apart this way.
  EXPECT_FALSE(view.my_kits[0].id.empty());
  EXPECT_TRUE(view.my_kits[0].path.empty());
  EXPECT_EQ(view.local_kits[1].path, (fs::path(KitsFolder()) / "b.json").string());
  EXPECT_TRUE(view.local_kits[1].id.empty());
  // Signed in, two kit requests go out in order: the account's with limit 50, then the public ones
  // with limit 30.
  const auto mine = service.RequestsTo("/v1/kits");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_NE(mine[0].target.find("scope=mine"), std::string::npos);
  EXPECT_NE(mine[0].target.find("limit=50"), std::string::npos);
  EXPECT_NE(mine[1].target.find("scope=public"), std::string::npos);
  EXPECT_NE(mine[1].target.find("limit=30"), std::string::npos);
}

TEST_F(KitListTest, ErrorsAndTheSignedOutList) {
  {
    // Signed out: no own kits, no request for them and no error; no Kits folder is no error either.
    CloudSession session(nullptr);
    const CloudSession::View view = LoadAndWait(session);
    EXPECT_TRUE(view.my_kits.empty());
    EXPECT_EQ(view.public_kits.size(), 1u);
    EXPECT_TRUE(view.local_kits.empty());
    EXPECT_TRUE(view.kits_error.empty());
    // Signed out, only the public list is requested.
    EXPECT_EQ(service.RequestsTo("/v1/kits").size(), 1u);
  }
  StoreSignIn();
  CloudSession session(nullptr);
  // The account check posted at creation must not answer after the refused sign-in below.
  ASSERT_TRUE(WaitFor([&] { return ViewOf(session).account_state == CloudSession::AccountState::SignedIn; }));
  // The first failure's text wins; what did load is shown.
  service.Enqueue("GET", "/v1/kits", Problem(500, "server_error", "the kit list is down"));
  CloudSession::View view = LoadAndWait(session);
  EXPECT_EQ(view.kits_error, "the kit list is down");
  EXPECT_EQ(view.public_kits.size(), 1u);
  service.Enqueue("GET", "/v1/kits", Problem(500, "server_error", "mine failed"));
  service.Enqueue("GET", "/v1/kits", Problem(500, "server_error", "public failed"));
  view = LoadAndWait(session);
  // With both requests failing, the first failure's text is kept.
  EXPECT_EQ(view.kits_error, "mine failed");
  // A sign-in the service no longer takes ends the signed-in state.
  service.Enqueue("GET", "/v1/kits", Problem(401, "unauthorized", "a valid access token is required"));
  view = LoadAndWait(session);
  EXPECT_EQ(view.account_state, CloudSession::AccountState::SignedOut);
  EXPECT_EQ(view.public_kits.size(), 1u);
}

// The kits menu may be open while a kit is saved as a file or deleted: its lists follow.
TEST_F(KitListTest, ListsFollowASaveAsAFileAndADelete) {
  StoreSignIn();
  CloudSession session(nullptr);
  CloudSession::View view = LoadAndWait(session);
  ASSERT_EQ(view.my_kits.size(), 1u);
  EXPECT_TRUE(view.local_kits.empty());
  // Waits until no list is loading and the given condition holds, since a save or delete reloads
  // the lists on its own.
  const auto listed = [&](const std::function<bool(const CloudSession::View&)>& done) {
    return WaitFor([&] {
      const CloudSession::View now = ViewOf(session);
      return !now.kits_loading && done(now);
    });
  };

  CloudSession::SaveRequest request;
  request.title = "Saved here";
  // to_file saves as a kit file in the Kits folder, which then appears in the local list.
  request.to_file = true;
  request.document = {{"format", "Kelvara kit"}, {"title", "Saved here"}, {"kit", json::object()}};
  session.SaveKit(request);
  ASSERT_TRUE(listed([](const auto& v) { return v.local_kits.size() == 1; }));
  const std::string path = ViewOf(session).local_kits[0].path;

  // An empty id with a path deletes the file; an id with an empty path deletes the account's kit.
  session.DeleteKit("", path);
  ASSERT_TRUE(listed([](const auto& v) { return v.local_kits.empty(); }));
  session.DeleteKit(ViewOf(session).my_kits[0].id, "");
  ASSERT_TRUE(listed([](const auto& v) { return v.my_kits.empty(); }));
  EXPECT_EQ(ViewOf(session).kit_status, "Deleted.");
}

// Kit files are read with the bounds of a service answer: what passes one is listed as refused and
// cannot be opened, and nothing of it is built.
TEST_F(KitListTest, KitFilesBeyondTheBoundsAreRefusedWithAStatus) {
  // Brackets nested 200000 deep, beyond the nesting a kit file may have.
  const std::string deep = R"({"title":"deep","kit":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  std::string many = R"({"title":"many","kit":{"x":[0)";
  // The array holds kMaxAnswerValues plus one values, counting the leading 0, one over the bound.
  for (size_t i = 0; i < kelvara::kMaxAnswerValues; ++i) many += ",0";
  many += "]}}";
  WriteKitFile("deep.json", deep);
  WriteKitFile("many.json", many);
  WriteKitFile("huge.json", R"({"title":"huge","kit":{}})");
  // Padded to one byte over kMaxKitFileBytes, so only the size rule can refuse it.
  fs::resize_file(fs::path(KitsFolder()) / "huge.json", kMaxKitFileBytes + 1);
  // Titles are cut on a character boundary, as the service's are.
  std::string long_title;
  for (int i = 0; i < 1000; ++i) long_title += "Ã©";
  // The title is 4001 bytes long; the expected list keeps its first 1024.
  WriteKitFile("long.json", nlohmann::json{{"title", long_title + "x"}, {"kit", json::object()}}.dump());

  CloudSession session(nullptr);
  const CloudSession::View view = LoadAndWait(session);
  const std::string refused = " | on this computer \xC2\xB7 larger or nested deeper than a kit can be";
  // Refused files are still listed under their title, sorted with the others, and their subtitle
  // names the reason.
  EXPECT_EQ(Titles(view.local_kits), (std::vector<std::string>{"deep" + refused, "huge" + refused, "many" + refused,
                                                               long_title.substr(0, 1024) + " | on this computer \xC2\xB7 0 pads"}));

  for (const char* name : {"deep.json", "many.json", "huge.json"}) {
    // A fresh session per file, so each status and delivery belongs to that file alone.
    CloudSession opening(nullptr);
    opening.OpenKitFile((fs::path(KitsFolder()) / name).string());
    ASSERT_TRUE(WaitFor([&] { return !ViewOf(opening).kit_status.empty(); })) << name;
    EXPECT_EQ(ViewOf(opening).kit_status, "That file is larger or nested deeper than a kit can be.") << name;
    // Nothing is delivered: no part of a refused file is built into a kit.
    EXPECT_TRUE(opening.TakeDeliveries().empty()) << name;
  }
}

// A scan reads a kit file again only when its time or size changed.
TEST_F(KitListTest, UnchangedKitFilesAreNotReadAgain) {
  const fs::path file = fs::path(KitsFolder()) / "kit.json";
  WriteKitFile("kit.json", R"({"title":"One","kit":{}})");
  CloudSession session(nullptr);
  EXPECT_EQ(Titles(LoadAndWait(session).local_kits), std::vector<std::string>{"One | on this computer \xC2\xB7 0 pads"});
  // The same size and time: the scan keeps what it made of the file.
  const fs::file_time_type written = fs::last_write_time(file);
  WriteKitFile("kit.json", R"({"title":"Two","kit":{}})");
  fs::last_write_time(file, written);
  EXPECT_EQ(Titles(LoadAndWait(session).local_kits), std::vector<std::string>{"One | on this computer \xC2\xB7 0 pads"});
  // "Three" changes the size, so the file is read again despite the restored time.
  WriteKitFile("kit.json", R"({"title":"Three","kit":{}})");
  fs::last_write_time(file, written);
  EXPECT_EQ(Titles(LoadAndWait(session).local_kits), std::vector<std::string>{"Three | on this computer \xC2\xB7 0 pads"});
  // "Fours" has the same size as "Three", but its time one second later makes the scan read it
  // again.
  WriteKitFile("kit.json", R"({"title":"Fours","kit":{}})");
  fs::last_write_time(file, written + std::chrono::seconds(1));
  EXPECT_EQ(Titles(LoadAndWait(session).local_kits), std::vector<std::string>{"Fours | on this computer \xC2\xB7 0 pads"});
}

// An own kit shows its visibility; another's shows the owner's handle, or the name when the handle
// is empty.
TEST(KitSubtitleTest, OwnKitsShowTheVisibilityOthersTheirOwner) {
  kelvara::KitSummary summary;
  summary.visibility = "unlisted";
  summary.padCount = 1;
  summary.owner = {"us_9", "Owner Name", "owner"};
  EXPECT_EQ(KitSubtitle(summary, true), "unlisted \xC2\xB7 1 pads");
  EXPECT_EQ(KitSubtitle(summary, false), "by owner \xC2\xB7 1 pads");
  summary.owner.handle.clear();
  summary.padCount = 64;
  EXPECT_EQ(KitSubtitle(summary, false), "by Owner Name \xC2\xB7 64 pads");
}

}  // namespace
}  // namespace padloom::test
