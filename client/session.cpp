#include "client/client.h"
#include "client/json_access.h"

#include <limits>

namespace kelvara {
namespace {

constexpr int64_t kRefreshMarginMs = 60000;
constexpr int32_t kFormTimeoutSeconds = 30;

Error NotSignedIn(std::string message) {
  return Error(ErrorKind::NotSignedIn, std::move(message), "not_signed_in");
}

}  // namespace

std::optional<Tokens> ParseTokenResponse(const nlohmann::json& body, int64_t nowMs, const std::string& clientId) {
  Tokens tokens;
  tokens.accessToken = GetString(body, "access_token", "");
  if (tokens.accessToken.empty()) return std::nullopt;
  tokens.refreshToken = GetString(body, "refresh_token", "");
  const int64_t expiresIn = GetInt64(body, "expires_in", 0);
  // Saturated: an absurd lifetime must not wrap into the past.
  constexpr int64_t kMaxSeconds = (std::numeric_limits<int64_t>::max() / 2) / 1000;
  if (expiresIn > 0) tokens.expiresAt = nowMs + std::min(expiresIn, kMaxSeconds) * 1000;
  tokens.scope = GetString(body, "scope", "");
  tokens.clientId = clientId;
  return tokens;
}

Error OAuthErrorFromResponse(int32_t status, const nlohmann::json& body) {
  const nlohmann::json* error = FindMember(body, "error");
  const nlohmann::json* description = FindMember(body, "error_description");
  std::string code = error != nullptr && error->is_string() ? error->get<std::string>() : "http_" + std::to_string(status);
  std::string message = description != nullptr && description->is_string() ? description->get<std::string>() : code;
  Error result(ErrorKind::OAuth, std::move(message), std::move(code));
  result.httpStatus = status;
  result.details = body;
  return result;
}

Result<FormResponse> Client::PostForm(const std::string& path, const FormPairs& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = webBase_ + path;
  request.headers = DefaultHeaders();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = FormEncode(pairs);
  request.timeoutSeconds = kFormTimeoutSeconds;
  request.maxBodyBytes = kMaxAnswerBodyBytes;
  Result<HttpResponse> sent = config_.transport->Send(request, nullptr);
  if (!sent.ok()) return std::move(sent).error();
  FormResponse response;
  response.status = sent.value().status;
  if (AnswerBodyTooLarge(sent.value())) return response;
  std::optional<nlohmann::json> parsed = ParseJsonQuietly(sent.value().body);
  if (parsed) response.body = std::move(*parsed);
  return response;
}

void Client::LoadSessionLocked() {
  if (sessionLoaded_) return;
  session_ = config_.tokenStore->Load(apiBase_);
  sessionLoaded_ = true;
}

bool Client::IsFreshLocked(const Tokens& tokens) const {
  // Written so that a hostile expiry read from the store cannot overflow.
  return tokens.expiresAt == 0 || NowMs() + kRefreshMarginMs <= tokens.expiresAt;
}

Result<std::string> Client::AccessTokenLocked(bool force) {
  LoadSessionLocked();
  if (!session_) return NotSignedIn("not signed in");
  Tokens current = *session_;
  if (!force && IsFreshLocked(current)) return current.accessToken;

  // Another module or process may have refreshed or signed in meanwhile.
  if (std::optional<Tokens> stored = config_.tokenStore->Load(apiBase_);
      stored && stored->accessToken != current.accessToken) {
    session_ = *stored;
    if (IsFreshLocked(*stored)) return stored->accessToken;
    current = std::move(*stored);
  }

  if (current.refreshToken.empty()) {
    session_.reset();
    config_.tokenStore->Clear(apiBase_);
    return NotSignedIn("the token was rejected; sign in again");
  }

  const std::string clientId = current.clientId.empty() ? config_.clientId : current.clientId;
  Result<FormResponse> answer = PostForm(
      "/oauth/token", {{"grant_type", "refresh_token"}, {"client_id", clientId}, {"refresh_token", current.refreshToken}});
  if (!answer.ok()) return std::move(answer).error();
  const FormResponse& response = answer.value();
  if (response.status == 200) {
    std::optional<Tokens> renewed = ParseTokenResponse(response.body, NowMs(), clientId);
    if (!renewed) return Error(ErrorKind::Parse, "the token response has no access_token", "bad_response");
    if (renewed->refreshToken.empty()) renewed->refreshToken = current.refreshToken;
    session_ = *renewed;
    config_.tokenStore->Save(apiBase_, *renewed);
    return renewed->accessToken;
  }
  const std::string error = GetString(response.body, "error", "");
  if (error == "invalid_grant" || error == "invalid_client" || error == "unauthorized_client") {
    session_.reset();
    config_.tokenStore->Clear(apiBase_);
    const nlohmann::json* description = FindMember(response.body, "error_description");
    Error ended = NotSignedIn(description != nullptr && description->is_string()
                                  ? description->get<std::string>()
                                  : "the session ended; sign in again");
    ended.httpStatus = response.status;
    ended.details = response.body;
    return ended;
  }
  return OAuthErrorFromResponse(response.status, response.body);
}

}  // namespace kelvara
