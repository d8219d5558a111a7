// The session's account line against the fake service over loopback: the shared client, the account
// check, device sign-in and sign-out, and the texts the user reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"
#include "core/app_folder.h"
#include "cloud/cloud_session.h"
#include "cloud/error_text.h"
#include "cloud/shared_client.h"
#include "cloud/tests/session_waits.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;
using kelvara::Error;
using kelvara::ErrorKind;
using kelvara::fake::FakeService;
using kelvara::fake::PollAnswer;
using kelvara::fake::Reply;
using AccountState = CloudSession::AccountState;
using test::WaitFor;
using test::ViewOf;
using nlohmann::json;

// Every wait of the client lasts a few milliseconds, so device-code polling takes no time; a raised
// cancel flag is seen at once.
bool QuickSleep(int32_t, const std::atomic<bool>* cancel) {
  // A cancel flag already raised ends the wait before any sleep, so a cancelled device-code poll
  // stops at once.
  if (cancel != nullptr && cancel->load()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Reports true only if there is no flag or it is still down after the 3 ms pause, so a cancel
  // raised during the sleep also ends the wait.
  return cancel == nullptr || !cancel->load();
}

// The cases show the order of the rules: the Network, NotSignedIn and Cancelled kinds win over any
// code, codes are compared case-sensitively ("Revoked" falls through to the 404 rule), a 404 of
// any kind reads as not found, other statuses show the message verbatim without expanding format
// characters, an empty message gives "api" plus the status, and Checksum repeats its code.
TEST(ErrorTextTest, TheFirstMatchingRuleGivesTheText) {
  const struct {
    ErrorKind kind;
    std::string code;
    int status;
    std::string message;
    std::string text;
  } cases[] = {
      {ErrorKind::Network, "network_error", 0, "connect: refused", "Cannot reach Kelvara (connect: refused)"},
      {ErrorKind::Network, "", 0, "", "Cannot reach Kelvara ()"},
      {ErrorKind::Network, "revoked", 404, "x", "Cannot reach Kelvara (x)"},
      {ErrorKind::NotSignedIn, "not_signed_in", 404, "not signed in", "Sign in to Kelvara first"},
      {ErrorKind::Cancelled, "not_available", 0, "cancelled", "Cancelled"},
      {ErrorKind::Api, "not_available", 403, "nope", "This sound is not available for download"},
      {ErrorKind::Api, "revoked", 404, "gone", "Access to this sound was revoked"},
      {ErrorKind::Io, "library_locked", 0, "locked", "The library folder is busy (another download is running)"},
      {ErrorKind::Api, "Revoked", 404, "", "Not found, or it is private"},
      {ErrorKind::Parse, "not_found", 404, "no such kit", "Not found, or it is private"},
      {ErrorKind::Api, "conflict", 409, "The kit changed meanwhile.", "The kit changed meanwhile."},
      {ErrorKind::Api, "odd", 500, "%s%n%x {}", "%s%n%x {}"},
      {ErrorKind::Api, "", 500, "", "api 500"},
      {ErrorKind::Checksum, "checksum", 0, "", "checksum checksum"},
  };
  // Code and status are streamed into the failure message so a broken row can be told apart from
  // the others.
  for (const auto& c : cases) {
    Error error(c.kind, c.message, c.code);
    error.httpStatus = c.status;
    EXPECT_EQ(ErrorText(error), c.text) << c.code << " " << c.status;
  }
}

// A full stop is appended only when the text does not already end in '.', '?' or an ellipsis, so a
// sentence never ends with two marks.
TEST(ErrorTextTest, EndSentenceAddsOneFullStop) {
  EXPECT_EQ(EndSentence("Cannot reach Kelvara (timed out)"), "Cannot reach Kelvara (timed out).");
  EXPECT_EQ(EndSentence("The kit changed meanwhile."), "The kit changed meanwhile.");
  EXPECT_EQ(EndSentence("Really?"), "Really?");
  EXPECT_EQ(EndSentence("Loading..."), "Loading...");
}

// SharedClientConfig reads KELVARA_API on each call: both unset and empty keep kDefaultApiBase.
TEST(SharedClientTest, KelvaraApiReplacesTheBuiltInBaseOnlyWhenNotEmpty) {
  unsetenv("KELVARA_API");
  EXPECT_EQ(SharedClientConfig().apiBaseUrl, kDefaultApiBase);
  setenv("KELVARA_API", "", 1);
  EXPECT_EQ(SharedClientConfig().apiBaseUrl, kDefaultApiBase);
  setenv("KELVARA_API", " http://127.0.0.1:9/v1/ ", 1);
  const kelvara::ClientConfig config = SharedClientConfig();
  // Unset as soon as the config is built, so the variable does not reach later tests in this
  // process.
  unsetenv("KELVARA_API");
  EXPECT_EQ(kelvara::Client(config).apiBase(), "http://127.0.0.1:9");
  // The client id is checked only by shape: 30 characters starting with "app_".
  EXPECT_EQ(config.clientId.size(), 30u);
  EXPECT_EQ(config.clientId.rfind("app_", 0), 0u);
  EXPECT_EQ(config.scope, "profile:read catalog:read library:read library:write downloads");
  EXPECT_EQ(kelvara::Client(config).userAgent().rfind("KelvaraPadloom/0.2.0 kelvara-client/", 0), 0u);
  // With no adjustment installed, the token store is the Secret Service one; the fixture below
  // swaps it for a memory store.
  EXPECT_NE(std::dynamic_pointer_cast<kelvara::SecretServiceTokenStore>(config.tokenStore), nullptr);
}

// The fake service as the module's API; tokens in a memory store that outlives every client, as the
// keyring does.
class AccountTest : public testing::Test {
 protected:
  // The variable must point at the fake before any CloudSession builds the shared client, since
  // the client takes its base from the config at that moment.
  void SetUp() override {
    ASSERT_TRUE(service.running());
    setenv("KELVARA_API", (service.base() + "/v1").c_str(), 1);
    // A one-second poll interval, which QuickSleep turns into a few milliseconds.
    service.oauth().SetDeviceAnswer({{"interval", 1}});
    // The adjustment runs once for each client built, so clients_made counts shared-client
    // creations, and each one gets the fixture's store and the quick sleep.
    SetClientConfigAdjustment([this](kelvara::ClientConfig& config) {
      ++clients_made;
      config.tokenStore = store;
      config.sleep = QuickSleep;
    });
  }
  void TearDown() override {
    // Clearing the hook and the variable gives later suites the default config again.
    SetClientConfigAdjustment({});
    unsetenv("KELVARA_API");
  }

  // A stored sign-in whose access token the service accepts.
  void StoreSignIn(const std::string& access = "at_stored") {
    // The service must know the token first, or the account check at session creation would be
    // refused.
    service.AcceptToken(access);
    store->Save(service.base(), {access, "", 0, "", kOAuthClientId});
  }
  // Settled means the creation check has finished either way; SigningIn does not count.
  static bool Settled(CloudSession& session) {
    const AccountState state = ViewOf(session).account_state;
    return state == AccountState::SignedIn || state == AccountState::SignedOut;
  }
  static bool Shows(CloudSession& session, AccountState state) { return ViewOf(session).account_state == state; }

  FakeService service;
  // Held by the fixture, the store keeps tokens across every client and session made in one test.
  std::shared_ptr<kelvara::TokenStore> store = kelvara::MakeMemoryTokenStore();
  std::atomic<int> clients_made{0};
};

// Two sessions alive together make one client; once both are gone a third session makes a second
// one, so the shared client lives only while a session holds it.
TEST_F(AccountTest, SessionsAliveTogetherShareOneClient) {
  {
    CloudSession first({});
    CloudSession second({});
    EXPECT_EQ(clients_made.load(), 1);
  }
  CloudSession third({});
  EXPECT_EQ(clients_made.load(), 2);
}

TEST_F(AccountTest, TheCheckAtCreationSetsTheAccountLine) {
  const struct {
    const char* name;
    bool stored;
    std::vector<Reply> me;  // scripted answers of GET /v1/me; none: the service's own
    AccountState state;
    std::string account_name;
    std::string error;  // a prefix
  } cases[] = {
      {"no sign-in", false, {}, AccountState::SignedOut, "", ""},
      {"accepted", true, {}, AccountState::SignedIn, "Test User", ""},
      {"no name", true, {Reply::Json(200, {{"name", ""}, {"handle", "tester"}})}, AccountState::SignedIn, "tester", ""},
      {"token refused", true, {kelvara::fake::Problem(401, "unauthorized", "no")}, AccountState::SignedOut, "",
       "Kelvara no longer accepts this sign-in: sign in again."},
      {"service fails", true, {kelvara::fake::Problem(500, "internal", "The account service is down.")},
       AccountState::SignedIn, "", "The account service is down."},
      {"unreachable", true, {Reply::ProcessThenDrop(), Reply::ProcessThenDrop(), Reply::ProcessThenDrop()},
       AccountState::SignedIn, "", "Cannot reach Kelvara ("},
  };
  // Each case starts from an empty store, so a sign-in saved by an earlier case cannot leak into
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->Clear(service.base());
    if (c.stored) StoreSignIn();
    // Queued replies answer GET /v1/me in order before the service's own answer; the unreachable
    // case queues three dropped connections.
    for (const Reply& reply : c.me) service.Enqueue("GET", "/v1/me", reply);
    CloudSession session({});
    ASSERT_TRUE(WaitFor([&] { return Settled(session); }));
    const CloudSession::View view = ViewOf(session);
    EXPECT_EQ(view.account_state, c.state);
    EXPECT_EQ(view.account_name, c.account_name);
    // The expected error is a prefix, so only that many characters are compared; the next check
    // makes an empty expectation demand an empty error, since the empty prefix matches anything.
    EXPECT_EQ(view.account_error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(view.account_error.empty(), c.error.empty()) << view.account_error;
    // As the table shows, only a refused token (401) signs out; a failing or unreachable service
    // keeps SignedIn and shows the error.
    EXPECT_EQ(session.IsSignedIn(), c.state == AccountState::SignedIn);
  }
}

// A sign-in that worked and that the service then refuses ends signed out with a line saying so.
TEST_F(AccountTest, ASignInRefusedLaterSaysSoInTheAccountLine) {
  StoreSignIn();
  CloudSession session({});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
  // A 401 on any later call, here the kit list, ends the sign-in, not only a 401 from the account
  // check.
  service.Enqueue("GET", "/v1/kits", kelvara::fake::Problem(401, "unauthorized", "token revoked"));
  session.LoadKits();
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
  const CloudSession::View view = ViewOf(session);
  EXPECT_EQ(view.account_error, "Kelvara no longer accepts this sign-in: sign in again.");
  EXPECT_TRUE(view.account_name.empty());
}

TEST_F(AccountTest, DeviceSignInShowsTheCodeThenTheAccount) {
  CloudSession session({});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
  // A save while signed out asks to sign in; signed in, its status says only where the kit went.
  CloudSession::SaveRequest request;
  request.title = "Saved signed out";
  request.document = {{"kit", json::object()}};
  // The save needs no account: signed out, it is kept on this computer and its status asks the
  // user to sign in.
  session.SaveKit(request);
  ASSERT_TRUE(WaitFor([&] {
    return ViewOf(session).kit_status == "Saved on this computer (sign in to save on Kelvara).";
  }));
  // The serial is kept to show that signing in edits the save's status in place instead of posting
  // a new message.
  const uint64_t saved_serial = ViewOf(session).kit_status_serial;
  session.SignIn();
  // The session shows the code while still in SigningIn; approval is scripted only afterwards, so
  // every poll before it stays pending.
  ASSERT_TRUE(WaitFor([&] { return !ViewOf(session).user_code.empty(); }));
  CloudSession::View view = ViewOf(session);
  EXPECT_EQ(view.account_state, AccountState::SigningIn);
  EXPECT_EQ(view.user_code, "KLVR-001");
  EXPECT_EQ(view.verification_url, service.base() + "/device?user_code=KLVR-001");

  service.oauth().ScriptPolls({PollAnswer::Approve});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
  view = ViewOf(session);
  EXPECT_EQ(view.account_name, "Test User");
  EXPECT_TRUE(view.user_code.empty());
  EXPECT_TRUE(view.verification_url.empty());
  EXPECT_TRUE(view.account_error.empty());
  // The approved sign-in is written to the store under the service's base.
  EXPECT_TRUE(store->Load(service.base()).has_value());
  EXPECT_EQ(view.kit_status, "Saved on this computer.");
  EXPECT_EQ(view.kit_status_serial, saved_serial) << "the same message, not a new one";
}

// Signing in takes the note to sign in out of every signed-out file save's status, and nothing else of
// it, whatever the path the status names holds.
TEST_F(AccountTest, ASignInDropsTheNoteFromEverySignedOutSaveStatus) {
  // The stick folder sits beside the Kits folder, and its file name of 240 letters plus ".json" is
  // 245 bytes, which the expected status reports as too long to write.
  const fs::path kits = KitsFolder();
  const fs::path stick = kits.parent_path() / "stick";
  const fs::path unwritable = stick / (std::string(240, 'k') + ".json");
  // A title that holds the note's own words checks that only the trailing note is removed, not
  // text that merely looks like it.
  const std::string odd = "Odd (sign in to save on Kelvara)";
  const struct {
    const char* what;
    std::string title;
    bool as_new;
    std::string kit_file;
    std::string signed_out, signed_in;
  } cases[] = {
      {"a save", "Plain", false, "", "Saved on this computer (sign in to save on Kelvara).", "Saved on this computer."},
      {"a save as new, its file named like the note", odd, true, "",
       "Saved on this computer as " + (kits / (odd + ".json")).string() + " (sign in to save on Kelvara).",
       "Saved on this computer as " + (kits / (odd + ".json")).string() + "."},
      {"a save away from a kit file that cannot be written", "Moved", false, unwritable.string(),
       "Saved on this computer as " + (kits / "Moved.json").string() + " (sign in to save on Kelvara). " +
           unwritable.string() + " could not be written: file name too long.",
       "Saved on this computer as " + (kits / "Moved.json").string() + ". " + unwritable.string() +
           " could not be written: file name too long."},
  };
  fs::create_directories(stick);
  std::ofstream(unwritable) << R"({"kit": {}})";
  CloudSession session({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case signs out first, because the previous case ended signed in.
    session.SignOut();
    ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
    CloudSession::SaveRequest request;
    request.title = c.title;
    request.as_new = c.as_new;
    request.kit_file = c.kit_file;
    request.document = {{"kit", json::object()}};
    // The wait below needs a serial greater than this one and no kit work running, so a status
    // left from the previous case is not taken for this save's.
    const uint64_t before = ViewOf(session).kit_status_serial;
    session.SaveKit(request);
    ASSERT_TRUE(WaitFor([&] {
      const CloudSession::View view = ViewOf(session);
      return view.kit_status_serial > before && !view.kit_busy;
    }));
    EXPECT_EQ(ViewOf(session).kit_status, c.signed_out);
    const uint64_t saved_serial = ViewOf(session).kit_status_serial;

    // Here approval is scripted before SignIn, so the first poll already signs in.
    service.oauth().ScriptPolls({PollAnswer::Approve});
    session.SignIn();
    ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
    EXPECT_EQ(ViewOf(session).kit_status, c.signed_in);
    EXPECT_EQ(ViewOf(session).kit_status_serial, saved_serial) << "the same message, not a new one";
  }
  // The Kits folder and the stick folder are removed so later tests start without these files.
  fs::remove_all(kits);
  fs::remove_all(stick);
}

TEST_F(AccountTest, SignInThatEndsWithoutAnAccount) {
  const struct {
    const char* name;
    PollAnswer answer;  // after the code is shown; Pending: the user cancels
    std::string error;
  } cases[] = {
      {"refused", PollAnswer::Denied, "Sign-in was refused"},
      {"expired", PollAnswer::Expired, "The code expired. Try again."},
      {"cancelled", PollAnswer::Pending, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSession session({});
    // An empty script leaves the code pending until the case scripts its answer or cancels.
    service.oauth().ScriptPolls({});
    session.SignIn();
    ASSERT_TRUE(WaitFor([&] { return !ViewOf(session).user_code.empty(); }));
    // Pending in the table stands for the user cancelling while the code is shown.
    if (c.answer == PollAnswer::Pending) {
      session.CancelSignIn();
    } else {
      service.oauth().ScriptPolls({c.answer});
    }
    ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
    const CloudSession::View view = ViewOf(session);
    // Refusal and expiry each give their own line; a cancel leaves the line empty.
    EXPECT_EQ(view.account_error, c.error);
    EXPECT_TRUE(view.user_code.empty());
    EXPECT_TRUE(view.verification_url.empty());
  }
}

TEST_F(AccountTest, SignInThatCannotStart) {
  // The service's error_description becomes the account line as it stands, without a full stop
  // added.
  service.Enqueue("POST", "/oauth/device_authorization",
                  Reply::Json(400, {{"error", "invalid_client"}, {"error_description", "The client is not known."}}));
  CloudSession session({});
  session.SignIn();
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut) && !ViewOf(session).account_error.empty(); }));
  EXPECT_EQ(ViewOf(session).account_error, "The client is not known.");
}

