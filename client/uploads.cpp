// Local sound files uploaded to the user's account for use in kits.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/json_access.h"
#include "client/path_safety.h"
#include "client/sha256.h"
#include "client/sound_extent.h"
#include "client/text.h"
#include "client/upload_file.h"

namespace kelvara {
namespace {

// 512 MiB, that is 536870912 bytes; it limits both the file at open and the sound at upload.
constexpr int64_t kMaxUploadBytes = int64_t{512} << 20;
constexpr int32_t kStorageTimeoutSeconds = 120;
constexpr size_t kMaxStorageAnswerBytes = 65536;  // the answer is never read
// Poll waits double from here and are capped at the maximum: 500, 1000, 2000, 3000, 3000 ms.
constexpr int32_t kFirstPollWaitMs = 500;
constexpr int32_t kMaxPollWaitMs = 3000;
constexpr const char* kOctetStream = "application/octet-stream";
// Pieces in which the container is hashed and sent: a raised flag is seen soon, also on a slow share.
constexpr size_t kPieceBytes = size_t{1} << 20;

// Characters allowed in an HTTP header name token; anything else rejects the header.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers that would change the connection, the framing, the target or the credentials rather than
// describe the stored object.
bool IsForbiddenStorageHeader(std::string_view name) {
  constexpr std::array<std::string_view, 11> kForbidden = {
      "authorization", "proxy-authorization", "host",    "connection", "keep-alive", "proxy-connection",
      "transfer-encoding", "te",              "trailer", "upgrade",    "cookie"};
  // The comparison is case-insensitive: the name is lowered before it is looked up, so "Host"
  // matches "host".
  const std::string lowered = AsciiLowered(name);
  return std::find(kForbidden.begin(), kForbidden.end(), lowered) != kForbidden.end();
}

// A header from the server passes only with a token name, a value without CR, LF or NUL, and a
// name off the forbidden list. Content-Length must equal the size sent: for a size of 1000 only
// "1000" passes.
bool IsSafeStorageHeader(const std::string& name, const std::string& value, int64_t size) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  // The view is built with length 3 so that the NUL byte is part of the searched set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  if (IsForbiddenStorageHeader(name)) return false;
  return !EqualsIgnoringAsciiCase(name, "content-length") || value == std::to_string(size);
}

bool HasControlCharacter(std::string_view text) {
  // Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above are allowed.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The checks made before any content is looked at.
Result<UploadFile> OpenSoundFile(const std::filesystem::path& path) {
  const std::string fileName = path.filename().string();
  // The system calls would stop at a NUL and name another file than the one shown and checked.
  if (HasControlCharacter(path.string())) {
    return Error(ErrorKind::InvalidArgument, EscapeControlCharacters(fileName) + " holds a control character",
                 "unsupported_file");
  }
  // As for playing: a relative path would name a file of whatever folder the host runs in.
  if (!path.is_absolute()) {
    return Error(ErrorKind::InvalidArgument, EscapeControlCharacters(fileName) + " is not named by a full path",
                 "unsupported_file");
  }
  Result<UploadFile> opened = UploadFile::Open(path, kMaxUploadBytes);
  if (!opened.ok()) return opened;
  // An empty file is refused here, after the size and type checks done by Open.
  if (opened.value().size() == 0) return Error(ErrorKind::InvalidArgument, fileName + " is empty", "invalid_argument");
  return opened;
}

// The container's extent and its content type: a name may say another format than the bytes hold.
Result<UploadableSound> ExtentOf(std::shared_ptr<const UploadFile> file, const std::filesystem::path& path,
                                 const std::atomic<bool>* cancel) {
  const std::string fileName = path.filename().string();
  // The reference stays valid because `file` is held until `sound.file` takes it, and the reader
  // does not outlive this call.
  const UploadFile& source = *file;
  SoundReader reader(
      static_cast<uint64_t>(source.size()),
      [&source](uint64_t offset, void* destination, size_t count) { return source.ReadAt(offset, destination, count); },
      cancel);
  const std::optional<SoundExtent> extent = FindSoundExtent(reader);
  // Cancellation is checked before the interruption, so a cancelled read reports cancelled rather
  // than an I/O error.
  if (cancel != nullptr && cancel->load()) return CancelledError();
  if (reader.Interrupted()) return Error(ErrorKind::Io, "cannot read " + path.string(), "io");
  if (!extent) return Error(ErrorKind::InvalidArgument, fileName + " is not a sound file", "unsupported_file");
  UploadableSound sound;
  sound.fileName = fileName;
  sound.contentType = extent->contentType;
  // The size is the container's extent, which may be smaller than the file; bytes after it are
  // never sent.
  sound.size = static_cast<int64_t>(extent->bytes);
  sound.file = std::move(file);
  return sound;
}

Error RightsRequired() {
  return Error(ErrorKind::InvalidArgument, "the user has to confirm they made the sound or may share it",
               "rights_required");
}

Error BadUploadAnswer() {
  return Error(ErrorKind::Parse, "the server did not say where to upload the file", "bad_response");
}

// The string members of the announcement's "headers", checked before anything goes on the wire.
Result<HeaderList> StorageHeaders(const nlohmann::json& announcement, int64_t size) {
  HeaderList headers;
  // Non-string values are skipped. Repeated names cannot occur in a JSON object's items, so each
  // name is added at most once.
  for (const auto& [name, value] : ObjectOrEmpty(announcement, "headers").items()) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    if (!IsSafeStorageHeader(name, text, size)) {
      return Error(ErrorKind::Parse, "the server asked for an unusable upload header", "bad_response");
    }
    headers.emplace_back(name, std::move(text));
  }
  return headers;
}

}  // namespace

