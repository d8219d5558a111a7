// The fake service's kits in the account, and the uploads of local sounds with their storage.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/json_access.h"
#include "client/sha256.h"
#include "client/tests/fake_catalogue.h"
#include "client/tests/fake_service.h"

namespace kelvara::fake {
namespace {

using nlohmann::json;

// The only user the fake signs in as; kits whose owner id equals this one are editable, deletable
// and listed as "mine".
constexpr const char* kUserId = "us_1";
// One GiB, only reported beside used_bytes in each upload answer; nothing here refuses an upload
// that would pass it.
constexpr int64_t kQuotaBytes = int64_t{1} << 30;
// Larger uploads are stored as their size and hash only.
constexpr int64_t kMaxKeptUploadBytes = int64_t{16} << 20;

// The serial becomes minutes and seconds of a fixed day: 75 gives "…T00:01:15.000Z". Serials 3600
// apart give the same stamp.
std::string Stamp(int serial) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-12-01T00:%02d:%02d.000Z", (serial / 60) % 60, serial % 60);
  return text;
}

// Parses only what follows '?', with httplib's own query parser; a target without one gives no
// parameters.
httplib::Params QueryOf(const RecordedRequest& request) {
  httplib::Params params;
  const size_t question = request.target.find('?');
  if (question != std::string::npos) httplib::detail::parse_query_text(request.target.substr(question + 1), params);
  return params;
}

// atoi reads a non-number as 0, which KitList then refuses for limit.
int QueryInt(const httplib::Params& params, const char* name, int fallback) {
  const auto found = params.find(name);
  if (found == params.end()) return fallback;
  return std::atoi(found->second.c_str());
}

// A kit with no owner object, or an owner without an id, belongs to nobody, so it is never
// editable.
bool OwnedByUser(const json& kit) { return GetString(ObjectOrEmpty(kit, "owner"), "id", "") == kUserId; }

// The service sound ids the kit's pads use, each once.
std::vector<std::string> PadSoundIds(const json& data) {
  // Ids keep the order of their first use across banks; pads with no asset_id are skipped.
  std::vector<std::string> ids;
  const json* banks = FindMember(data, "banks");
  if (banks == nullptr || !banks->is_array()) return ids;
  for (const json& bank : *banks) {
    const json* pads = FindMember(bank, "pads");
    if (pads == nullptr || !pads->is_array()) continue;
    for (const json& pad : *pads) {
      const std::string id = GetString(pad, "asset_id", "");
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// Drops only the last extension: "kick.01.wav" gives "kick.01". A name that begins with its only
// dot, like ".wav", stays whole.
std::string Stem(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// The pads of a kit document that hold a sound, as the service counts them on every save.
int PadCountOf(const json& data) {
  // Unlike PadSoundIds this counts pads, not distinct sounds: two pads with the same sound count
  // 2.
  int count = 0;
  const json* banks = FindMember(data, "banks");
  if (banks == nullptr || !banks->is_array()) return 0;
  for (const json& bank : *banks) {
    const json* pads = FindMember(bank, "pads");
    if (pads == nullptr || !pads->is_array()) continue;
    for (const json& pad : *pads) count += GetString(pad, "asset_id", "").empty() ? 0 : 1;
  }
  return count;
}

// Only these members are copied, so a list leaves out each kit's data, revision and sound records.
json KitListEntry(const json& kit) {
  json entry = json::object();
  for (const char* key : {"id", "title", "description", "visibility", "owner", "pad_count", "created_at",
                          "updated_at"}) {
    if (kit.contains(key)) entry[key] = kit[key];
  }
  return entry;
}

bool IsVisibility(const json& value) {
  return value.is_string() && (value == "private" || value == "unlisted" || value == "public");
}

// The checks a create and an update share: what is sent must have the service's types.
std::optional<Reply> InvalidKitFields(const json& body) {
  // Only members that are present are checked, so a body without them passes. A null data is
  // allowed. The first failing member, in this order, decides the reply.
  if (body.contains("title") && !body["title"].is_string()) return Problem(400, "invalid_title", "title must be text");
  if (body.contains("visibility") && !IsVisibility(body["visibility"])) {
    return Problem(400, "invalid_visibility", "visibility must be private, unlisted or public");
  }
  if (body.contains("data") && !body["data"].is_object() && !body["data"].is_null()) {
    return Problem(400, "invalid_data", "data must be an object");
  }
  if (body.contains("description") && !body["description"].is_string()) {
    return Problem(400, "invalid_description", "description must be text");
  }
  return std::nullopt;
}

// The service's form of a sound id: "ast_" and 26 capitals or digits, here made from the upload's id.
std::string UploadedAssetId(const std::string& uploadId) {
  // Keeps digits and lowercase letters, capitalised, and drops everything else. It then pads the
  // front with '0' to 26 or keeps the first 26: "up_3" gives "UP3" and "ast_" with 23 zeros before
  // it.
  std::string tail;
  for (const char c : uploadId) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) tail += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return "ast_" + std::string(26 - std::min<size_t>(tail.size(), 26), '0') + tail.substr(0, 26);
}

// The same conditions under which UploadAnswer reports "ready"; only such uploads are found as
// sounds.
bool Processed(const FakeUpload& upload) {
  return upload.completed && upload.polls > upload.script.pendingPolls && upload.script.failure.empty();
}

// After completion the status stays "processing" until polls passes pendingPolls. With
// pendingPolls 2, the completion answer and the first two polls say "processing" and the third
// says "ready". A failure text turns that last state into "failed".
json UploadAnswer(const FakeUpload& upload, int64_t usedBytes) {
  json answer = {{"id", upload.id}, {"used_bytes", usedBytes}, {"quota_bytes", kQuotaBytes}};
  if (!upload.completed) {
    answer["status"] = "pending";
  } else if (upload.polls <= upload.script.pendingPolls) {
    answer["status"] = "processing";
  } else if (!upload.script.failure.empty()) {
    answer["status"] = "failed";
    answer["error"] = upload.script.failure;
  } else {
    answer["status"] = "ready";
    answer["asset_id"] = UploadedAssetId(upload.id);
  }
  return answer;
}

}  // namespace

// editable needs both a signed-in request and the test user as owner.
json FakeService::KitAnswerLocked(const json& kit, bool signedIn) const {
  json answer = kit;
  answer["editable"] = signedIn && OwnedByUser(kit);
  // The records of the kit's sounds, as the service gives them: the catalogue's and the account's own
  // uploads; a sound it no longer has is listed as unavailable.
  json sounds = json::object();
  json unavailable = json::object();
  // Processed uploads are looked up before the catalogue, so an upload's id shadows a catalogue
  // sound of the same id.
  for (const std::string& id : PadSoundIds(ObjectOrEmpty(kit, "data"))) {
    if (const FakeUpload* upload = UploadOfSoundLocked(id)) {
      sounds[id] = {{"id", id},
                    {"title", Stem(GetString(upload->announcement, "filename", ""))},
                    {"status", "ready"},
                    {"publisher", "Test User"},
                    {"audio", base() + "/media/" + id + "/audio"},
                    {"size_bytes", upload->storedBytes}};
    } else if (std::optional<json> record = catalogue_->KitSoundRecord(id, base())) {
      sounds[id] = std::move(*record);
    } else {
      // The pad's sound still appears under sounds, as null, and its reason is given under
      // unavailable.
      sounds[id] = nullptr;
      unavailable[id] = {{"reason", "removed"}};
    }
  }
  // Members a stored kit already carries win, and the records built above are then dropped.
  if (!answer.contains("sounds")) answer["sounds"] = std::move(sounds);
  if (!answer.contains("unavailable")) answer["unavailable"] = std::move(unavailable);
  return answer;
}

// A linear scan that applies UploadedAssetId to each upload's id, since uploads are stored by
// upload id, not sound id.
const FakeUpload* FakeService::UploadOfSoundLocked(const std::string& assetId) const {
  for (const auto& [id, upload] : uploads_) {
    if (Processed(upload) && UploadedAssetId(id) == assetId) return &upload;
  }
  return nullptr;
}

// Answers only for sounds made from processed uploads and returns none for any other id, so other
// handlers can take the request. The upload is looked up before sign-in is checked, so an unknown
// id falls through even without a token.
std::optional<Reply> FakeService::UploadedSound(const RecordedRequest& request) {
  const std::string& path = request.path;
  if (request.method == "POST" && (path == "/v1/acquisitions" || path == "/v1/downloads")) {
    const std::optional<json> body = ParseJsonQuietly(request.body);
    const std::string id = body ? GetString(*body, "asset_id", "") : "";
    const bool signedIn = Authorised(request);
    const std::lock_guard lock(mutex_);
    const FakeUpload* upload = id.empty() ? nullptr : UploadOfSoundLocked(id);
    if (upload == nullptr) return std::nullopt;
    if (!signedIn) return Problem(401, "unauthorized", "a valid access token is required");
    const json target = {{"type", "asset"}, {"id", id}};
    // The account's own sound: always its owner's, with nothing to accept.
    if (path == "/v1/acquisitions") {
      return Reply::Json(200, {{"id", "acq_" + id}, {"target", target}, {"scope", "personal"}, {"status", "active"}});
    }
    // The file points at the public media address, not a signed /files one, with the size and hash
    // measured in Storage. An upload above kMaxKeptUploadBytes keeps no body, so the media address
    // then serves no bytes while these describe the whole upload.
    const json file = {{"path", GetString(upload->announcement, "filename", "")},
                       {"url", base() + "/media/" + id + "/audio"},
                       {"size_bytes", upload->storedBytes},
                       {"sha256", upload->storedSha256},
                       {"asset_id", id},
                       {"role", "audio"}};
    return Reply::Json(200, {{"target", target}, {"entitlement_id", "ent_asset_" + id}, {"files", json::array({file})}});
  }
  if (request.method != "GET") return std::nullopt;
  constexpr std::string_view kMedia = "/media/";
  constexpr std::string_view kAsset = "/v1/assets/";
  const bool media = path.starts_with(kMedia) && path.ends_with("/audio");
  const bool asset = path.starts_with(kAsset);
  if (!media && !asset) return std::nullopt;
  // 6 is the length of "/audio": "/media/ast_X/audio" gives "ast_X".
  const std::string id = media ? path.substr(kMedia.size(), path.size() - kMedia.size() - 6) : path.substr(kAsset.size());
  const bool signedIn = Authorised(request);
  const std::lock_guard lock(mutex_);
  const FakeUpload* upload = UploadOfSoundLocked(id);
  if (upload == nullptr) return std::nullopt;
  // Media is served without a sign-in check; only the record below needs one.
  if (media) {
    Reply audio;
    audio.body = upload->storedBody;
    audio.contentType = GetString(upload->announcement, "content_type", "application/octet-stream");
    return audio;
  }
  // An unlisted sound of the account: only its owner reads its record.
  if (!signedIn) return Problem(404, "not_found", "no such sound");
  return Reply::Json(200, {{"id", id},
                           {"kind", "sample"},
                           {"title", Stem(GetString(upload->announcement, "filename", ""))},
                           {"author", "Test User"},
                           {"web_audio", {{"url", base() + "/media/" + id + "/audio"},
                                          {"size_bytes", upload->storedBytes}}},
                           {"download_size_bytes", upload->storedBytes}});
}

// Shares kitSerial_ with kits created through the API, so ids never collide. A caller's id is
// overwritten, but its stamps and revision are kept. pad_count and owner are not filled in.
std::string FakeService::AddKit(json kit) {
  const std::lock_guard lock(mutex_);
  const int serial = ++kitSerial_;
  const std::string id = "kit_" + std::to_string(serial);
  kit["id"] = id;
  if (!kit.contains("created_at")) kit["created_at"] = Stamp(serial);
  if (!kit.contains("updated_at")) kit["updated_at"] = kit["created_at"];
  if (!kit.contains("revision")) kit["revision"] = 1;
  kits_[id] = std::move(kit);
  return id;
}

// Returns a copy, so a test cannot change the stored kit through it.
std::optional<json> FakeService::StoredKit(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  const auto kit = kits_.find(id);
  if (kit == kits_.end()) return std::nullopt;
  return kit->second;
}

// Each upload copies the script when it is announced, so a new script only affects later uploads.
void FakeService::ScriptUploadProcessing(UploadScript script) {
  const std::lock_guard lock(mutex_);
  uploadScript_ = std::move(script);
}

// An empty text turns the hash check in Storage off.
void FakeService::ExpectStorageSha256(std::string hex) {
  const std::lock_guard lock(mutex_);
  expectedStorageSha256_ = std::move(hex);
}

// In map order of upload ids, which is text order: "up_10" comes before "up_2".
std::vector<FakeUpload> FakeService::Uploads() const {
  const std::lock_guard lock(mutex_);
  std::vector<FakeUpload> all;
  for (const auto& [id, upload] : uploads_) all.push_back(upload);
  return all;
}

// rfind with position 0 is a prefix test, so every upload path, including /complete, goes to
// KitUploads.
Reply FakeService::Kits(const RecordedRequest& request) {
  if (request.path.rfind("/v1/kits/uploads", 0) == 0) return KitUploads(request);
  const bool signedIn = Authorised(request);
  constexpr std::string_view kPrefix = "/v1/kits/";
  const std::string id = request.path.size() > kPrefix.size() ? request.path.substr(kPrefix.size()) : "";
  if (request.path == "/v1/kits" && request.method == "GET") return KitList(request, signedIn);

  // A kit that is not private can be read by anyone; a private one only by its owner. Without a
  // token an unreadable kit gives 401. With one it gives 404, whether the kit is another user's
  // private kit or absent.
  if (request.method == "GET" && !id.empty()) {
    const std::lock_guard lock(mutex_);
    const auto kit = kits_.find(id);
    const bool readable = kit != kits_.end() && (GetString(kit->second, "visibility", "") != "private" ||
                                                 (signedIn && OwnedByUser(kit->second)));
    if (readable) return Reply::Json(200, KitAnswerLocked(kit->second, signedIn));
    if (!signedIn) return Problem(401, "unauthorized", "a valid access token is required");
    return Problem(404, "not_found", "no such kit");
  }

  // Every change needs a token. The body is parsed before the lock is taken.
  if (!signedIn) return Problem(401, "unauthorized", "a valid access token is required");
  const std::optional<json> body = ParseJsonQuietly(request.body);
  const std::lock_guard lock(mutex_);
  if (request.method == "POST" && request.path == "/v1/kits") {
    // A known key is answered before the body is checked, so a retry with a different body gets
    // the first answer. Keys are stored together with the path.
    const std::string key = request.Header("Idempotency-Key");
    if (!key.empty()) {
      const auto known = idempotent_.find(request.path + " " + key);
      if (known != idempotent_.end()) return Reply::Json(known->second.first, known->second.second);
    }
    if (!body || !body->is_object()) return Problem(400, "invalid_body", "the body is not a JSON object");
    if (std::optional<Reply> invalid = InvalidKitFields(*body)) return *invalid;
    // The serial advances only for a valid body, so refused creates use up no ids.
    const int serial = ++kitSerial_;
    const std::string created = "kit_" + std::to_string(serial);
    json kit = *body;
    kit["id"] = created;
    // Any owner in the body is replaced by the test user, and pad_count is always computed, never
    // taken from the body.
    kit["owner"] = {{"id", kUserId}, {"name", "Test User"}, {"handle", "tester"}};
    const json* data = FindMember(*body, "data");
    kit["pad_count"] = data != nullptr ? PadCountOf(*data) : 0;
    kit["created_at"] = Stamp(serial);
    kit["updated_at"] = Stamp(serial);
    kit["revision"] = 1;
    kits_[created] = std::move(kit);
    const json answer = {{"id", created}};
    // Only the success is remembered; a refused create is checked again on retry.
    if (!key.empty()) idempotent_[request.path + " " + key] = {201, answer};
    return Reply::Json(201, answer);
  }

  const auto kit = kits_.find(id);
  if (id.empty() || kit == kits_.end()) return Problem(404, "not_found", "no such kit");
  // A kit of another user is refused with 403 even when it is public.
  if (!OwnedByUser(kit->second)) return Problem(403, "forbidden", "the kit belongs to someone else");
  if (request.method == "DELETE") {
    kits_.erase(kit);
    Reply reply;
    reply.status = 204;
    return reply;
  }
  if (request.method == "PATCH") {
    if (!body || !body->is_object()) return Problem(400, "invalid_body", "the body is not a JSON object");
    if (std::optional<Reply> invalid = InvalidKitFields(*body)) return *invalid;
    json& stored = kit->second;
    // A writer that says which revision it edited loses against one that saved after it.
    const json* revision = FindMember(*body, "revision");
    // A body revision must equal the stored one: stored 3, sent 2 gives 409. A body without
    // revision skips the check.
    if (revision != nullptr && *revision != stored["revision"]) {
      return Problem(409, "revision_conflict", "the kit was changed since revision " + revision->dump());
    }
    // Only these four members are copied; anything else in the body is ignored.
    for (const char* key : {"title", "visibility", "data", "description"}) {
      if (body->contains(key)) stored[key] = (*body)[key];
    }
    if (body->contains("data")) stored["pad_count"] = PadCountOf((*body)["data"]);
    // The stamp takes a fresh serial, so the next created kit's id skips a number.
    stored["revision"] = GetInt64(stored, "revision", 1) + 1;
    stored["updated_at"] = Stamp(++kitSerial_);
    return Reply::Json(200, KitAnswerLocked(stored, true));
  }
  return Problem(405, "method_not_allowed", "not allowed on a kit");
}

// "mine" lists the user's kits of any visibility; otherwise only public kits are listed. limit
// defaults to 50 and must lie within 1 to 100.
Reply FakeService::KitList(const RecordedRequest& request, bool signedIn) {
  const httplib::Params params = QueryOf(request);
  const auto scope = params.find("scope");
  const bool mine = scope != params.end() && scope->second == "mine";
  if (mine && !signedIn) return Problem(401, "unauthorized", "a valid access token is required");
  const int limit = QueryInt(params, "limit", 50);
  const int offset = QueryInt(params, "offset", 0);
  if (limit < 1 || limit > 100 || offset < 0) return Problem(400, "invalid_page", "limit 1..100, offset 0 or more");

  const std::lock_guard lock(mutex_);
  std::vector<const json*> listed;
  for (const auto& [id, kit] : kits_) {
    if (mine ? OwnedByUser(kit) : GetString(kit, "visibility", "") == "public") listed.push_back(&kit);
  }
  // Newest first, as the service lists them.
  std::sort(listed.begin(), listed.end(), [](const json* a, const json* b) {
    return GetString(*a, "created_at", "") > GetString(*b, "created_at", "");
  });
  json data = json::array();
  // With 5 kits listed, offset 2 and limit 2 give items 2 and 3 with next_offset 4. Offset 4 gives
  // item 4 with next_offset null.
  for (size_t i = static_cast<size_t>(offset); i < listed.size() && data.size() < static_cast<size_t>(limit); ++i) {
    data.push_back(KitListEntry(*listed[i]));
  }
  const size_t next = static_cast<size_t>(offset) + data.size();
  return Reply::Json(200, {{"data", std::move(data)}, {"next_offset", next < listed.size() ? json(next) : json()}});
}

// The token is checked before anything else. An Idempotency-Key only counts for POST, and it is
// remembered with the full path, so a create and a completion keep separate answers.
Reply FakeService::KitUploads(const RecordedRequest& request) {
  if (!Authorised(request)) return Problem(401, "unauthorized", "a valid access token is required");
  const std::lock_guard lock(mutex_);
  const std::string key = request.Header("Idempotency-Key");
  const std::string remembered = request.path + " " + key;
  if (request.method == "POST" && !key.empty()) {
    const auto known = idempotent_.find(remembered);
    if (known != idempotent_.end()) return Reply::Json(known->second.first, known->second.second);
  }
  int64_t usedBytes = 0;
  // An upload that has not been stored yet has negative storedBytes, counted as 0.
  for (const auto& [id, upload] : uploads_) usedBytes += std::max<int64_t>(upload.storedBytes, 0);

  if (request.method == "POST" && request.path == "/v1/kits/uploads") {
    const std::optional<json> body = ParseJsonQuietly(request.body);
    const bool valid = body && body->is_object() && GetString(*body, "filename", "") != "" &&
                       GetString(*body, "content_type", "") != "" && GetInt64(*body, "size_bytes", 0) > 0;
    if (!valid) return Problem(400, "invalid_body", "filename, content_type and size_bytes are required");
    // rights must be exactly the JSON value true; "yes" or 1 is refused.
    if (FindMember(*body, "rights") == nullptr || *FindMember(*body, "rights") != true) {
      return Problem(400, "rights_required", "the uploader must confirm the rights");
    }
    FakeUpload upload;
    // Both values come from the upload count: the first upload is "up_1" with signature "sig7".
    upload.id = "up_" + std::to_string(uploads_.size() + 1);
    upload.announcement = *body;
    upload.signature = "sig" + std::to_string(uploads_.size() + 7);
    upload.script = uploadScript_;
    json answer = UploadAnswer(upload, usedBytes);
    // Storage checks both the sig and the Content-Type sent to this address.
    answer["put_url"] = base() + "/storage/" + upload.id + "?sig=" + upload.signature;
    answer["headers"] = {{"Content-Type", GetString(*body, "content_type", "")},
                         {"x-kelvara-upload", upload.id}};
    uploads_[upload.id] = std::move(upload);
    if (!key.empty()) idempotent_[remembered] = {201, answer};
    return Reply::Json(201, answer);
  }

  constexpr std::string_view kPrefix = "/v1/kits/uploads/";
  // std::min keeps substr in range when the path is exactly "/v1/kits/uploads".
  std::string id = request.path.substr(std::min(request.path.size(), kPrefix.size()));
  constexpr std::string_view kComplete = "/complete";
  const bool complete = request.method == "POST" && id.size() > kComplete.size() &&
                        id.compare(id.size() - kComplete.size(), kComplete.size(), kComplete) == 0;
  if (complete) id.resize(id.size() - kComplete.size());
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return Problem(404, "not_found", "no such upload");
  FakeUpload& upload = found->second;
  if (complete) {
    // Completing before a successful PUT gives 409 and leaves the upload pending.
    if (upload.storedBytes < 0) return Problem(409, "upload_incomplete", "the file was not stored");
    upload.completed = true;
    const json answer = UploadAnswer(upload, usedBytes);
    if (!key.empty()) idempotent_[remembered] = {200, answer};
    return Reply::Json(200, answer);
  }
  if (request.method == "GET") {
    // Only polls after completion count toward pendingPolls; an earlier poll stays "pending".
    if (upload.completed) ++upload.polls;
    return Reply::Json(200, UploadAnswer(upload, usedBytes));
  }
  return Problem(405, "method_not_allowed", "not allowed on an upload");
}

// The storage behind the upload addresses: the body is hashed as it streams in, never held.
void FakeService::Storage(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
  // The request is recorded like the others, but without its body, and without the address and
  // port headers httplib adds.
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  recorded.port = request.local_port;
  for (const auto& [name, value] : request.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
  }
  Sha256 hash;
  int64_t received = 0;
  // A large upload is never held: the tests that send one measure the memory of this process.
  const int64_t announced = std::strtoll(request.get_header_value("Content-Length").c_str(), nullptr, 10);
  const bool keep = announced > 0 && announced <= kMaxKeptUploadBytes;
  std::string body;
  if (keep) body.reserve(static_cast<size_t>(announced));
  reader([&](const char* data, size_t size) {
    hash.Update(data, size);
    received += static_cast<int64_t>(size);
    // received counts every byte, while appending stops past the limit.
    if (keep && received <= kMaxKeptUploadBytes) body.append(data, size);
    return true;
  });
  const std::string sha256 = hash.Hex();

  const auto refuse = [&response](int status, const std::string& code, const std::string& detail) {
    const Reply problem = Problem(status, code, detail);
    response.status = problem.status;
    response.set_content(problem.body, problem.contentType);
  };
  const std::lock_guard lock(mutex_);
  // An unknown upload id and a wrong sig are both answered 403.
  const auto found = uploads_.find(request.path.substr(std::string_view("/storage/").size()));
  if (found == uploads_.end() || request.get_param_value("sig") != found->second.signature) {
    return refuse(403, "bad_signature", "the address is not signed for this upload");
  }
  FakeUpload& upload = found->second;
  // An announcement without size_bytes gives -1, which no body matches.
  if (received != GetInt64(upload.announcement, "size_bytes", -1)) {
    return refuse(400, "size_mismatch", "the body is not the announced size");
  }
  if (recorded.Header("Content-Type") != GetString(upload.announcement, "content_type", "")) {
    return refuse(400, "content_type_mismatch", "the content type is not the announced one");
  }
  if (!expectedStorageSha256_.empty() && sha256 != expectedStorageSha256_) {
    return refuse(400, "checksum_mismatch", "the body's SHA-256 is not the expected one");
  }
  // Nothing is stored unless every check passed. A refused PUT can be sent again, and until one
  // passes, completion gives 409.
  upload.storageHeaders = recorded.headers;
  upload.storedBytes = received;
  upload.storedSha256 = sha256;
  if (keep) upload.storedBody = std::move(body);
  response.status = 200;
}

}  // namespace kelvara::fake
