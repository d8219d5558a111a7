/*
 * Answers the fake service's OAuth endpoints from state that tests script: device authorization,
 * the token endpoint with its device-code and refresh grants, and revocation. Handle reads the
 * form body once, then dispatches on path and grant type to one private handler. Every setter and
 * handler takes mutex_, so a test can rescript while server threads answer. The shared state is
 * the pending device codes, the poll script and the refresh-token map. A handler that mints tokens
 * hands the access token to accept_ after leaving the lock and before returning its reply.
 */
#include "client/tests/fake_oauth.h"

#include <httplib.h>

#include <algorithm>

namespace kelvara::fake {
namespace {

using nlohmann::json;

// Every OAuth error goes out with status 400, an unknown path included; error_description is added
// only when a description is given.
Reply OAuthError(const char* error, const char* description = nullptr) {
  json body = {{"error", error}};
  if (description != nullptr) body["error_description"] = description;
  return Reply::Json(400, body);
}

}  // namespace

FakeOAuth::FakeOAuth(std::function<void(const std::string&)> accept) : accept_(std::move(accept)) {}

Reply FakeOAuth::Handle(const RecordedRequest& request) {
  httplib::Params form;
  // The body is read as a form before the path is checked. A field that is absent reads as an
  // empty string.
  httplib::detail::parse_query_text(request.body, form);
  const auto field = [&form](const char* name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
  };
  if (request.path == "/oauth/device_authorization") return DeviceAuthorization(request);
  if (request.path == "/oauth/revoke") return Revoke(field("token"));
  if (request.path != "/oauth/token") return OAuthError("not_found");
  const std::string grant = field("grant_type");
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") return DeviceToken(field("device_code"));
  if (grant == "refresh_token") return RefreshToken(field("refresh_token"));
  return OAuthError("unsupported_grant_type");
}

void FakeOAuth::SetDeviceAnswer(const json& members) {
  const std::lock_guard lock(mutex_);
  deviceMembers_ = members;
}

void FakeOAuth::ScriptPolls(std::vector<PollAnswer> answers) {
  const std::lock_guard lock(mutex_);
  polls_.assign(answers.begin(), answers.end());
}

void FakeOAuth::SetDefaultPollAnswer(PollAnswer answer) {
  const std::lock_guard lock(mutex_);
  defaultPoll_ = answer;
}

void FakeOAuth::SetTokenLifetime(json expiresIn) {
  const std::lock_guard lock(mutex_);
  lifetime_ = std::move(expiresIn);
}

void FakeOAuth::SetRotation(bool rotate) {
  const std::lock_guard lock(mutex_);
  rotate_ = rotate;
}

void FakeOAuth::AcceptRefreshToken(const std::string& refresh, const std::string& access) {
  const std::lock_guard lock(mutex_);
  refreshTokens_[refresh] = access;
}

void FakeOAuth::RetireRefreshToken(const std::string& refresh) {
  const std::lock_guard lock(mutex_);
  refreshTokens_.erase(refresh);
}

bool FakeOAuth::KnowsRefreshToken(const std::string& refresh) const {
  const std::lock_guard lock(mutex_);
  return refreshTokens_.count(refresh) > 0;
}

Reply FakeOAuth::DeviceAuthorization(const RecordedRequest& request) {
  const std::lock_guard lock(mutex_);
  // The number is one more than the count of codes still waiting for approval. With none waiting,
  // the answer carries device code dc_1 and user code KLVR-001.
  const std::string code = std::to_string(deviceCodes_.size() + 1);
  deviceCodes_.push_back("dc_" + code);
  const std::string page = "http://127.0.0.1:" + std::to_string(request.port) + "/device";
  json answer = {{"device_code", "dc_" + code},
                 {"user_code", "KLVR-00" + code},
                 {"verification_uri", page},
                 {"verification_uri_complete", page + "?user_code=KLVR-00" + code},
                 {"interval", 5},
                 {"expires_in", 600}};
  // Test members are laid over the defaults: a member with a value replaces or adds, and a null
  // member removes, so an answer can lack interval or expires_in.
  for (const auto& [name, value] : deviceMembers_.items()) {
    if (value.is_null()) {
      answer.erase(name);
    } else {
      answer[name] = value;
    }
  }
  return Reply::Json(200, answer);
}

Reply FakeOAuth::DeviceToken(const std::string& deviceCode) {
  json issued;
  {
    const std::lock_guard lock(mutex_);
    // Only codes handed out and not yet approved are known. Approval removes its code, so a later
    // poll with it gets invalid_grant.
    if (std::find(deviceCodes_.begin(), deviceCodes_.end(), deviceCode) == deviceCodes_.end()) {
      return OAuthError("invalid_grant", "unknown device code");
    }
    // Each poll of any known code consumes one scripted answer, whichever code it names. Once the
    // script is empty, every poll gets defaultPoll_.
    const PollAnswer answer = polls_.empty() ? defaultPoll_ : polls_.front();
    if (!polls_.empty()) polls_.pop_front();
    switch (answer) {
      case PollAnswer::Pending:
        return OAuthError("authorization_pending");
      case PollAnswer::SlowDown:
        return OAuthError("slow_down");
      case PollAnswer::Expired:
        return OAuthError("expired_token");
      case PollAnswer::Denied:
        return OAuthError("access_denied", "the user refused");
      case PollAnswer::Approve:
        std::erase(deviceCodes_, deviceCode);
        issued = IssueTokens(true, {});
        break;
    }
  }
  accept_(issued["access_token"].get<std::string>());
  return Reply::Json(200, issued);
}

Reply FakeOAuth::RefreshToken(const std::string& refresh) {
  json issued;
  {
    const std::lock_guard lock(mutex_);
    const auto known = refreshTokens_.find(refresh);
    if (known == refreshTokens_.end()) return OAuthError("invalid_grant", "the refresh token is not valid");
    const std::string access = known->second;
    if (rotate_) refreshTokens_.erase(known);
    // With rotation, the given token is retired and a new one is minted. The access token is the
    // one registered with the refresh token, or a new at_N when that is empty.
    issued = IssueTokens(rotate_, access);
    if (!rotate_) issued.erase("refresh_token");
  }
  accept_(issued["access_token"].get<std::string>());
  return Reply::Json(200, issued);
}

// Only refresh tokens are forgotten; access tokens the API has already accepted stay accepted.
Reply FakeOAuth::Revoke(const std::string& token) {
  const std::lock_guard lock(mutex_);
  // RFC 7009: an unknown token is no error.
  refreshTokens_.erase(token);
  return Reply::Json(200, json::object());
}

json FakeOAuth::IssueTokens(bool withRefreshToken, const std::string& access) {
  // The serial counts every issue across both grants and names both tokens: the third issue gives
  // at_3 and rt_3. Callers hold mutex_.
  const std::string serial = std::to_string(++issued_);
  json tokens = {{"access_token", access.empty() ? "at_" + serial : access},
                 {"token_type", "Bearer"},
                 {"scope", "profile:read catalog:read"}};
  // A null lifetime leaves expires_in out; any other JSON value goes out as set, whatever its
  // type.
  if (!lifetime_.is_null()) tokens["expires_in"] = lifetime_;
  if (withRefreshToken) {
    const std::string refresh = "rt_" + serial;
    // A minted refresh token maps to an empty access token, so each refresh with it yields a new
    // access token.
    refreshTokens_[refresh] = "";
    tokens["refresh_token"] = refresh;
  }
  return tokens;
}

}  // namespace kelvara::fake