// Only the text after the last dot counts, compared in lower case: "Kick.WAV" gives audio/wav. A
// name with no dot, or only a leading dot such as ".wav", gives application/octet-stream.
std::string ContentTypeForPath(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  const std::string extension = AsciiLowered(std::string_view(name).substr(dot));
  if (extension == ".wav") return "audio/wav";
  if (extension == ".aif" || extension == ".aiff") return "audio/aiff";
  if (extension == ".flac") return "audio/flac";
  if (extension == ".mp3") return "audio/mpeg";
  if (extension == ".ogg") return "audio/ogg";
  if (extension == ".m4a") return "audio/mp4";
  return kOctetStream;
}

size_t UploadableSound::ReadAt(uint64_t offset, void* destination, size_t count) const {
  // Reads are clipped to the container's extent rather than to the file's size. With no file, the
  // result is 0 bytes.
  if (file == nullptr || offset >= static_cast<uint64_t>(size)) return 0;
  return file->ReadAt(offset, destination, static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(size) - offset)));
}

Result<UploadableSound> OpenUploadableSound(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
  Result<UploadFile> opened = OpenSoundFile(file);
  if (!opened.ok()) return std::move(opened).error();
  Result<UploadableSound> sound =
      ExtentOf(std::make_shared<const UploadFile>(std::move(opened).value()), file, cancel);
  if (!sound.ok()) return sound;
  Sha256 hash;
  std::vector<char> piece(kPieceBytes);
  // The hash covers exactly the extent's bytes, in pieces of 1 MiB, and checks the cancel flag
  // between pieces.
  for (uint64_t done = 0; done < static_cast<uint64_t>(sound.value().size);) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return CancelledError();
    const size_t got = sound.value().ReadAt(done, piece.data(), piece.size());
    // A read of zero bytes before the extent's end means the file shrank or failed; the loop stops
    // instead of spinning.
    if (got == 0) return Error(ErrorKind::Io, "cannot read " + file.string(), "io");
    hash.Update(piece.data(), got);
    done += got;
  }
  sound.value().sha256 = hash.Hex();
  return sound;
}

Result<Upload> Client::GetUpload(const std::string& id) {
  if (!IsValidId(id)) return InvalidIdError("an upload", id);
  Result<nlohmann::json> answer = Request("GET", "/v1/kits/uploads/" + id, {}, nullptr, AuthMode::Required, "");
  if (!answer.ok()) return std::move(answer).error();
  return UploadFromJson(answer.value());
}

Result<Upload> Client::UploadSound(const std::filesystem::path& file, bool rightsConfirmed,
                                   const std::atomic<bool>* cancel, int32_t timeoutSeconds) {
  if (!rightsConfirmed) return RightsRequired();
  // The announcement, the confirmation and the polls end with the transfer's flag too.
  if (cancel == nullptr) cancel = CancelScope::Current();
  const CancelScope scope(cancel);
  Result<UploadableSound> sound = OpenUploadableSound(file, cancel);
  if (!sound.ok()) return std::move(sound).error();
  Result<Upload> upload = UploadSound(sound.value(), true, cancel, timeoutSeconds);
  // A generic read failure is reported under the caller's full path rather than the bare file
  // name.
  if (!upload.ok() && upload.error().kind == ErrorKind::Io && upload.error().code == "io") {
    return Error(ErrorKind::Io, "cannot read " + file.string(), "io");
  }
  return upload;
}

Result<Upload> Client::UploadSound(const UploadableSound& sound, bool rightsConfirmed,
                                   const std::atomic<bool>* cancel, int32_t timeoutSeconds) {
  if (!rightsConfirmed) return RightsRequired();
  if (cancel == nullptr) cancel = CancelScope::Current();
  const CancelScope scope(cancel);
  // A sound built by a caller is checked again here, because this overload does not go through
  // OpenUploadableSound.
  if (sound.size <= 0 || sound.file == nullptr) {
    return Error(ErrorKind::InvalidArgument, sound.fileName + " is empty", "invalid_argument");
  }
  if (sound.size > kMaxUploadBytes) {
    return Error(ErrorKind::InvalidArgument, sound.fileName + " is larger than " + std::to_string(kMaxUploadBytes >> 20) + " MiB",
                 "file_too_large");
  }
  // The very bytes that were hashed go out: read again where they lie and hashed on the way, the last
  // piece is held back when they differ, and the transfer fails before anything is confirmed.
  uint64_t sent = 0;
  Sha256 hash;
  bool changed = false;
  // The transport calls this body source repeatedly. Each call reads the next bytes at `sent`, and
  // -1 aborts the transfer on a read failure or a content change.
  Result<Upload> upload = SendUpload(sound, [&](char* buffer, size_t capacity) -> int64_t {
    const size_t got = sound.ReadAt(sent, buffer, capacity);
    if (got == 0) return -1;
    hash.Update(buffer, got);
    sent += got;
    // The hash is compared only once the last byte has been read. The final piece is then
    // withheld, so a changed file never completes the transfer.
    if (sent == static_cast<uint64_t>(sound.size) && hash.Hex() != sound.sha256) {
      changed = true;
      return -1;
    }
    return static_cast<int64_t>(got);
  }, cancel, timeoutSeconds);
  // Checked before the transport's result, because the abort caused by a change surfaces as a
  // failed send.
  if (changed) return Error(ErrorKind::Io, sound.fileName + " changed while it was uploaded", "changed");
  if (!upload.ok() && upload.error().kind == ErrorKind::Io && upload.error().code == "io") {
    return Error(ErrorKind::Io, "cannot read " + sound.fileName, "io");
  }
  return upload;
}

