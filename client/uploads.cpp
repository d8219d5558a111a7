// Local sound files uploaded to the user's account for use in kits.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "client/client.h"
#include "client/json_access.h"
#include "client/path_safety.h"
#include "client/text.h"
#include "client/upload_file.h"

namespace kelvara {
namespace {

constexpr int64_t kMaxUploadBytes = int64_t{512} << 20;
constexpr int32_t kStorageTimeoutSeconds = 120;
constexpr size_t kMaxStorageAnswerBytes = 65536;  // the answer is never read
constexpr int32_t kFirstPollWaitMs = 500;
constexpr int32_t kMaxPollWaitMs = 3000;
constexpr const char* kOctetStream = "application/octet-stream";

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
  const std::string lowered = AsciiLowered(name);
  return std::find(kForbidden.begin(), kForbidden.end(), lowered) != kForbidden.end();
}

bool IsSafeStorageHeader(const std::string& name, const std::string& value, int64_t size) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  if (IsForbiddenStorageHeader(name)) return false;
  return !EqualsIgnoringAsciiCase(name, "content-length") || value == std::to_string(size);
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One MPEG audio frame header: what telling a real stream from other data needs.
struct MpegFrame {
  int version = 0;
  int layer = 0;
  int rateIndex = 0;
  bool mono = false;
  int64_t length = 0;  // bytes of the whole frame

  bool SameStreamAs(const MpegFrame& other) const {
    return version == other.version && layer == other.layer && rateIndex == other.rateIndex && mono == other.mono;
  }
};

std::optional<MpegFrame> ReadMpegFrame(const unsigned char* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  MpegFrame frame;
  frame.version = (p[1] >> 3) & 3;
  frame.layer = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4;
  frame.rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  frame.mono = (p[3] >> 6) == 3;
  // Reserved values; a free bit rate gives no frame length to check the next header against.
  if (frame.version == 1 || frame.layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || frame.rateIndex == 3 ||
      (p[3] & 3) == 2) {
    return std::nullopt;
  }
  static constexpr int kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 Layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 Layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 Layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2 and 2.5 Layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2 and 2.5 Layers II, III
  };
  static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = frame.version == 3;
  const int table = mpeg1 ? 3 - frame.layer : (frame.layer == 3 ? 3 : 4);
  const int64_t bitsPerSecond = int64_t{1000} * kKbps[table][bitrateIndex];
  const int64_t rate = kRates[frame.version][frame.rateIndex];
  if (frame.layer == 3) {
    frame.length = (12 * bitsPerSecond / rate + padding) * 4;
  } else if (frame.layer == 2 || mpeg1) {
    frame.length = 144 * bitsPerSecond / rate + padding;
  } else {
    frame.length = 72 * bitsPerSecond / rate + padding;
  }
  return frame;
}

// Bytes already read, looked at as the open file is: by size and by pieces at offsets.
class ReadContent {
 public:
  explicit ReadContent(std::string_view bytes) : bytes_(bytes) {}
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
  std::string Bytes(int64_t offset, size_t count) const {
    if (offset < 0 || offset >= size()) return {};
    return std::string(bytes_.substr(static_cast<size_t>(offset), count));
  }

 private:
  std::string_view bytes_;
};

// Whether the file holds MPEG audio as the player tells it: after any ID3v2 tags and zero padding,
// several frames of one stream each where the one before ends, or two that reach the end of the file
// or a trailing ID3v1 tag. `Content` is an open UploadFile or a ReadContent.
template <typename Content>
bool IsMpegStream(const Content& file) {
  constexpr size_t kMaxPadding = 64 * 1024;
  constexpr int kFramesToTrust = 3;
  constexpr int kFramesToPlay = 2;  // the decoder gives nothing of a lone frame
  const int64_t size = file.size();
  int64_t at = 0;
  for (std::string tag = file.Bytes(at, 10); tag.size() == 10 && tag.starts_with("ID3"); tag = file.Bytes(at, 10)) {
    const auto* t = reinterpret_cast<const unsigned char*>(tag.data());
    if (((t[6] | t[7] | t[8] | t[9]) & 0x80) != 0) return false;
    const int64_t body = (int64_t{t[6]} << 21) | (int64_t{t[7]} << 14) | (int64_t{t[8]} << 7) | int64_t{t[9]};
    const int64_t whole = 10 + body + ((t[5] & 0x10) != 0 ? 10 : 0);
    if (whole >= size - at) return false;
    at += whole;
  }
  const std::string padding = file.Bytes(at, kMaxPadding);
  const size_t firstSet = padding.find_first_not_of('\0');
  at += static_cast<int64_t>(firstSet == std::string::npos ? padding.size() : firstSet);

  std::optional<MpegFrame> first;
  int frames = 0;
  for (std::string bytes = file.Bytes(at, 4); frames < kFramesToTrust && bytes.size() == 4; bytes = file.Bytes(at, 4)) {
    const std::optional<MpegFrame> frame = ReadMpegFrame(reinterpret_cast<const unsigned char*>(bytes.data()));
    if (!frame || (first && !frame->SameStreamAs(*first))) break;
    if (!first) first = frame;
    ++frames;
    if (frame->length >= size - at) return frames >= kFramesToPlay;
    at += frame->length;
  }
  if (frames >= kFramesToTrust) return true;
  return frames >= kFramesToPlay && (size - at < 4 || file.Bytes(at, 3) == "TAG");
}

