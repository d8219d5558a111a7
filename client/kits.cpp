// Kits kept in the user's account on the service.
#include <algorithm>
#include <limits>

#include "client/client.h"
#include "client/json_access.h"

namespace kelvara {
namespace {

// The largest page ListKits asks for: a requested limit of 0 becomes 1, and one of 500 becomes
// 100.
constexpr int32_t kMaxKitPage = 100;

}  // namespace

// When onlySet is false (create), every field is sent, an empty title as "" and unset data as
// null. When it is true (update), an empty title or visibility and null data are left out. A
// description is sent in both cases only when it is set, so a set empty one is sent as "".
nlohmann::json KitSaveBody(const KitSave& save, bool onlySet) {
  nlohmann::json body = nlohmann::json::object();
  if (!onlySet || !save.title.empty()) body["title"] = save.title;
  if (!onlySet || !save.visibility.empty()) body["visibility"] = save.visibility;
  if (!onlySet || !save.data.is_null()) body["data"] = save.data;
  if (save.description) body["description"] = *save.description;
  return body;
}

Result<std::vector<KitSummary>> Client::ListKits(const KitListQuery& query, int32_t* nextOffset) {
  // Any scope other than "mine" lists public kits, and for those the request may go without
  // credentials.
  const bool mine = query.scope == "mine";
  const int32_t limit = std::clamp(query.limit, 1, kMaxKitPage);
  const FormPairs pairs = {{"scope", mine ? "mine" : "public"},
                           {"limit", std::to_string(limit)},
                           {"offset", query.offset >= 1 ? std::to_string(query.offset) : std::string()}};
  Result<nlohmann::json> answer =
      Request("GET", "/v1/kits", pairs, nullptr, mine ? AuthMode::Required : AuthMode::Optional, "");
  if (!answer.ok()) return std::move(answer).error();

  std::vector<KitSummary> kits;
  const nlohmann::json* data = FindMember(answer.value(), "data");
  if (data != nullptr && data->is_array()) {
    // A page holds no more kits than were asked for.
    const size_t count = std::min(data->size(), static_cast<size_t>(limit));
    kits.reserve(count);
    for (size_t i = 0; i < count; ++i) kits.push_back(KitSummaryFromJson((*data)[i]));
  }
  if (nextOffset != nullptr) {
    // Clamped, not cut to 32 bits: a wrapped offset could page back to the start for ever.
    const int64_t next = GetInt64(answer.value(), "next_offset", -1);
    *nextOffset = static_cast<int32_t>(std::clamp<int64_t>(next, -1, std::numeric_limits<int32_t>::max()));
  }
  return kits;
}

Result<CloudKit> Client::GetKit(const std::string& id) {
  // The id is checked before it becomes part of the request path; an invalid one makes no request.
  if (!IsValidId(id)) return InvalidIdError("a kit", id);
  Result<nlohmann::json> answer = Request("GET", "/v1/kits/" + id, {}, nullptr, AuthMode::Optional, "");
  if (!answer.ok()) return std::move(answer).error();
  return CloudKitFromJson(answer.value());
}

Result<std::string> Client::CreateKit(const KitSave& save) {
  Result<nlohmann::json> answer =
      Request("POST", "/v1/kits", {}, KitSaveBody(save, false), AuthMode::Required, NewUuidV4());
  if (!answer.ok()) return std::move(answer).error();
  std::string id = GetString(answer.value(), "id", "");
  // A successful request whose answer lacks an id still fails, as a Parse error.
  if (id.empty()) return Error(ErrorKind::Parse, "the server did not return the kit's id", "bad_response");
  return id;
}

Result<void> Client::UpdateKit(const std::string& id, const KitSave& save) {
  if (!IsValidId(id)) return InvalidIdError("a kit", id);
  Result<nlohmann::json> answer =
      Request("PATCH", "/v1/kits/" + id, {}, KitSaveBody(save, true), AuthMode::Required, "");
  if (!answer.ok()) return std::move(answer).error();
  return {};
}

Result<void> Client::DeleteKit(const std::string& id) {
  if (!IsValidId(id)) return InvalidIdError("a kit", id);
  // The answer's body is not read: success only means that Request succeeded.
  Result<nlohmann::json> answer = Request("DELETE", "/v1/kits/" + id, {}, nullptr, AuthMode::Required, "");
  if (!answer.ok()) return std::move(answer).error();
  return {};
}

}  // namespace kelvara
