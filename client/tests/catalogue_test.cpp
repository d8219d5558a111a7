/*
 * Tests the client's catalogue calls end to end: a Client on the real curl transport talks to the
 * in-process FakeService, which records every request and can queue chosen replies. Cases check
 * the exact query strings, bodies and headers sent. They also check how answers become pages,
 * sounds, packs, taxonomy, accounts, acquisitions and download manifests, and how service errors
 * and rate limits map to Error. Hostile answers must be cut or refused while peak memory stays
 * bounded. Free helpers at the top cover list joining, locale-independent number text and the
 * terms link.
 */
#include "client/catalogue.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sys/resource.h>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include "client/client.h"
#include "client/json_access.h"
#include "client/sha256.h"
#include "client/tests/fake_catalogue.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

using fake::FakeService;
using fake::SoundId;
using fake::Reply;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The only token FakeService accepts, saved for every signed-in client made here.
constexpr char kToken[] = "catalogue-token";

// Runs the body under a decimal-comma locale when the machine has one.
template <typename Body>
void UnderDecimalComma(Body body) {
  // The current locale name is copied before switching, because a later setlocale call may
  // overwrite the text the first call returned.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // When the locale is missing, the body still runs in the current locale, so the check is weaker
  // but not skipped.
  const bool german = std::setlocale(LC_ALL, "de_DE.utf8") != nullptr;
  body();
  std::setlocale(LC_ALL, previous.c_str());
  if (!german) GTEST_LOG_(INFO) << "de_DE.utf8 is not installed: the locale part ran in C";
}

// A plain-text reply, so the client must map the status without a problem body to read a code
// from.
Reply NotJson(int status) {
  Reply reply;
  reply.status = status;
  reply.body = "bad gateway";
  reply.contentType = "text/plain";
  return reply;
}

// Everything after the first question mark of the recorded target, or empty when there is none.
std::string QueryOf(const fake::RecordedRequest& request) {
  const size_t question = request.target.find('?');
  return question == std::string::npos ? "" : request.target.substr(question + 1);
}

// The real transport against the fake catalogue, signed in with a token the fake accepts.
class CatalogueTest : public testing::Test {
 protected:
  // The token is saved under the client's own apiBase, so it matches the key the client reads
  // back.
  CatalogueTest() {
    service_.AcceptToken(kToken);
    client_ = MakeClient();
    store_->Save(client_->apiBase(), {kToken, "", 0, "", "padloom-test"});
  }

  std::shared_ptr<Client> MakeClient() {
    ClientConfig config;
    // The trailing slash is accepted: the recorded paths below arrive as /v1/... with no doubled
    // slash.
    config.apiBaseUrl = service_.base() + "/v1/";
    config.clientId = "padloom-test";
    config.transport = transport_;
    config.tokenStore = store_;
    // Waits are recorded and never slept, so retry delays cost no time and are checked through
    // TakeWaits. The cancel flag is ignored.
    config.sleep = [this](int32_t ms, const std::atomic<bool>*) {
      const std::lock_guard lock(mutex_);
      waits_.push_back(ms);
      return true;
    };
    return std::make_shared<Client>(std::move(config));
  }

  // The newest request to exactly that path, or an empty record when none was made, so the
  // expectations fail instead of indexing an empty list.
  fake::RecordedRequest Last(std::string_view path) const {
    const auto requests = service_.RequestsTo(path);
    return requests.empty() ? fake::RecordedRequest{} : requests.back();
  }

  // Returns the waits recorded so far and clears them, so each case sees only its own.
  std::vector<int32_t> TakeWaits() {
    const std::lock_guard lock(mutex_);
    return std::exchange(waits_, {});
  }

  FakeService service_;
  // Shared by every client made here, and used directly to fetch manifest files with no client in
  // between.
  const std::shared_ptr<HttpTransport> transport_ = MakeCurlTransport();
  const std::shared_ptr<TokenStore> store_ = MakeMemoryTokenStore();
  std::shared_ptr<Client> client_;
  std::mutex mutex_;
  std::vector<int32_t> waits_;
};

// Items are joined with commas as they are. Leading empty items are dropped, but one in the middle
// keeps its place (funk,,soul), and commas and percent signs inside items are not escaped.
TEST(CatalogueHelpersTest, JoinListJoinsItemsPlain) {
  const std::pair<Strings, std::string> cases[] = {
      {{}, ""},
      {{"funk"}, "funk"},
      {{"funk", "soul"}, "funk,soul"},
      {{"", "", "funk"}, "funk"},
      {{"funk", "", "soul"}, "funk,,soul"},
      {{"rock,pop", "100%"}, "rock,pop,100%"},
      {{"50%2C"}, "50%2C"},
  };
  for (const auto& [items, joined] : cases) EXPECT_EQ(JoinList(items), joined) << joined;
}

