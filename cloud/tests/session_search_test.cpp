// Catalogue search through the session against the fake service: the query it sends, facets from the
// taxonomy, pages, failures and results of filters that are no longer shown.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/shared_client.h"
#include "cloud/tests/service_session.h"

namespace padloom::test {
namespace {

using kelvara::fake::Problem;
using kelvara::fake::Reply;
using nlohmann::json;
using Filters = CloudSession::SearchFilters;

json AssetPage(const std::vector<std::string>& ids, bool has_more, const json& cursor, const json& total) {
  json data = json::array();
  for (const std::string& id : ids) data.push_back({{"id", id}, {"kind", "sample"}, {"title", "Sound " + id}});
  return {{"data", data}, {"has_more", has_more}, {"next_cursor", cursor}, {"total", total}};
}

Filters Query(std::string text, std::string sample_type = "", std::string instrument = "", std::string character = "") {
  Filters filters;
  filters.query = std::move(text);
  filters.sample_type = std::move(sample_type);
  filters.instrument = std::move(instrument);
  filters.character = std::move(character);
  return filters;
}

std::vector<std::string> ResultIds(const CloudSession::View& view) {
  std::vector<std::string> ids;
  for (const kelvara::Asset& asset : view.results) ids.push_back(asset.id);
  return ids;
}

class SearchTest : public ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    session = std::make_unique<CloudSession>(nullptr);
  }
  void TearDown() override {
    session.reset();
    ServiceSessionTest::TearDown();
  }

  // Runs one search and waits for its own result.
  CloudSession::View SearchAndWait(const Filters& filters, bool more) {
    const size_t asked = service.RequestsTo("/v1/assets").size();
    session->Search(filters, more);
    EXPECT_TRUE(WaitFor([&] {
      return service.RequestsTo("/v1/assets").size() > asked && !ViewOf(*session).searching;
    }));
    return ViewOf(*session);
  }
  std::string LastSearchTarget() { return service.RequestsTo("/v1/assets").back().target; }

  std::unique_ptr<CloudSession> session;
};

TEST_F(SearchTest, FirstSearchFillsTheFacetsAndShowsTheNewestSounds) {
  const CloudSession::View view = SearchAndWait({}, false);
  EXPECT_TRUE(view.searched);
  EXPECT_TRUE(view.search_error.empty()) << view.search_error;
  ASSERT_FALSE(view.results.empty());
  EXPECT_EQ(view.total, static_cast<int64_t>(view.results.size()));
  EXPECT_FALSE(view.more_available);
  ASSERT_FALSE(view.instruments.empty());
  EXPECT_EQ(view.instruments[0].value, "bass");
  EXPECT_EQ(view.instruments[0].label, "Bass");
  EXPECT_FALSE(view.genres.empty());
  EXPECT_TRUE(view.characters.empty());  // the catalogue has no such facet

  // The taxonomy is asked for in the editor's language, whatever the system's locale.
  const auto taxonomy = service.RequestsTo("/v1/taxonomy");
  ASSERT_EQ(taxonomy.size(), 1u);
  EXPECT_EQ(taxonomy[0].target, "/v1/taxonomy?lang=en");
  const std::string target = LastSearchTarget();
  for (const char* part : {"kind=sample", "web_audio=true", "sort=newest", "limit=50",
                           "components=representatives", "variants=one"}) {
    EXPECT_NE(target.find(part), std::string::npos) << part << " in " << target;
  }
  EXPECT_EQ(target.find("cursor="), std::string::npos) << target;

  // Text and filters: the service's own order, each filter as a single value, the character as the
  // attribute. The menus are filled, so the taxonomy is not asked for again.
  const CloudSession::View filtered =
      SearchAndWait(Query("kick", "one-shot", "kick", "punchy"), false);
  const std::string text_target = LastSearchTarget();
  for (const char* part : {"q=kick", "sample_type=one-shot", "instrument=kick", "attribute=punchy"}) {
    EXPECT_NE(text_target.find(part), std::string::npos) << part << " in " << text_target;
  }
  EXPECT_EQ(text_target.find("sort="), std::string::npos) << text_target;
  EXPECT_EQ(text_target.find("character"), std::string::npos) << text_target;
  EXPECT_EQ(service.RequestsTo("/v1/taxonomy").size(), 1u);
  ASSERT_FALSE(filtered.results.empty());
  for (const kelvara::Asset& asset : filtered.results) EXPECT_NE(asset.title.find("Kick"), std::string::npos);
}