// The audio the player would read from the file, by its content, as the content type to announce;
// empty for anything else. The container decides as it does for playing; an Ogg stream must hold
// Vorbis, since no other codec in Ogg plays.
template <typename Content>
std::string AudioTypeOfContent(const Content& file) {
  constexpr size_t kMinAudioBytes = 12;
  constexpr size_t kOggPageHeader = 27;
  const std::string head = file.Bytes(0, kOggPageHeader + 255 + 7);
  if (head.size() < kMinAudioBytes) return "";
  const auto at = [&](size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && std::string_view(head).substr(offset, magic.size()) == magic;
  };
  if ((at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64")) && at(8, "WAVE")) return "audio/wav";
  if (at(0, "riff")) return "audio/wav";  // Wave64
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "audio/aiff";
  if (at(0, "fLaC")) return "audio/flac";
  if (at(0, "OggS")) {
    const size_t segments = head.size() > 26 ? static_cast<unsigned char>(head[26]) : 0;
    return at(kOggPageHeader + segments, "\x01vorbis") ? "audio/ogg" : "";
  }
  if (at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64") || at(0, "FORM")) return "";
  return IsMpegStream(file) ? "audio/mpeg" : "";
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
  if (opened.value().size() == 0) return Error(ErrorKind::InvalidArgument, fileName + " is empty", "invalid_argument");
  return opened;
}

// Named by the content: a name may say another format than the bytes hold.
template <typename Content>
Result<std::string> SoundTypeOf(const Content& content, const std::string& fileName) {
  std::string contentType = AudioTypeOfContent(content);
  if (contentType.empty()) {
    return Error(ErrorKind::InvalidArgument, fileName + " is not a sound file", "unsupported_file");
  }
  return contentType;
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

Result<std::string> UploadableSoundType(const std::filesystem::path& file) {
  Result<UploadFile> opened = OpenSoundFile(file);
  if (!opened.ok()) return std::move(opened).error();
  return SoundTypeOf(opened.value(), file.filename().string());
}

Result<SoundFileContent> ReadUploadableSound(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
  Result<UploadFile> opened = OpenSoundFile(file);
  if (!opened.ok()) return std::move(opened).error();
  SoundFileContent sound;
  sound.fileName = file.filename().string();
  if (!opened.value().ReadAll(sound.bytes, cancel)) {
    if (cancel != nullptr && cancel->load()) return CancelledError();
    return Error(ErrorKind::Io, "cannot read " + file.string(), "io");
  }
  Result<std::string> type = SoundTypeOf(ReadContent(sound.bytes), sound.fileName);
  if (!type.ok()) return std::move(type).error();
  sound.contentType = std::move(type).value();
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
  Result<UploadFile> opened = OpenSoundFile(file);
  if (!opened.ok()) return std::move(opened).error();
  UploadFile& source = opened.value();
  Result<std::string> contentType = SoundTypeOf(source, file.filename().string());
  if (!contentType.ok()) return std::move(contentType).error();
  // Streamed from the file that was judged, never held whole.
  Result<Upload> upload =
      SendUpload(file.filename().string(), contentType.value(), source.size(),
                 [&source](char* buffer, size_t capacity) { return source.Read(buffer, capacity); }, cancel, timeoutSeconds);
  if (!upload.ok() && upload.error().kind == ErrorKind::Io && upload.error().code == "io") {
    return Error(ErrorKind::Io, "cannot read " + file.string(), "io");
  }
  return upload;
}

Result<Upload> Client::UploadSound(const SoundFileContent& sound, bool rightsConfirmed,
                                   const std::atomic<bool>* cancel, int32_t timeoutSeconds) {
  if (!rightsConfirmed) return RightsRequired();
  if (cancel == nullptr) cancel = CancelScope::Current();
  const CancelScope scope(cancel);
  const auto size = static_cast<int64_t>(sound.bytes.size());
  if (size == 0) return Error(ErrorKind::InvalidArgument, sound.fileName + " is empty", "invalid_argument");
  if (size > kMaxUploadBytes) {
    return Error(ErrorKind::InvalidArgument, sound.fileName + " is larger than " + std::to_string(kMaxUploadBytes >> 20) + " MiB",
                 "file_too_large");
  }
  // The library's rule holds for bytes from any caller; the type announced is theirs.
  Result<std::string> contentType = SoundTypeOf(ReadContent(sound.bytes), sound.fileName);
  if (!contentType.ok()) return std::move(contentType).error();
  // The very bytes that were judged go out, whatever has become of the file since.
  size_t sent = 0;
  return SendUpload(sound.fileName, contentType.value(), size, [&sound, &sent](char* buffer, size_t capacity) {
    const size_t count = std::min(capacity, sound.bytes.size() - sent);
    std::memcpy(buffer, sound.bytes.data() + sent, count);
    sent += count;
    return static_cast<int64_t>(count);
  }, cancel, timeoutSeconds);
}

Result<Upload> Client::SendUpload(const std::string& fileName, const std::string& contentType, int64_t size,
                                  BodySource body, const std::atomic<bool>* cancel, int32_t timeoutSeconds) {
  const nlohmann::json announcement = {
      {"filename", fileName}, {"content_type", contentType}, {"size_bytes", size}, {"rights", true}};
  Result<nlohmann::json> announced =
      Request("POST", "/v1/kits/uploads", {}, announcement, AuthMode::Required, NewUuidV4());
  if (!announced.ok()) return std::move(announced).error();
  const Upload first = UploadFromJson(announced.value());
  HttpRequest storage;
  storage.method = "PUT";
  storage.url = GetString(announced.value(), "put_url", "");
  if (!IsValidId(first.id) || storage.url.empty()) return BadUploadAnswer();
  Result<HeaderList> headers = StorageHeaders(announced.value(), size);
  if (!headers.ok()) return std::move(headers).error();
  storage.headers = std::move(headers).value();
  storage.bodySource = std::move(body);
  storage.bodySourceSize = size;
  storage.timeoutSeconds = kStorageTimeoutSeconds;
  storage.maxBodyBytes = kMaxStorageAnswerBytes;

  Result<HttpResponse> stored = config_.transport->Send(storage, cancel);
  if (!stored.ok()) return std::move(stored).error();
  const int32_t status = stored.value().status;
  if (status < 200 || status > 299) {
    Error error(ErrorKind::Api, "HTTP " + std::to_string(status) + " uploading the file", "upload_failed");
    error.httpStatus = status;
    return error;
  }

  Result<nlohmann::json> completed = Request("POST", "/v1/kits/uploads/" + first.id + "/complete", {},
                                             nlohmann::json::object(), AuthMode::Required, NewUuidV4());
  if (!completed.ok()) return std::move(completed).error();

  const int64_t deadline = SteadyMs() + int64_t{std::max(timeoutSeconds, 1)} * 1000;
  int32_t waitMs = kFirstPollWaitMs;
  while (true) {
    Result<Upload> polled = GetUpload(first.id);
    if (!polled.ok()) return std::move(polled).error();
    Upload upload = std::move(polled).value();
    // The result always names the upload, also when a poll answers without its id.
    if (upload.id.empty()) upload.id = first.id;
    if (upload.usedBytes == 0) upload.usedBytes = first.usedBytes;
    if (upload.quotaBytes == 0) upload.quotaBytes = first.quotaBytes;
    if (!upload.assetId.empty() && (upload.status == "ready" || upload.status.empty())) return upload;
    if (upload.status == "failed") {
      return Error(ErrorKind::Api, upload.error.empty() ? "the server could not use the file" : upload.error,
                   "upload_failed");
    }
    if (SteadyMs() >= deadline) {
      Error pending(ErrorKind::Api, "the upload is still being processed", "upload_pending");
      pending.details = {{"upload_id", first.id}};
      return pending;
    }
    if (!Sleep(waitMs, cancel)) return CancelledError();
    waitMs = std::min(waitMs * 2, kMaxPollWaitMs);
  }
}

}  // namespace kelvara