// Six significant digits in the style of %g, always with a dot. 1234567 switches to exponent form,
// 0.00001 becomes 1e-05, and 123.456789 rounds to 123.457.
TEST(CatalogueHelpersTest, FormatDoubleIsPercentGUnderEveryLocale) {
  UnderDecimalComma([] {
    const std::pair<double, const char*> cases[] = {
        {120.0, "120"}, {90.5, "90.5"}, {0.0, "0"}, {-3.25, "-3.25"}, {1234567.0, "1.23457e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123.456789, "123.457"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(FormatDouble(value), text) << text;
  });
}

// A target becomes a body with asset_id or pack_id. TermsUrlOf reads terms_url only when the
// error's details are an object and the value is an http or https string.
TEST(CatalogueHelpersTest, TargetBodyAndTermsUrl) {
  EXPECT_EQ(TargetBody({TargetType::Asset, SoundId("1")}), json({{"asset_id", SoundId("1")}}));
  EXPECT_EQ(TargetBody({TargetType::Pack, "pk_1"}), json({{"pack_id", "pk_1"}}));

  const std::pair<json, std::string> cases[] = {
      {nullptr, ""},
      {{{"terms_url", "https://kelvara.example/terms"}}, "https://kelvara.example/terms"},
      {{{"terms_url", 5}}, ""},
      {{{"terms_url", "file:///etc/passwd"}}, ""},
      {json::array({"https://x"}), ""},
  };
  for (const auto& [details, url] : cases) {
    Error error(ErrorKind::Api, "refused", "terms_not_accepted");
    error.details = details;
    EXPECT_EQ(TermsUrlOf(error), url) << details.dump();
  }
}

// A sound id of another form would be dropped from every kit that uses it: the fake, like the
// service, names its sounds only in the service's form.
TEST(FakeCatalogueTest, EverySoundIdHasTheServiceForm) {
  const std::shared_ptr<const fake::CatalogueData> data = fake::LoadCatalogue(fake::DefaultCataloguePath());
  ASSERT_NE(data, nullptr);
  ASSERT_FALSE(data->assets.empty());
  for (const json& asset : data->assets) {
    const std::string id = asset.value("id", "");
    EXPECT_TRUE(fake::IsServiceSoundId(id)) << id;
  }
  for (const auto& [fileId, file] : data->files) {
    if (!file.assetId.empty()) {
      EXPECT_TRUE(fake::IsServiceSoundId(file.assetId)) << fileId;
    }
  }
  // A different prefix, one extra character, or a lower-case body fails the check, while SoundId
  // gives the upper-case, zero-padded form seen in the paths below.
  EXPECT_FALSE(fake::IsServiceSoundId("as_kick01"));
  EXPECT_FALSE(fake::IsServiceSoundId(SoundId("kick01") + "0"));
  EXPECT_FALSE(fake::IsServiceSoundId("ast_kick0100000000000000000000"));
}

// A search goes out without a token or idempotency key and with an empty body. The pairs follow a
// fixed order whatever order they were set in. limit is clamped to 1..100 with 30 as default, and
// list values are joined with commas before percent-encoding (a,b and c give a%2Cb%2Cc). Extra
// pairs come last even when their key repeats a named one, and an extra with an empty value is
// dropped.
TEST_F(CatalogueTest, SearchSendsEveryPairInOrderWithoutAToken) {
  AssetQuery full;
  full.q = "kick drum";
  full.kind = "sample";
  full.pack = "starter-kit";
  full.sampleType = "one-shot";
  full.instruments = {"kick", "snare"};
  full.genres = {"hip-hop"};
  full.moods = {"dark"};
  full.tags = {"a,b", "c"};
  full.attributes = {"x"};
  full.includeFacets = true;
  full.webAudio = true;
  full.sort = "title";
  full.bpmMin = 90.5;
  full.bpmMax = 120;
  full.key = "C minor";
  full.cursor = "c_30";
  full.extra = {{"genre", "extra"}, {"empty", ""}};
  AssetQuery clampedLow;
  clampedLow.limit = 0;
  AssetQuery clampedHigh;
  clampedHigh.limit = 500;
  clampedHigh.includeFacets = false;

  const std::pair<AssetQuery, std::string> cases[] = {
      {AssetQuery(), "limit=30"},
      {clampedLow, "limit=1"},
      {clampedHigh, "limit=100"},
      {full,
       "q=kick%20drum&kind=sample&pack=starter-kit&sample_type=one-shot&instrument=kick%2Csnare&genre=hip-hop&"
       "mood=dark&tag=a%2Cb%2Cc&attribute=x&include=facets&web_audio=true&sort=title&bpm_min=90.5&bpm_max=120&"
       "key=C%20minor&limit=30&cursor=c_30&genre=extra"},
  };
  // Under a decimal comma, bpm_min must still go out as 90.5.
  UnderDecimalComma([&] {
    for (const auto& [query, sent] : cases) {
      ASSERT_TRUE(client_->Search(query).ok()) << sent;
      const fake::RecordedRequest request = Last("/v1/assets");
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(QueryOf(request), sent);
      EXPECT_FALSE(request.Has("Authorization"));
      EXPECT_FALSE(request.Has("Idempotency-Key"));
      EXPECT_EQ(request.Header("Accept"), "application/json");
      EXPECT_EQ(request.Header("Kelvara-Version"), "2026-12-04");
      EXPECT_TRUE(request.body.empty());
    }
  });
}

TEST_F(CatalogueTest, SearchReadsHitsTotalsFacetsAndFilters) {
  AssetQuery query;
  query.genres = {"boom-bap", "funk"};
  query.includeFacets = true;
  query.limit = 3;
  const Result<Page<Asset>> page = client_->Search(query);
  ASSERT_TRUE(page.ok()) << page.error().ToString();
  EXPECT_EQ(page.value().total, 7);
  EXPECT_TRUE(page.value().hasMore);
  EXPECT_EQ(page.value().nextCursor, "c_3");
  ASSERT_EQ(page.value().items.size(), 3u);
  EXPECT_EQ(page.value().items[0].id, SoundId("loop01"));
  EXPECT_EQ(page.value().items[0].pack->slug, "starter-kit");
  EXPECT_EQ(page.value().items[0].bpm, 90.0);
  EXPECT_EQ(page.value().items[0].previewMp3, service_.base() + "/media/ast_LOOP0100000000000000000000/preview");
  EXPECT_EQ(page.value().facets.at("genre").at("boom-bap"), 5);
  EXPECT_EQ(page.value().facets.at("sample_type").at("loop"), 3);

  // A bound with a fraction arrives whole under a decimal comma.
  UnderDecimalComma([&] {
    AssetQuery tempo;
    tempo.bpmMin = 90.5;
    tempo.bpmMax = 92;
    tempo.sort = "bpm";
    const Result<Page<Asset>> found = client_->Search(tempo);
    ASSERT_TRUE(found.ok());
    Strings titles;
    for (const Asset& asset : found.value().items) titles.push_back(asset.title);
    EXPECT_EQ(titles, (Strings{"Swing Break 90.5", "Sunday Break 92"}));
  });

  // The service splits the one value at every comma, an item's own included, and decodes nothing more.
  service_.AddAsset({{"id", SoundId("pop")}, {"title", "Pop"}, {"tags", {"pop"}}});
  service_.AddAsset({{"id", SoundId("percent")}, {"title", "Percent"}, {"tags", {"100%"}}});
  // "rock,pop" as one item and rock and pop as two send the same value, so both match the pop
  // sound. "100%" is encoded once and matches, while "100%25" is encoded again and matches
  // nothing.
  for (const auto& [tags, hits] : {std::pair<Strings, size_t>{{"rock,pop"}, 1}, {{"rock", "pop"}, 1}, {{"rock"}, 0},
                                   {{"100%"}, 1}, {{"100%25"}, 0}}) {
    AssetQuery tagged;
    tagged.tags = tags;
    const Result<Page<Asset>> found = client_->Search(tagged);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().items.size(), hits) << tags[0];
  }
}

// Seven per page over the whole catalogue: every sound comes exactly once, and total is the
// catalogue size on each page. The page count is the ceiling of size/7, computed as (size+6)/7, so
// 30 sounds give 5 pages.
TEST_F(CatalogueTest, PagingWithCursorsGivesEverySoundOnce) {
  const auto data = fake::LoadCatalogue(fake::DefaultCataloguePath());
  ASSERT_TRUE(data);
  std::map<std::string, int> seen;
  AssetQuery query;
  query.limit = 7;
  int pages = 0;
  while (true) {
    const Result<Page<Asset>> page = client_->Search(query);
    ASSERT_TRUE(page.ok()) << page.error().ToString();
    EXPECT_EQ(page.value().total, static_cast<int64_t>(data->assets.size()));
    for (const Asset& asset : page.value().items) ++seen[asset.id];
    ++pages;
    if (!page.value().hasMore) break;
    ASSERT_FALSE(page.value().nextCursor.empty());
    // Stops a cursor that never ends from looping forever.
    ASSERT_LT(pages, 100);
    query.cursor = page.value().nextCursor;
  }
  EXPECT_GE(data->assets.size(), 30u);
  EXPECT_EQ(seen.size(), data->assets.size());
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(pages, static_cast<int>((data->assets.size() + 6) / 7));

  // A cursor the service did not issue is refused with 400 and invalid_cursor.
  query.cursor = "not-a-cursor";
  const Result<Page<Asset>> refused = client_->Search(query);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 400);
  EXPECT_EQ(refused.error().code, "invalid_cursor");
}

