/*
 * Checks the kit endpoints of the account client against an in-process fake service: the exact
 * query strings, JSON bodies and headers each call sends, and how answers and refusals come back
 * as results. Each test starts a FakeService that accepts the token "good" and points an
 * AccountClient at its base URL. The service records every request, so assertions read them back
 * by path after the call. Where a test needs an odd answer, it enqueues a Reply that answers the
 * next matching request instead of the service's stored kits. QueryOf reads a recorded query
 * string, and OwnKit builds a private kit owned by us_1.
 */
#include <gtest/gtest.h>

#include <limits>

#include "client/json_access.h"
#include "client/tests/account_client.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;

// Takes everything after the first '?'. A target with no query gives "", so it compares equal to
// an empty expected query.
std::string QueryOf(const fake::RecordedRequest& request) {
  const size_t question = request.target.find('?');
  return question == std::string::npos ? "" : request.target.substr(question + 1);
}

// Builds a private kit owned by us_1. The paging test adds five of these and gets all five back
// under scope "mine".
json OwnKit(const char* title) {
  return {{"title", title}, {"visibility", "private"}, {"owner", {{"id", "us_1"}, {"handle", "tester"}}}};
}

TEST(KitEndpointsTest, ListSendsTheScopePageAndTokenAsAsked) {
  struct Case {
    const char* scope;
    int32_t limit;
    int32_t offset;
    bool signedIn;
    const char* query;
    bool token;
  };
  // The expected queries show the rules the client keeps. A limit of 0 is raised to 1 and 1000 is
  // capped at 100. An offset of 0 or below is left out. Any scope but "mine", including "MINE" and
  // "", goes out as "public". The Authorization header is present only when signed in.
  const Case cases[] = {
      {"mine", 0, 0, true, "scope=mine&limit=1", true},
      {"mine", 1000, 3, true, "scope=mine&limit=100&offset=3", true},
      {"MINE", 50, -4, true, "scope=public&limit=50", true},
      {"", 20, 1, false, "scope=public&limit=20&offset=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeService service;
    service.AcceptToken("good");
    // An empty token makes the client anonymous; "good" is the token the service accepts.
    AccountClient client(service.base(), c.signedIn ? "good" : "");
    ASSERT_TRUE(client->ListKits({c.scope, c.limit, c.offset}).ok());
    const auto sent = service.RequestsTo("/v1/kits");
    // Exactly one request per call, so the client neither retries nor sends a second query.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QueryOf(sent[0]), c.query);
    EXPECT_EQ(sent[0].Has("Authorization"), c.token);
  }

  // The own list needs a session and sends nothing without one.
  FakeService service;
  AccountClient anonymous(service.base(), "");
  // The refusal is produced by the client itself, which the empty request log below confirms.
  EXPECT_EQ(anonymous->ListKits({"mine", 50, 0}).error().kind, ErrorKind::NotSignedIn);
  EXPECT_TRUE(service.Requests().empty());
}

TEST(KitEndpointsTest, PagesThroughTheAccountAndThePublicKits) {
  FakeService service;
  service.AcceptToken("good");
  for (const char* title : {"One", "Two", "Three", "Four", "Five"}) service.AddKit(OwnKit(title));
  service.AddKit({{"title", "Shared"}, {"visibility", "public"}, {"owner", {{"id", "us_2"}, {"name", "Other"}}},
                  {"pad_count", 12}});
  AccountClient client(service.base());

  std::vector<std::string> titles;
  std::vector<int32_t> offsets;
  int32_t next = 0;
  do {
    // The second argument receives the offset of the next page, and feeding it back pages on. With
    // five kits and limit 2 the offsets go 0, 2, 4, then -1 after the last single kit. The titles
    // come newest first.
    const Result<std::vector<KitSummary>> page = client->ListKits({"mine", 2, next}, &next);
    ASSERT_TRUE(page.ok()) << page.error().ToString();
    for (const KitSummary& kit : page.value()) titles.push_back(kit.title);
    offsets.push_back(next);
  } while (next != -1 && offsets.size() < 10);
  EXPECT_EQ(titles, (std::vector<std::string>{"Five", "Four", "Three", "Two", "One"}));
  EXPECT_EQ(offsets, (std::vector<int32_t>{2, 4, -1}));

  // Another owner's public kit maps the owner's "name" to owner.name and "pad_count" to padCount.
  const Result<std::vector<KitSummary>> shared = client->ListKits({"public", 50, 0});
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(shared.value().size(), 1u);
  EXPECT_EQ(shared.value()[0].title, "Shared");
  EXPECT_EQ(shared.value()[0].owner.name, "Other");
  EXPECT_EQ(shared.value()[0].padCount, 12);
}

TEST(KitEndpointsTest, NextOffsetIsReadSafely) {
  struct Case {
    const char* answer;
    int32_t next;
    size_t kits;
  };
  // The rows show how next_offset is read. A number is kept, and 12.9 is truncated to 12. A
  // missing, null, non-numeric or negative value gives -1. Anything above the int32 range clamps
  // to its maximum. When "data" is missing or not an array, the call still succeeds with no kits.
  const Case cases[] = {
      {R"({"data":[{"id":"k1"},{"id":"k2"}],"next_offset":50})", 50, 2},
      {R"({"data":[],"next_offset":null})", -1, 0},
      {R"({"data":[]})", -1, 0},
      {R"({"next_offset":"50"})", -1, 0},
      {R"({"data":{"id":"k1"},"next_offset":12.9})", 12, 0},
      {R"({"data":[],"next_offset":-7})", -1, 0},
      // Clamped, not wrapped to 50 or to a negative number.
      {R"({"data":[],"next_offset":4294967346})", std::numeric_limits<int32_t>::max(), 0},
      {R"({"data":[],"next_offset":1e300})", std::numeric_limits<int32_t>::max(), 0},
  };
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Reply reply;
    reply.body = c.answer;
    // The enqueued body answers this GET in place of the stored kits, so the client parses exactly
    // c.answer.
    service.Enqueue("GET", "/v1/kits", reply);
    // Starting at 0 proves that a -1 was written by the client.
    int32_t next = 0;
    const Result<std::vector<KitSummary>> page = client->ListKits({"mine", 50, 0}, &next);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(page.value().size(), c.kits);
  }
}

