// Any text as an OAuth answer or a stored session: reading never misbehaves (UBSan watches the lifetime
// arithmetic with any clock), a session read back from its stored form is the same session, and an
// OAuth error never carries a token.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/client.h"
#include "client/json_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t nowMs = 1800000000000;
  if (size >= sizeof nowMs) {
    std::memcpy(&nowMs, data, sizeof nowMs);
    nowMs = std::clamp<int64_t>(nowMs, -(int64_t{1} << 50), int64_t{1} << 50);
  }
  const std::optional<nlohmann::json> body =
      kelvara::ParseJsonQuietly(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  for (const std::optional<kelvara::Tokens>& tokens :
       {kelvara::ParseTokenResponse(*body, nowMs, "cid"), kelvara::TokensFromJson(*body)}) {
    if (tokens && kelvara::TokensFromJson(kelvara::TokensToJson(*tokens)) != tokens) std::abort();
  }
  const kelvara::Error error = kelvara::OAuthErrorFromResponse(400, *body);
  for (const char* secret : {"access_token", "refresh_token", "device_code"}) {
    if (kelvara::FindMember(error.details, secret) != nullptr) std::abort();
  }
  return 0;
}