TEST_F(CatalogueTest, OneSoundAndOnePackByTheirPath) {
  const Result<Asset> asset = client_->GetAsset(SoundId("dust04"));
  ASSERT_TRUE(asset.ok()) << asset.error().ToString();
  EXPECT_EQ(Last("/v1/assets/ast_DUST0400000000000000000000").method, "GET");
  EXPECT_FALSE(Last("/v1/assets/ast_DUST0400000000000000000000").Has("Authorization"));
  EXPECT_EQ(asset.value().title, "Swing Break 90.5");
  EXPECT_EQ(asset.value().bpm, 90.5);
  EXPECT_EQ(asset.value().webAudioFormat, "wav");
  EXPECT_GT(asset.value().webAudioSizeBytes, 44);
  EXPECT_EQ(asset.value().webAudioSizeBytes, asset.value().downloadSizeBytes);

  // A pack is found by its slug and by its id alike, and both answers read the same record.
  for (const char* key : {"dusty-breaks", "pk_dusty"}) {
    const Result<Pack> pack = client_->GetPack(key);
    ASSERT_TRUE(pack.ok()) << key;
    EXPECT_EQ(Last(std::string("/v1/packs/") + key).method, "GET");
    EXPECT_EQ(pack.value().id, "pk_dusty");
    EXPECT_EQ(pack.value().slug, "dusty-breaks");
    EXPECT_EQ(pack.value().publisher, "Kelvara");
    EXPECT_EQ(pack.value().cover, service_.base() + "/covers/dusty-breaks.png");
  }

  // An id that could leave its path segment is refused before anything is sent.
  const size_t sent = service_.Requests().size();
  // Each id is empty, holds a slash, is a dot segment, or holds a space, a percent sign or a query
  // mark. GetAsset and GetPack both refuse them as invalid_argument.
  for (const char* id : {"", "a/b", "..", "a b", "as%2F", "x?y=1"}) {
    const Result<Asset> refused = client_->GetAsset(id);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument) << id;
    EXPECT_EQ(client_->GetPack(id).error().code, "invalid_argument") << id;
  }
  // No refused id produced a request.
  EXPECT_EQ(service_.Requests().size(), sent);

  const Result<Asset> missing = client_->GetAsset(SoundId("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Api);
  EXPECT_EQ(missing.error().httpStatus, 404);
  EXPECT_EQ(missing.error().code, "not_found");
}

TEST_F(CatalogueTest, TaxonomyInTheAskedLanguage) {
  const Result<std::vector<TaxonomyFacet>> facets = client_->GetTaxonomy("en");
  ASSERT_TRUE(facets.ok()) << facets.error().ToString();
  EXPECT_EQ(Last("/v1/taxonomy").target, "/v1/taxonomy?lang=en");
  ASSERT_EQ(facets.value().size(), 4u);
  EXPECT_EQ(facets.value()[0].slug, "instrument");
  EXPECT_EQ(facets.value()[0].label, "Instrument");
  EXPECT_FALSE(facets.value()[0].terms.empty());
  EXPECT_EQ(facets.value()[3].terms[0].path, "one-shot");
  EXPECT_EQ(facets.value()[3].terms[0].value, "one-shot");

  // An empty language sends no lang pair at all.
  ASSERT_TRUE(client_->GetTaxonomy("").ok());
  EXPECT_EQ(Last("/v1/taxonomy").target, "/v1/taxonomy");
  // An answer with no data member, or with data as an object, reads as an empty list rather than
  // an error.
  for (const json& answer : {json::object(), json{{"data", {{"slug", "x"}}}}}) {
    service_.Enqueue("GET", "/v1/taxonomy", Reply::Json(200, answer));
    const Result<std::vector<TaxonomyFacet>> empty = client_->GetTaxonomy("en");
    ASSERT_TRUE(empty.ok()) << answer.dump();
    EXPECT_TRUE(empty.value().empty()) << answer.dump();
  }
}

TEST_F(CatalogueTest, AccountNeedsTheSession) {
  const Result<Account> account = client_->GetAccount();
  ASSERT_TRUE(account.ok()) << account.error().ToString();
  EXPECT_EQ(Last("/v1/me").Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(account.value().name, "Test User");
  EXPECT_EQ(account.value().handle, "tester");
  EXPECT_EQ(account.value().scopes.size(), 5u);

  // A new client reading the now empty store must report NotSignedIn for account, acquisition and
  // download calls, without sending anything.
  store_->Clear(client_->apiBase());
  const auto signedOut = MakeClient();
  const size_t sent = service_.RequestsTo("/v1/me").size();
  EXPECT_EQ(signedOut->GetAccount().error().kind, ErrorKind::NotSignedIn);
  EXPECT_EQ(signedOut->Acquire({TargetType::Asset, SoundId("kick01")}, false).error().kind, ErrorKind::NotSignedIn);
  EXPECT_EQ(signedOut->RequestDownload({TargetType::Asset, SoundId("kick01")}).error().kind, ErrorKind::NotSignedIn);
  EXPECT_EQ(service_.RequestsTo("/v1/me").size(), sent);
  EXPECT_TRUE(service_.RequestsTo("/v1/acquisitions").empty());
}

TEST_F(CatalogueTest, ServiceErrorsAreMapped) {
  const auto withHeader = [](Reply reply, const char* name, const char* value) {
    reply.headers.emplace_back(name, value);
    return reply;
  };
  const json problem = {{"type", "https://kelvara.example/problems#server_busy"}, {"detail", "try later"}};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    ErrorKind kind;
    int status;
    std::string code;
    std::vector<int32_t> waits;
  };
  const Case cases[] = {
      // The token is refused and there is no refresh token: the session ends.
      {"401", {Reply::Json(401, {{"error", "unauthorized"}})}, ErrorKind::NotSignedIn, 0, "not_signed_in", {}},
      {"403", {Reply::Json(403, {{"error", "forbidden"}})}, ErrorKind::Api, 403, "forbidden", {}},
      {"404", {Reply::Json(404, {{"error", "not_found"}})}, ErrorKind::Api, 404, "not_found", {}},
      {"500", {Reply::Json(500, problem)}, ErrorKind::Api, 500, "server_busy", {}},
      {"502 not JSON", {NotJson(502)}, ErrorKind::Api, 502, "http_502", {}},
      {"429 twice", {withHeader(Reply::Json(429, problem), "Retry-After", "2"), withHeader(Reply::Json(429, problem), "Retry-After", "3")},
       ErrorKind::Api, 200, "", {2000, 3000}},
  };
  // Each case queues its replies for /v1/me. The 500 case takes its code from the fragment of the
  // problem type. The 429 case waits for each Retry-After in seconds (2 then 3 give 2000 and 3000
  // ms), then gets the service's normal answer.
  for (const Case& c : cases) {
    // The token is saved again for every case, because the 401 case ends the session and clears
    // it.
    store_->Save(client_->apiBase(), {kToken, "", 0, "", "padloom-test"});
    const auto client = MakeClient();
    for (const Reply& reply : c.replies) service_.Enqueue("GET", "/v1/me", reply);
    // Drops waits left by earlier cases, so only this call's waits are compared.
    TakeWaits();
    const Result<Account> account = client->GetAccount();
    EXPECT_EQ(TakeWaits(), c.waits) << c.name;
    // Status 200 marks the cases expected to succeed once their queued replies are used up.
    if (c.status == 200) {
      EXPECT_TRUE(account.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(account.ok()) << c.name;
    EXPECT_EQ(account.error().kind, c.kind) << c.name;
    EXPECT_EQ(account.error().httpStatus, c.status) << c.name;
    EXPECT_EQ(account.error().code, c.code) << c.name;
  }
}

// Acquiring twice gives the same acquisition, with created false the second time, although each
// call carries a new 36-character idempotency key.
TEST_F(CatalogueTest, AcquireCreatesOnceWithAFreshKeyEachCall) {
  const Result<AcquireResult> first = client_->Acquire({TargetType::Asset, SoundId("neon01")}, false);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_TRUE(first.value().created);
  const Acquisition& acquisition = first.value().acquisition;
  EXPECT_EQ(acquisition.target, (Target{TargetType::Asset, SoundId("neon01")}));
  EXPECT_EQ(acquisition.licenseSlug, "kelvara-standard");
  EXPECT_EQ(acquisition.licenseUrl, service_.base() + "/licenses/kelvara-standard");
  EXPECT_EQ(acquisition.status, "active");

  const Result<AcquireResult> again = client_->Acquire({TargetType::Asset, SoundId("neon01")}, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().created);
  EXPECT_EQ(again.value().acquisition.id, acquisition.id);

  const auto calls = service_.RequestsTo("/v1/acquisitions");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.target, "/v1/acquisitions");
    EXPECT_EQ(call.body, "{\"asset_id\":\"ast_NEON0100000000000000000000\"}");
    EXPECT_EQ(call.Header("Content-Type"), "application/json");
    EXPECT_EQ(call.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(call.Header("Idempotency-Key").size(), 36u);
  }
  EXPECT_NE(calls[0].Header("Idempotency-Key"), calls[1].Header("Idempotency-Key"));

  // An empty target id is refused on the client as invalid_target, for acquisitions and downloads
  // alike, and nothing is sent.
  const Result<AcquireResult> empty = client_->Acquire({TargetType::Pack, ""}, true);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().ToString(), "invalid argument invalid_target: empty target id");
  EXPECT_EQ(client_->RequestDownload({TargetType::Asset, ""}).error().code, "invalid_target");
  EXPECT_EQ(service_.RequestsTo("/v1/acquisitions").size(), 2u);
  EXPECT_TRUE(service_.RequestsTo("/v1/downloads").empty());

  // A sound the service no longer offers is refused with 403 and not_available.
  const Result<AcquireResult> gone = client_->Acquire({TargetType::Asset, SoundId("gone01")}, false);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, "not_available");
  EXPECT_EQ(gone.error().httpStatus, 403);
}