TEST_F(AccountTest, CancelledBeforeTheCodeArrives) {
  // The fake handles the request first and then answers after 300 ms, so the cancel below lands
  // before the code arrives.
  Reply slow = Reply::Json(200, {});
  slow.processFirst = true;
  slow.delayMs = 300;
  service.Enqueue("POST", "/oauth/device_authorization", slow);
  CloudSession session({});
  session.SignIn();
  session.CancelSignIn();
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
  EXPECT_EQ(ViewOf(session).account_error, "");
  // No token poll is ever made: a sign-in cancelled before its code never starts polling.
  EXPECT_TRUE(service.RequestsTo("/oauth/token").empty());
}

// A second sign-in while the first still waits: the first wait ends, the second shows its own code and
// is not cancelled by the first one's flag.
TEST_F(AccountTest, ANewSignInReplacesAWaitingOne) {
  CloudSession session({});
  session.SignIn();
  ASSERT_TRUE(WaitFor([&] { return ViewOf(session).user_code == "KLVR-001"; }));
  // The second SignIn gets the next code from the fake, "KLVR-002", which tells the two attempts
  // apart.
  session.SignIn();
  ASSERT_TRUE(WaitFor([&] { return ViewOf(session).user_code == "KLVR-002"; }));
  // Several polls of the second code go by without the state leaving SigningIn.
  const auto polls = [&] { return service.RequestsTo("/oauth/token").size(); };
  const size_t before = polls();
  // Three further polls of the second code show its loop keeps running and is not stopped by the
  // first attempt's cancel flag.
  ASSERT_TRUE(WaitFor([&] { return polls() >= before + 3; }));
  EXPECT_EQ(ViewOf(session).account_state, AccountState::SigningIn);
  EXPECT_EQ(ViewOf(session).user_code, "KLVR-002");

  service.oauth().ScriptPolls({PollAnswer::Approve});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
}

