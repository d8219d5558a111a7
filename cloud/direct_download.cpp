#include "cloud/direct_download.h"

#include <memory>
#include <system_error>

#include "client/client.h"
#include "client/http_transport.h"
#include "client/part_file.h"
#include "cloud/shared_client.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kDownloadTimeoutSeconds = 60;
constexpr char kCannotWrite[] = "cannot write to the cache folder";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsFetchableAddress(std::string_view url) {
  const bool http = StartsWithNoCase(url, "http://");
  const bool https = StartsWithNoCase(url, "https://");
  return (http && url.size() > 7) || (https && url.size() > 8);
}

bool DownloadTo(const std::string& url, const fs::path& dest, std::string& error, const std::atomic<bool>* cancel,
                int64_t max_bytes, kelvara::ServiceBackoff* backoff, FetchFailure* failure) {
  FetchFailure ignored = FetchFailure::ForGood;
  if (failure == nullptr) failure = &ignored;
  *failure = FetchFailure::ForGood;
  // Addresses come from kits, saved states and the service: only web addresses are ever requested.
  if (!IsFetchableAddress(url)) {
    error = "not a web address";
    return false;
  }
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  kelvara::PartFile part(kelvara::UniquePartPath(dest));
  if (!part.is_open()) {
    error = kCannotWrite;
    return false;
  }
  kelvara::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeoutSeconds = kDownloadTimeoutSeconds;
  request.maxBodyBytes = kelvara::kMaxErrorBodyBytes;
  int64_t received = 0;
  bool too_large = false;
  const auto sink = [&](const char* data, size_t size) {
    if (static_cast<int64_t>(size) > max_bytes - received) {
      too_large = true;
      return false;
    }
    received += static_cast<int64_t>(size);
    return part.Write(data, size);
  };
  const std::shared_ptr<kelvara::HttpTransport> transport = SharedTransport();
  const uint64_t answers_before = backoff != nullptr ? backoff->Answers() : 0;
  const kelvara::Result<kelvara::HttpResponse> answer = transport->Send(request, sink, cancel);
  const bool answered = answer.ok() && answer.value().status < 500 && answer.value().status != 429;
  if (backoff != nullptr && answered) backoff->Answered();
  if (too_large) {
    error = "the file is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  if (!answer.ok()) {
    if (kelvara::NoAnswer(answer.error())) {
      *failure = FetchFailure::NoAnswer;
      if (backoff != nullptr) backoff->Unreached(answers_before, answer.error());
    } else if (answer.error().kind == kelvara::ErrorKind::Network) {
      *failure = FetchFailure::MayPass;
    }
    error = "cannot reach Kelvara (" + answer.error().message + ")";
    return false;
  }
  const int32_t status = answer.value().status;
  if (status < 200 || status > 299) {
    if (!answered) *failure = FetchFailure::MayPass;
    error = "the server answered " + std::to_string(status);
    return false;
  }
  // A write or the final flush that failed is never renamed into place.
  if (part.failed() || !part.MoveTo(dest)) {
    error = kCannotWrite;
    return false;
  }
  return true;
}

}  // namespace padloom