// Without accepting the terms, the pack and the sound are both refused with terms_not_accepted,
// and the terms link comes from the error's details. With accept_terms true, the body carries that
// flag and the acquisition is made.
TEST_F(CatalogueTest, AcquireRefusedUntilTheTermsAreAccepted) {
  const Result<AcquireResult> refused = client_->Acquire({TargetType::Pack, "pk_tape"}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Api);
  EXPECT_EQ(refused.error().httpStatus, 403);
  EXPECT_EQ(refused.error().code, "terms_not_accepted");
  EXPECT_EQ(TermsUrlOf(refused.error()), service_.base() + "/terms/kelvara-pro");
  EXPECT_EQ(client_->Acquire({TargetType::Asset, SoundId("tape01")}, false).error().code, "terms_not_accepted");

  const Result<AcquireResult> accepted = client_->Acquire({TargetType::Pack, "pk_tape"}, true);
  ASSERT_TRUE(accepted.ok()) << accepted.error().ToString();
  EXPECT_TRUE(accepted.value().created);
  EXPECT_EQ(accepted.value().acquisition.target, (Target{TargetType::Pack, "pk_tape"}));
  EXPECT_EQ(json::parse(Last("/v1/acquisitions").body), json({{"pack_id", "pk_tape"}, {"accept_terms", true}}));
}