TEST_F(SearchTest, PagesUntilTheEndAndKeepsTheListWhenAPageFails) {
  const Filters drums = Query("drum");
  service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage({"a1", "a2"}, true, "c_2", 5)));
  CloudSession::View view = SearchAndWait(drums, false);
  EXPECT_EQ(ResultIds(view), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(view.more_available);
  EXPECT_EQ(view.total, 5);

  service.Enqueue("GET", "/v1/assets", Problem(500, "server_error", "the catalogue is down"));
  view = SearchAndWait(drums, true);
  EXPECT_NE(LastSearchTarget().find("cursor=c_2"), std::string::npos);
  EXPECT_EQ(view.search_error, "the catalogue is down");
  EXPECT_EQ(ResultIds(view), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(view.more_available);

  service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage({"a3", "a4"}, true, "c_4", nullptr)));
  view = SearchAndWait(drums, true);
  EXPECT_NE(LastSearchTarget().find("cursor=c_2"), std::string::npos);
  EXPECT_TRUE(view.search_error.empty());
  EXPECT_EQ(ResultIds(view), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(view.total, -1);

  // A page that says there is more but gives no cursor ends the list.
  service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage({"a5"}, true, nullptr, 5)));
  view = SearchAndWait(drums, true);
  EXPECT_EQ(ResultIds(view).size(), 5u);
  EXPECT_FALSE(view.more_available);
}

// A service that always has more, and sends more than was asked for, fills the list only to its bound.
TEST_F(SearchTest, AServiceThatAlwaysHasMoreEndsAtTheListsBound) {
  const Filters endless = Query("endless");
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) ids.push_back("a" + std::to_string(i));
  CloudSession::View view;
  for (int page = 0; page < 40; ++page) {
    service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage(ids, true, "c_more", nullptr)));
    view = SearchAndWait(endless, page > 0);
    ASSERT_EQ(view.results.size(), static_cast<size_t>(page + 1) * 50);
  }
  EXPECT_FALSE(view.more_available);
}

// After a new search failed, "More" must not fetch the next page of the old filters' list.
TEST_F(SearchTest, FailedNewSearchForgetsTheOldCursor) {
  service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage({"a1"}, true, "c_1", nullptr)));
  ASSERT_TRUE(SearchAndWait(Query("old"), false).more_available);
  service.Enqueue("GET", "/v1/assets", Problem(503, "unavailable", "try later"));
  const CloudSession::View view = SearchAndWait(Query("new"), false);
  EXPECT_EQ(view.search_error, "try later");
  EXPECT_FALSE(view.more_available);
  EXPECT_TRUE(view.next_cursor.empty());

  SearchAndWait(Query("new"), true);
  EXPECT_EQ(LastSearchTarget().find("cursor="), std::string::npos) << LastSearchTarget();
}

TEST_F(SearchTest, ResultOfFiltersChangedMeanwhileIsDropped) {
  Reply slow = Reply::Json(200, AssetPage({"old"}, true, "c_old", 1));
  slow.delayMs = 300;
  service.Enqueue("GET", "/v1/assets", slow);
  service.Enqueue("GET", "/v1/assets", Reply::Json(200, AssetPage({"new"}, false, nullptr, 1)));
  session->Search(Query("old"), false);
  // The old search is on the wire before the filters change.
  ASSERT_TRUE(WaitFor([&] { return service.RequestsTo("/v1/assets").size() == 1; }));
  session->Search(Query("new"), false);
  ASSERT_TRUE(WaitFor([&] { return service.RequestsTo("/v1/assets").size() == 2 && !ViewOf(*session).searching; }));
  const CloudSession::View view = ViewOf(*session);
  EXPECT_EQ(ResultIds(view), std::vector<std::string>{"new"});
  EXPECT_FALSE(view.more_available);
  EXPECT_EQ(view.filters.query, "new");
}

TEST_F(SearchTest, TaxonomyFailureIsSilentAndAskedAgain) {
  service.Enqueue("GET", "/v1/taxonomy", Problem(500, "server_error", "no taxonomy today"));
  CloudSession::View view = SearchAndWait({}, false);
  EXPECT_TRUE(view.instruments.empty());
  EXPECT_TRUE(view.search_error.empty());
  EXPECT_FALSE(view.results.empty());
  view = SearchAndWait({}, false);
  EXPECT_EQ(service.RequestsTo("/v1/taxonomy").size(), 2u);
  EXPECT_FALSE(view.instruments.empty());
}