TEST_F(AccountTest, SignOutEndsTheSessionAndEmptiesTheAccountData) {
  service.AcceptToken("at_stored");
  // This stored sign-in has a refresh token, which sign-out sends to the revoke endpoint.
  store->Save(service.base(), {"at_stored", "rt_stored", 0, "", kOAuthClientId});
  CloudSession session({});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
  {
    // An own kit is pushed under the session's mutex so the test can check that sign-out empties
    // the list.
    std::lock_guard lock(session.mutex);
    session.view.my_kits.push_back({"kit_1", "", "Mine", "private · 3 pads"});
  }
  session.SignOut();
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedOut); }));
  const CloudSession::View view = ViewOf(session);
  EXPECT_TRUE(view.account_name.empty());
  EXPECT_TRUE(view.my_kits.empty());
  EXPECT_FALSE(store->Load(service.base()).has_value());
  const auto revoked = service.RequestsTo("/oauth/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // Exactly one revoke request, carrying the refresh token rather than the access token.
  EXPECT_NE(revoked[0].body.find("token=rt_stored"), std::string::npos);
}

// Only sounds that failed for want of a sign-in are asked for again once the user has signed in.
TEST_F(AccountTest, SoundsWaitingForASignInAreAskedForAgain) {
  std::atomic<int> notified{0};
  // The callback counts how often the session notifies its owner.
  CloudSession session([&] { ++notified; });
  // A local file under the test root that this test never creates, so asking for it fails.
  const std::string local = "file:" + (fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "later.wav").string();
  session.RequestSound("snd_later", {}, false);
  session.RequestLocalFile(local);
  const auto failed = [&](const std::string& id) {
    const auto view = ViewOf(session);
    const auto found = view.sounds.find(id);
    return found != view.sounds.end() && found->second.state == CloudSession::SoundState::Failed;
  };
  ASSERT_TRUE(WaitFor([&] { return failed("snd_later") && failed(local); }));
  // Only the catalogue sound is marked to retry after sign-in; the local file's failure had
  // another cause.
  EXPECT_TRUE(ViewOf(session).sounds.at("snd_later").retry_after_sign_in);

  session.SignIn();
  ASSERT_TRUE(WaitFor([&] { return !ViewOf(session).user_code.empty(); }));
  service.oauth().ScriptPolls({PollAnswer::Approve});
  ASSERT_TRUE(WaitFor([&] { return Shows(session, AccountState::SignedIn); }));
  // A completed sign-in notifies exactly once, which is the owner's cue to ask again for missing
  // sounds.
  EXPECT_TRUE(WaitFor([&] { return notified.load() == 1; }));

  // What the core's pump does next: it asks again for every sound it lacks.
  session.RequestSound("snd_later", {}, false);
  session.RequestLocalFile(local);
  // The worker may already have answered the new request: what shows it was made is that the
  // sound no longer waits for a sign-in.
  EXPECT_TRUE(WaitFor([&] { return !ViewOf(session).sounds.at("snd_later").retry_after_sign_in; }));
  // The local file is asked for again too, but stays Failed, since signing in does not change why
  // it failed.
  EXPECT_EQ(ViewOf(session).sounds.at(local).state, CloudSession::SoundState::Failed);
}

}  // namespace
}  // namespace padloom