// Each listed file is fetched raw with the same transport and checked against its stated size and
// SHA-256. Sounds start with a RIFF header and carry their sound id; the licence file needs
// neither.
TEST_F(CatalogueTest, DownloadManifestListsFilesTheServiceReallyServes) {
  ASSERT_TRUE(client_->Acquire({TargetType::Pack, "pk_dusty"}, false).ok());
  const Result<DownloadManifest> manifest = client_->RequestDownload({TargetType::Pack, "pk_dusty"});
  ASSERT_TRUE(manifest.ok()) << manifest.error().ToString();
  const fake::RecordedRequest request = Last("/v1/downloads");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{\"pack_id\":\"pk_dusty\"}");
  EXPECT_FALSE(request.Has("Idempotency-Key"));
  EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken);

  const DownloadManifest& m = manifest.value();
  EXPECT_EQ(m.target, (Target{TargetType::Pack, "pk_dusty"}));
  EXPECT_FALSE(m.entitlementId.empty());
  EXPECT_GT(m.expiresAtMs, 0);
  ASSERT_EQ(m.files.size(), 8u);  // seven sounds and the licence
  std::set<std::string> paths;
  for (const ManifestFile& file : m.files) {
    paths.insert(file.path);
    HttpRequest get;
    get.url = file.url;
    get.headers = {{"User-Agent", client_->userAgent()}};
    const Result<HttpResponse> body = transport_->Send(get, nullptr);
    ASSERT_TRUE(body.ok()) << file.path;
    ASSERT_EQ(body.value().status, 200) << file.path;
    EXPECT_EQ(static_cast<int64_t>(body.value().body.size()), file.sizeBytes) << file.path;
    Sha256 hash;
    hash.Update(body.value().body.data(), body.value().body.size());
    EXPECT_EQ(hash.Hex(), file.sha256) << file.path;
    EXPECT_TRUE(file.role == "license" || body.value().body.starts_with("RIFF")) << file.path;
    EXPECT_TRUE(file.role == "license" || !file.assetId.empty()) << file.path;
  }
  // No two files share a path.
  EXPECT_EQ(paths.size(), m.files.size());
  EXPECT_TRUE(paths.count("Swing Break 90.5.wav"));
  EXPECT_TRUE(paths.count("LICENSE.txt"));

  // A tampered signature is refused.
  HttpRequest forged;
  forged.url = m.files[0].url;
  // Changes only the last character of the signed address, and the service answers 403.
  forged.url.back() = forged.url.back() == '0' ? '1' : '0';
  EXPECT_EQ(transport_->Send(forged, nullptr).value().status, 403);
}