TEST(FacetValuesTest, TermsOfTheNamedFacetsInOrder) {
  std::vector<kelvara::TaxonomyFacet> taxonomy(3);
  taxonomy[0].slug = "instrument";
  taxonomy[0].terms = {{"drums", "drums", "Drums", 0}, {"drums/kick", "kick", "Kick", 1}};
  taxonomy[1].slug = "genre";
  taxonomy[1].terms = {{"pop", "pop", "Pop", 0}};
  taxonomy[2].slug = "instrument";
  taxonomy[2].terms = {{"bass", "bass", "Bass", 0}};
  const std::vector<CloudSession::FacetValue> instruments = FacetValues(taxonomy, "instrument");
  ASSERT_EQ(instruments.size(), 3u);
  EXPECT_EQ(instruments[1].value, "kick");
  EXPECT_EQ(instruments[1].label, "Kick");
  EXPECT_EQ(instruments[1].depth, 1);
  EXPECT_EQ(instruments[2].value, "bass");
  EXPECT_TRUE(FacetValues(taxonomy, "character").empty());
}

// The service cannot be reached while the browser searches and the account is checked: both say that they
// wait and ask again by themselves, the probe of the client's one back-off when its pause is over (the
// clock moved by hand), then the service's first answer; the menus fill then too.
class OutageTest : public ServiceSessionTest {
 protected:
  OutageTest() {
    steady_clock = [this] { return steady_ms.load(); };
    unreachable_pauses = {1000, 4000};
  }
  void TearDown() override {
    session.reset();
    ServiceSessionTest::TearDown();
  }
  // The pump's timer until `done`, as the core runs it.
  bool TickUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      session->TakeRetryDue();
      return done();
    });
  }

  std::atomic<int64_t> steady_ms{0};
  std::unique_ptr<CloudSession> session;
};

TEST_F(OutageTest, SearchAndAccountLineAskAgainOnceTheServiceAnswers) {
  constexpr char kWaiting[] = "Trying again when Kelvara answers.";
  StoreSignIn();
  service.RefuseConnections();
  session = std::make_unique<CloudSession>(nullptr);
  session->Search({}, false);
  ASSERT_TRUE(TickUntil([&] {
    const CloudSession::View view = ViewOf(*session);
    return view.search_error.find(kWaiting) != std::string::npos && view.account_error.find(kWaiting) != std::string::npos;
  }));
  CloudSession::View view = ViewOf(*session);
  EXPECT_EQ(view.search_error.rfind("Cannot reach Kelvara (", 0), 0u) << view.search_error;
  EXPECT_TRUE(view.searching) << "the list says it still searches, not that nothing was found";
  EXPECT_TRUE(view.instruments.empty());
  const int refused = service.Count(kelvara::fake::kRefused);
  EXPECT_LE(refused, 2) << "the account check and the menus, each once; not the list once the menus found no service";

  // Its pause over, one of them probes the service, which is still down.
  steady_ms += 1250;
  // The next pause starts when the probe ends, which may come well after the view says it waits.
  const kelvara::ServiceBackoff& backoff = SharedClient()->Backoff();
  ASSERT_TRUE(TickUntil([&] {
    return service.Count(kelvara::fake::kRefused) == refused + 1 && !ViewOf(*session).search_error.empty() && !backoff.Probing();
  }));
  for (int tick = 0; tick < 50; ++tick) session->TakeRetryDue();
  EXPECT_EQ(service.Count(kelvara::fake::kRefused), refused + 1) << "one probe per pause";

  ASSERT_TRUE(service.Serve());
  steady_ms += 2500;
  EXPECT_TRUE(TickUntil([&] {
    const CloudSession::View back = ViewOf(*session);
    return !back.searching && !back.results.empty() && !back.instruments.empty() && back.account_name == "Test User";
  }));
  view = ViewOf(*session);
  EXPECT_FALSE(view.searching);
  EXPECT_EQ(view.account_name, "Test User");
  EXPECT_TRUE(view.search_error.empty()) << view.search_error;
  EXPECT_TRUE(view.account_error.empty()) << view.account_error;
  EXPECT_EQ(service.Count(kelvara::fake::kRefused), refused + 1);
}

}  // namespace
}  // namespace padloom::test
