#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/tests/fake_service.h"

namespace kelvara::fake {

// How the service answers the next poll of a device code.
enum class PollAnswer { Pending, SlowDown, Expired, Denied, Approve };

// The OAuth side of the fake service: device authorization, the token endpoint (device-code and
// refresh grants) and revocation, scripted per test. FakeService records every request.
class FakeOAuth {
 public:
  // `accept` makes the API accept an access token the service has issued.
  explicit FakeOAuth(std::function<void(const std::string&)> accept);

  Reply Handle(const RecordedRequest& request);

  // Members laid over the device authorization answer; a null member is left out of it.
  void SetDeviceAnswer(const nlohmann::json& members);
  // Answers of the coming device-code polls, in order; with none left, the default answer (pending).
  void ScriptPolls(std::vector<PollAnswer> answers);
  void SetDefaultPollAnswer(PollAnswer answer);
  // "expires_in" of the tokens issued from now on (null: left out).
  void SetTokenLifetime(nlohmann::json expiresIn);
  // Whether a refresh issues a new refresh token and retires the one it was given.
  void SetRotation(bool rotate);
  // A refresh token the service knows; each refresh with it gives `access` (empty: a new one each time).
  void AcceptRefreshToken(const std::string& refresh, const std::string& access = {});
  // The service forgets a refresh token, as when the user signs out elsewhere.
  void RetireRefreshToken(const std::string& refresh);
  bool KnowsRefreshToken(const std::string& refresh) const;

 private:
  Reply DeviceAuthorization(const RecordedRequest& request);
  Reply DeviceToken(const std::string& deviceCode);
  Reply RefreshToken(const std::string& refresh);
  Reply Revoke(const std::string& token);
  // Mints a session: its access token is accepted by the API at once.
  nlohmann::json IssueTokens(bool withRefreshToken, const std::string& access);

  std::function<void(const std::string&)> accept_;
  mutable std::mutex mutex_;
  nlohmann::json deviceMembers_ = nlohmann::json::object();
  std::deque<PollAnswer> polls_;
  PollAnswer defaultPoll_ = PollAnswer::Pending;
  std::vector<std::string> deviceCodes_;
  nlohmann::json lifetime_ = 3600;
  bool rotate_ = false;
  std::map<std::string, std::string> refreshTokens_;
  int issued_ = 0;
};

}  // namespace kelvara::fake