TEST_F(CatalogueTest, DownloadNeedsAnAcquisitionAndIsNotSentTwice) {
  // A sound of an acquired pack needs no acquisition of its own.
  const Result<DownloadManifest> owned = client_->RequestDownload({TargetType::Asset, SoundId("kick01")});
  ASSERT_TRUE(owned.ok()) << owned.error().ToString();
  ASSERT_EQ(owned.value().files.size(), 1u);
  EXPECT_EQ(owned.value().files[0].assetId, SoundId("kick01"));
  EXPECT_EQ(owned.value().files[0].path, "Round Kick.wav");

  const Result<DownloadManifest> refused = client_->RequestDownload({TargetType::Asset, SoundId("sub01")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 403);
  EXPECT_EQ(refused.error().code, "not_acquired");
  EXPECT_EQ(client_->RequestDownload({TargetType::Pack, "pk_nothing"}).error().httpStatus, 404);

  // Without an idempotency key a lost answer is not sent again.
  const size_t before = service_.RequestsTo("/v1/downloads").size();
  // FakeService processes this request, then closes the connection without answering.
  service_.Enqueue("POST", "/v1/downloads", Reply::ProcessThenDrop());
  const Result<DownloadManifest> dropped = client_->RequestDownload({TargetType::Asset, SoundId("kick01")});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, ErrorKind::Network);
  // Exactly one more request arrived: the lost answer was not retried.
  EXPECT_EQ(service_.RequestsTo("/v1/downloads").size(), before + 1);
}

