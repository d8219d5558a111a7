// The fake service's file addresses: signed-looking links to files it really serves, with faults.
#include <cstdlib>

#include "client/sha256.h"
#include "client/tests/fake_service.h"
#include "client/text.h"

namespace kelvara::fake {
namespace {

using nlohmann::json;

// Handed to a trickled reply as its trickleMs; the reply's sender decides what that pause means
// for the body.
constexpr int kTrickleMs = 20;

// Gives the lowercase hex SHA-256 that manifest entries list, so a client can check the bytes it
// downloads against it.
std::string HashOf(const std::string& content) {
  Sha256 hash;
  hash.Update(content.data(), content.size());
  return hash.Hex();
}

Reply FileReply(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  reply.contentType = "application/octet-stream";
  return reply;
}

// Maps each scripted fault to a reply. Some faults alter the body, some mark the reply for the
// sender to misbehave, and some replace it with an error. WrongBytes XORs the middle byte with
// 0x5A, so a 10-byte file changes at index 5. An empty file becomes the single flipped byte of
// "x", so its size and hash both differ. ShortBody drops the last byte and leaves an empty file
// empty. DropMidBody cuts after half the bytes, rounded down: 4 of 9.
Reply FaultReply(FileFault fault, const std::string& content) {
  switch (fault) {
    case FileFault::WrongBytes: {
      std::string wrong = content.empty() ? std::string("x") : content;
      wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 0x5A);
      return FileReply(std::move(wrong));
    }
    case FileFault::ShortBody:
      return FileReply(content.substr(0, content.empty() ? 0 : content.size() - 1));
    case FileFault::LongBody: {
      Reply reply = FileReply(content);
      reply.fault = Fault::Endless;
      return reply;
    }
    case FileFault::DropMidBody: {
      Reply reply = FileReply(content);
      reply.fault = Fault::DropMidBody;
      reply.bytesBeforeDrop = content.size() / 2;
      return reply;
    }
    case FileFault::LinkExpired:
      return Reply::Json(403, {{"error", "link_expired"}});
    case FileFault::LinkGone:
      return Reply::Json(410, {{"error", "link_gone"}});
    case FileFault::Throttled:
    case FileFault::Unavailable: {
      // Throttled and Unavailable share the body and the Retry-After header and differ only in
      // status, 429 or 503.
      Reply reply = Reply::Json(fault == FileFault::Throttled ? 429 : 503, {{"error", "slow_down"}});
      reply.headers.emplace_back("Retry-After", "7");
      return reply;
    }
    case FileFault::Trickle: {
      Reply reply = FileReply(content);
      reply.fault = Fault::Trickle;
      reply.trickleMs = kTrickleMs;
      return reply;
    }
  }
  // Reached only for a value outside the enumerators: the file is served whole.
  return FileReply(content);
}

}  // namespace

// Replaces the bytes of a known key and leaves its queued faults as they are.
void FakeService::AddFile(const std::string& key, std::string content) {
  const std::lock_guard lock(mutex_);
  files_[key] = std::move(content);
}

// Appends to the key's queue; File takes one fault per request, in order, then serves plainly
// again.
void FakeService::AddFileFaults(const std::string& key, const std::vector<FileFault>& faults) {
  const std::lock_guard lock(mutex_);
  auto& queue = fileFaults_[key];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

// A link whose sig number is below this one is answered 403 link_expired from then on.
void FakeService::ExpireLinksBefore(int signature) {
  const std::lock_guard lock(mutex_);
  validSignature_ = signature;
}

// An unknown key is listed with size 0 and the hash of empty content. The address percent-encodes
// the key and carries the signature number that File compares.
json FakeService::ManifestEntry(const std::string& key, const std::string& path, int signature) const {
  const std::lock_guard lock(mutex_);
  const auto file = files_.find(key);
  const std::string content = file != files_.end() ? file->second : std::string();
  return {{"path", path},
          {"url", base() + "/files/" + PercentEncode(key) + "?sig=" + std::to_string(signature)},
          {"size_bytes", content.size()},
          {"sha256", HashOf(content)},
          {"asset_id", SoundId(key)},
          {"attribution", "Kelvara"},
          {"role", "audio"}};
}

// The zip member always has an empty url and size 0. expires_at appears only when it is given.
json FakeService::Manifest(const std::string& assetId, const std::vector<json>& files, const std::string& expiresAt) {
  json manifest = {{"target", {{"type", "asset"}, {"id", assetId}}},
                   {"entitlement_id", "ent_" + assetId},
                   {"files", files},
                   {"zip", {{"url", ""}, {"filename", assetId + ".zip"}, {"size_bytes", 0}}}};
  if (!expiresAt.empty()) manifest["expires_at"] = expiresAt;
  return manifest;
}

// The key goes into the path as given, without the percent-encoding the manifest's addresses use.
std::vector<RecordedRequest> FakeService::FileRequests(const std::string& key) const {
  return RequestsTo("/files/" + key);
}

// An unknown key is answered 404 before its signature is looked at. An expired link is refused
// before the fault queue is touched, so it uses up no fault. "sig=" is searched for anywhere in
// the target, and atoi reads a non-number as 0. With validSignature_ 3, sig=2 gets 403.
Reply FakeService::File(const RecordedRequest& request) {
  const std::string key = request.path.substr(std::string_view("/files/").size());
  const std::lock_guard lock(mutex_);
  const auto file = files_.find(key);
  if (file == files_.end()) return Reply::Json(404, {{"error", "not_found"}});
  const size_t signature = request.target.find("sig=");
  if (signature == std::string::npos || std::atoi(request.target.c_str() + signature + 4) < validSignature_) {
    return FaultReply(FileFault::LinkExpired, file->second);
  }
  // operator[] creates an empty queue for a key that never had faults.
  auto& faults = fileFaults_[key];
  if (faults.empty()) return FileReply(file->second);
  const FileFault fault = faults.front();
  faults.pop_front();
  return FaultReply(fault, file->second);
}

}  // namespace kelvara::fake