TEST(KitEndpointsTest, CreateReadUpdateAndDeleteSendExactBodies) {
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());

  const json document = {{"format", "Kelvara kit"}, {"pads", json::array()}};
  // The KitSave fields are title, visibility, document and an optional description. A std::nullopt
  // description is left out of the body.
  const Result<std::string> created = client->CreateKit({"Night Drums", "unlisted", document, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().ToString();
  // A create sends every field even when it is empty or null, unlike an update.
  const Result<std::string> empty = client->CreateKit({"", "private", nullptr, ""});
  ASSERT_TRUE(empty.ok());
  const auto creates = service.RequestsTo("/v1/kits");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(json::parse(creates[0].body),
            (json{{"title", "Night Drums"}, {"visibility", "unlisted"}, {"data", document}}));
  // A create sends everything, a null document and an empty description included.
  EXPECT_EQ(json::parse(creates[1].body),
            (json{{"title", ""}, {"visibility", "private"}, {"data", nullptr}, {"description", ""}}));
  // Each create gets its own key, 36 characters long.
  EXPECT_NE(creates[0].Header("Idempotency-Key"), creates[1].Header("Idempotency-Key"));
  EXPECT_EQ(creates[0].Header("Idempotency-Key").size(), 36u);

  const Result<CloudKit> kit = client->GetKit(created.value());
  ASSERT_TRUE(kit.ok()) << kit.error().ToString();
  EXPECT_EQ(kit.value().summary.id, created.value());
  EXPECT_EQ(kit.value().summary.title, "Night Drums");
  EXPECT_EQ(kit.value().data, document);
  // The kit belongs to the signed-in account, so it comes back editable.
  EXPECT_TRUE(kit.value().editable);

  struct Update {
    KitSave save;
    json body;
  };
  // An update sends only the fields that are set. An empty title or visibility and a null document
  // are left out, while a description that is set goes out even when empty. A default KitSave
  // sends an empty object.
  const Update updates[] = {
      {{"Day Drums", "", nullptr, std::nullopt}, {{"title", "Day Drums"}}},
      {{"", "", nullptr, ""}, {{"description", ""}}},
      {{"", "public", {{"pads", json::array()}}, "loud"},
       {{"visibility", "public"}, {"data", {{"pads", json::array()}}}, {"description", "loud"}}},
      {{}, json::object()},
  };
  const std::string path = "/v1/kits/" + created.value();
  for (const Update& update : updates) {
    SCOPED_TRACE(update.body.dump());
    const Result<void> updated = client->UpdateKit(created.value(), update.save);
    ASSERT_TRUE(updated.ok()) << updated.error().ToString();
    const auto sent = service.RequestsTo(path);
    EXPECT_EQ(sent.back().method, "PATCH");
    EXPECT_EQ(json::parse(sent.back().body), update.body);
    // Only creates carry an idempotency key; PATCH does not.
    EXPECT_FALSE(sent.back().Has("Idempotency-Key"));
  }
  // This is a copy taken after the four updates, so the visibility and description checks below
  // see the third update's values.
  const json stored = *service.StoredKit(created.value());
  EXPECT_EQ(stored["title"], "Day Drums");
  // The last document saved had an empty pads array, hence 0.
  EXPECT_EQ(stored["pad_count"], 0);
  // The service counts the pads with a sound at every save, so the Kits menu can tell kits apart.
  const json two_pads = {{"banks", {{{"pads", {{{"asset_id", "snd_1"}}, json::object(), {{"asset_id", "snd_2"}}}}}}}};
  ASSERT_TRUE(client->UpdateKit(created.value(), {"", "", two_pads, std::nullopt}).ok());
  EXPECT_EQ(client->GetKit(created.value()).value().summary.padCount, 2);
  const Result<std::string> counted = client->CreateKit({"Counted", "private", two_pads, std::nullopt});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(client->GetKit(counted.value()).value().summary.padCount, 2);
  EXPECT_EQ(stored["visibility"], "public");
  EXPECT_EQ(stored["description"], "loud");

  ASSERT_TRUE(client->DeleteKit(created.value()).ok());
  EXPECT_EQ(service.RequestsTo(path).back().method, "DELETE");
  // The delete is sent with no body, and the next read of the id is answered 404.
  EXPECT_TRUE(service.RequestsTo(path).back().body.empty());
  const Result<CloudKit> gone = client->GetKit(created.value());
  EXPECT_EQ(gone.error().kind, ErrorKind::Api);
  EXPECT_EQ(gone.error().httpStatus, 404);
}

TEST(KitEndpointsTest, RefusedIdsSendNothing) {
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  // The refused ids are empty, contain a slash, are "..", contain a dot or a percent escape, or
  // are 65 characters long.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", "kit.1", "k%2F1", std::string(65, 'k')}) {
    SCOPED_TRACE(id);
    // All three calls refuse with the same kind, code and message. UpdateKit gets a default
    // KitSave.
    for (const Error& error : {client->GetKit(id).error(), client->UpdateKit(id, {}).error(),
                               client->DeleteKit(id).error()}) {
      EXPECT_EQ(error.kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(error.code, "invalid_argument");
      EXPECT_EQ(error.message, "not a kit id: " + id);
    }
  }
  // Every refusal happened before any request was sent.
  EXPECT_TRUE(service.Requests().empty());
}

TEST(KitEndpointsTest, RefusalsAndOddAnswersAreMapped) {
  FakeService service;
  service.AcceptToken("good");
  // AddKit returns the id the service gave the kit.
  const std::string mine = service.AddKit(OwnKit("Mine"));
  const std::string theirs = service.AddKit({{"title", "Theirs"}, {"visibility", "public"}, {"owner", {{"id", "us_2"}}}});
  const std::string hidden = service.AddKit({{"title", "Hidden"}, {"visibility", "private"}, {"owner", {{"id", "us_2"}}}});
  AccountClient client(service.base());

  // Another user's public kit reads, but is not editable and refuses changes; a private one is not found.
  const Result<CloudKit> shared = client->GetKit(theirs);
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(shared.value().editable);
  struct Case {
    Error error;
    int status;
    const char* code;
  };
  // The cases are evaluated in order while the array is built. Status 0 marks a local parse
  // failure rather than an HTTP answer.
  const Case cases[] = {
      {client->UpdateKit(theirs, {"Taken", "", nullptr, std::nullopt}).error(), 403, "forbidden"},
      {client->DeleteKit(theirs).error(), 403, "forbidden"},
      {client->GetKit(hidden).error(), 404, "not_found"},
      {client->DeleteKit("kit_404").error(), 404, "not_found"},
      {client->CreateKit({"Odd", "secret", nullptr, std::nullopt}).error(), 400, "invalid_visibility"},
      {[&] {
         // A 200 answer whose JSON has no id makes the create fail even though the service said
         // yes.
         service.Enqueue("POST", "/v1/kits", Reply::Json(200, {{"title", "no id"}}));
         return client->CreateKit({"Lost", "private", nullptr, std::nullopt}).error();
       }(),
       0, "bad_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.kind, c.status == 0 ? ErrorKind::Parse : ErrorKind::Api);
    EXPECT_EQ(c.error.httpStatus, c.status);
    EXPECT_EQ(c.error.code, c.code);
  }
  // cases[5] is the case built by the lambda.
  EXPECT_EQ(cases[5].error.message, "the server did not return the kit's id");

  // An edit based on an old revision loses against the newer save, and its status reaches the caller.
  ASSERT_TRUE(client->UpdateKit(mine, {"Renamed", "", nullptr, std::nullopt}).ok());
  // A raw PATCH carries revision 1, older than the rename just saved. The 409 comes back as the
  // error, and the stored title stays "Renamed".
  const Result<json> stale =
      client->Request("PATCH", "/v1/kits/" + mine, {}, {{"revision", 1}, {"title", "Old"}}, AuthMode::Required, "");
  EXPECT_EQ(stale.error().httpStatus, 409);
  EXPECT_EQ(stale.error().code, "revision_conflict");
  EXPECT_EQ(service.StoredKit(mine)->at("title"), "Renamed");
}

TEST(KitEndpointsTest, CreateIsRetriedWithItsKeyAndSendsValidJson) {
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());

  // The answer is lost after the kit was made: the retry with the same key finds it, no second kit.
  service.Enqueue("POST", "/v1/kits", Reply::ProcessThenDrop());
  // Local file names are any bytes; the document still goes out as valid JSON.
  const json document = {{"pads", {{{"sound", "file:/home/me/kick \xC3\x28.wav"}}}}};
  // Both the title and the sound path contain bytes that are not valid UTF-8.
  const Result<std::string> created = client->CreateKit({"Kit \xFF", "private", document, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().ToString();
  const auto sent = service.RequestsTo("/v1/kits");
  // The first POST and its retry share one idempotency key.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), sent[1].Header("Idempotency-Key"));
  EXPECT_EQ(service.KitCount(), 1u);
  const json stored = *service.StoredKit(created.value());
  // The stored strings show the invalid bytes replaced, with the rest of each string kept.
  EXPECT_EQ(stored["title"], "Kit \xEF\xBF\xBD");
  EXPECT_EQ(stored["data"]["pads"][0]["sound"], "file:/home/me/kick \xEF\xBF\xBD(.wav");
}

}  // namespace
}  // namespace kelvara