// A "data" array of `count` copies of `item`, as a hostile service would send it.
std::string ListOf(const std::string& item, size_t count, const std::string& rest = "") {
  std::string body = "{\"data\":[";
  // Reserving the full size up front keeps building a body of millions of items from growing the
  // string again and again.
  body.reserve(body.size() + count * (item.size() + 1) + rest.size() + 2);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += item;
  }
  return body + "]" + rest + "}";
}

Reply Answer(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// ru_maxrss is read as kilobytes and scaled to bytes. Being a peak, it never falls, so a
// difference measures only a new high.
int64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Lists as long as the service makes them end where they are read, and an answer of more values than any
// real one holds is refused before it is built.
TEST_F(CatalogueTest, HostileListsAreCutWhereReadAndHugeAnswersRefusedWithMemoryBounded) {
  // Both titles exceed the text bound, so a cut title shows as exactly kMaxServiceTextBytes.
  const std::string longTitle(100000, 'T');
  const std::string title(2000, 't');
  const std::string asset = R"({"id":"as_x","title":")" + title + R"("})";
  std::string terms;
  // Two thousand terms per facet, sent a hundred times, overrun both the term and the facet caps.
  for (int i = 0; i < 2000; ++i) terms += std::string(i > 0 ? "," : "") + R"({"path":"t)" + std::to_string(i) + R"("})";
  const std::string facet = R"({"slug":"instrument","label":")" + title + R"(","terms":[)" + terms + "]}";
  std::string sounds;
  std::string unavailable;
  // A thousand sounds and a thousand unavailable entries, each over kMaxKitSounds.
  for (int i = 0; i < 1000; ++i) {
    sounds += std::string(i > 0 ? "," : "") + std::string("\"as_") + std::to_string(i) + R"(":{"title":"s"})";
    unavailable += std::string(i > 0 ? "," : "") + std::string("\"as_u") + std::to_string(i) + R"(":{})";
  }
  const std::string kit = R"({"id":"k_1","title":")" + longTitle + R"(","sounds":{)" + sounds +
                          R"(},"unavailable":{)" + unavailable + "}}";

  struct Counts {
    size_t items = 0;     // search hits, facets, kits or kit sounds
    size_t inner = 0;     // terms of the first facet, unavailable sounds of the kit
    size_t titleBytes = 0;
  };
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::function<Result<Counts>()> read;
    std::optional<Counts> counts;  // none: refused as too large
  };
  // Builds a read that searches for 30 hits and reports the hit count and the first title's size.
  const auto search = [this] {
    AssetQuery query;
    query.limit = 30;
    return [this, query]() -> Result<Counts> {
      Result<Page<Asset>> page = client_->Search(query);
      if (!page.ok()) return page.error();
      const auto& items = page.value().items;
      return Counts{items.size(), 0, items.empty() ? 0 : items[0].title.size()};
    };
  };
  // Two million empty items and 1.1 million numbers are refused whole as too large. 500 hits with
  // has_more are cut to the 30 asked for, and 500 kits to the 50 asked for.
  const Case cases[] = {
      {"two million empty items", "/v1/assets", ListOf("{}", 2000000), search(), std::nullopt},
      {"a million numbers", "/v1/assets", ListOf("1", 1100000), search(), std::nullopt},
      {"more hits than asked for", "/v1/assets", ListOf(asset, 500, R"(,"has_more":true)"), search(),
       Counts{30, 0, kMaxServiceTextBytes}},
      {"a taxonomy without end", "/v1/taxonomy", ListOf(facet, 100),
       [this]() -> Result<Counts> {
         Result<std::vector<TaxonomyFacet>> facets = client_->GetTaxonomy("en");
         if (!facets.ok()) return facets.error();
         return Counts{facets.value().size(), facets.value()[0].terms.size(), facets.value()[0].label.size()};
       },
       Counts{kMaxTaxonomyFacets, kMaxFacetTerms, kMaxServiceTextBytes}},
      {"more kits than asked for", "/v1/kits", ListOf(R"({"id":"k","title":")" + title + R"("})", 500),
       [this]() -> Result<Counts> {
         Result<std::vector<KitSummary>> kits = client_->ListKits({"mine", 50, 0});
         if (!kits.ok()) return kits.error();
         return Counts{kits.value().size(), 0, kits.value()[0].title.size()};
       },
       Counts{50, 0, kMaxServiceTextBytes}},
      {"a kit of a thousand sounds", "/v1/kits/k_1", kit,
       [this]() -> Result<Counts> {
         Result<CloudKit> read = client_->GetKit("k_1");
         if (!read.ok()) return read.error();
         return Counts{read.value().sounds.size(), read.value().unavailable.size(), read.value().summary.title.size()};
       },
       Counts{kMaxKitSounds, kMaxKitSounds, kMaxServiceTextBytes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Enqueue("GET", c.path, Answer(c.body));
    const int64_t peakBefore = PeakResidentBytes();

    const Result<Counts> read = c.read();

    // Far below what the records of every item would take (gigabytes for two million).
    EXPECT_LT(PeakResidentBytes() - peakBefore, int64_t{400} << 20);
    // Cases with no counts must be refused as a bad response that is too large, rather than read
    // in part.
    if (!c.counts) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().code, "bad_response");
      EXPECT_EQ(read.error().message, "the response is too large");
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().ToString();
    EXPECT_EQ(read.value().items, c.counts->items);
    EXPECT_EQ(read.value().inner, c.counts->inner);
    EXPECT_EQ(read.value().titleBytes, c.counts->titleBytes);
  }
}

// GetText cuts at 1024 bytes but never inside a character. A thousand three-byte characters are
// cut to 1023 bytes, 341 whole characters, rather than to 1024.
TEST(ServiceTextTest, TextsAreCutOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += euro;
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a')},
      {euros, euros.substr(0, 1023)},
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(GetText(json{{"t", text}}, "t"), cut) << text.size();
}

}  // namespace
}  // namespace kelvara