Result<Upload> Client::SendUpload(const UploadableSound& sound, BodySource body, const std::atomic<bool>* cancel,
                                  int32_t timeoutSeconds) {
  const int64_t size = sound.size;
  // The size and hash are those of the bytes sent: the container, never what follows it in the file.
  const nlohmann::json announcement = {{"filename", sound.fileName},
                                       {"content_type", sound.contentType},
                                       {"size_bytes", size},
                                       {"sha256", sound.sha256},
                                       {"rights", true}};
  // Announces the file first; the answer gives the upload id, the storage URL and the headers the
  // PUT must carry.
  Result<nlohmann::json> announced =
      Request("POST", "/v1/kits/uploads", {}, announcement, AuthMode::Required, NewUuidV4());
  if (!announced.ok()) return std::move(announced).error();
  const Upload first = UploadFromJson(announced.value());
  HttpRequest storage;
  storage.method = "PUT";
  storage.url = GetString(announced.value(), "put_url", "");
  // Both the id and the put_url must be usable; otherwise nothing is sent.
  if (!IsValidId(first.id) || storage.url.empty()) return BadUploadAnswer();
  Result<HeaderList> headers = StorageHeaders(announced.value(), size);
  if (!headers.ok()) return std::move(headers).error();
  storage.headers = std::move(headers).value();
  storage.bodySource = std::move(body);
  storage.bodySourceSize = size;
  storage.timeoutSeconds = kStorageTimeoutSeconds;
  // Only a small answer body is accepted from storage, since it is not read.
  storage.maxBodyBytes = kMaxStorageAnswerBytes;

  Result<HttpResponse> stored = config_.transport->Send(storage, cancel);
  if (!stored.ok()) return std::move(stored).error();
  const int32_t status = stored.value().status;
  // Any status outside 2xx fails the upload. The status is kept on the error for callers.
  if (status < 200 || status > 299) {
    Error error(ErrorKind::Api, "HTTP " + std::to_string(status) + " uploading the file", "upload_failed");
    error.httpStatus = status;
    return error;
  }

  // Confirmation comes only after storage accepted the bytes; the server then processes the upload
  // and is polled below.
  Result<nlohmann::json> completed = Request("POST", "/v1/kits/uploads/" + first.id + "/complete", {},
                                             nlohmann::json::object(), AuthMode::Required, NewUuidV4());
  if (!completed.ok()) return std::move(completed).error();

  // The deadline is at least one second, even for a zero or negative timeout.
  const int64_t deadline = SteadyMs() + int64_t{std::max(timeoutSeconds, 1)} * 1000;
  int32_t waitMs = kFirstPollWaitMs;
  while (true) {
    Result<Upload> polled = GetUpload(first.id);
    if (!polled.ok()) return std::move(polled).error();
    Upload upload = std::move(polled).value();
    // The result always names the upload, also when a poll answers without its id.
    if (upload.id.empty()) upload.id = first.id;
    // Zero usage or quota in a poll falls back to the announcement's figures.
    if (upload.usedBytes == 0) upload.usedBytes = first.usedBytes;
    if (upload.quotaBytes == 0) upload.quotaBytes = first.quotaBytes;
    // Done once an asset id exists and the status is "ready" or absent. Any other status keeps
    // polling until the deadline.
    if (!upload.assetId.empty() && (upload.status == "ready" || upload.status.empty())) return upload;
    if (upload.status == "failed") {
      return Error(ErrorKind::Api, upload.error.empty() ? "the server could not use the file" : upload.error,
                   "upload_failed");
    }
    // On timeout the error carries the upload id, so the caller can keep polling with GetUpload.
    if (SteadyMs() >= deadline) {
      Error pending(ErrorKind::Api, "the upload is still being processed", "upload_pending");
      pending.details = {{"upload_id", first.id}};
      return pending;
    }
    // Sleep returning false means the cancel flag was raised during the wait.
    if (!Sleep(waitMs, cancel)) return CancelledError();
    waitMs = std::min(waitMs * 2, kMaxPollWaitMs);
  }
}

}  // namespace kelvara
