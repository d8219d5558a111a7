#include "cloud/direct_download.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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

// "scheme://host:port" of a web address in lower case, the scheme's port when none is given; empty for
// anything else. User names and passwords are not part of it.
std::string OriginOf(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (host.empty()) return {};
  // A port follows the last ':' unless that lies inside an IPv6 address's brackets.
  const size_t colon = host.rfind(':');
  const bool has_port = colon != std::string::npos && (host.find(']') == std::string::npos || colon > host.rfind(']'));
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

// Direct fetches of this module under way, by destination: a caller that wants a file another is
// fetching waits for that fetch and takes its outcome instead of fetching it again.
struct Fetch {
  bool done = false;
  bool cancelled = false;  // ended by its own caller's flag: it fetched nothing for anyone
  bool ok = false;
  std::string error;
  FetchFailure failure = FetchFailure::ForGood;
};

std::mutex fetches_mutex;
std::condition_variable fetch_ended;
std::map<std::string, std::shared_ptr<Fetch>> fetches;  // guarded by fetches_mutex
// How often a waiting caller looks at its cancel flag.
constexpr auto kFetchWaitStep = std::chrono::milliseconds(25);

bool FetchOnce(const std::string& url, const fs::path& dest, std::string& error, const std::atomic<bool>* cancel,
               int64_t max_bytes, kelvara::ServiceBackoff* backoff, FetchFailure* failure);

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) {
  const std::string origin = OriginOf(a);
  return !origin.empty() && origin == OriginOf(b);
}

bool IsFetchableAddress(std::string_view url) {
  const bool http = StartsWithNoCase(url, "http://");
  const bool https = StartsWithNoCase(url, "https://");
  return (http && url.size() > 7) || (https && url.size() > 8);
}

bool DownloadTo(const std::string& url, const fs::path& dest, std::string& error, const std::atomic<bool>* cancel,
                int64_t max_bytes, kelvara::ServiceBackoff* backoff, FetchFailure* failure, bool take_existing) {
  FetchFailure ignored = FetchFailure::ForGood;
  if (failure == nullptr) failure = &ignored;
  *failure = FetchFailure::ForGood;
  const std::string key = dest.lexically_normal().string() + '\n' + url;
  for (;;) {
    std::shared_ptr<Fetch> fetch;
    bool own = false;
    {
      std::lock_guard lock(fetches_mutex);
      std::shared_ptr<Fetch>& running = fetches[key];
      own = running == nullptr;
      if (own) running = std::make_shared<Fetch>();
      fetch = running;
    }
    if (own) {
      // A fetch of another caller that ended since this caller looked for the file has brought it.
      std::error_code ec;
      const bool ok = (take_existing && fs::is_regular_file(dest, ec)) || FetchOnce(url, dest, error, cancel, max_bytes, backoff, failure);
      {
        std::lock_guard lock(fetches_mutex);
        fetch->ok = ok;
        fetch->error = error;
        fetch->failure = *failure;
        fetch->cancelled = !ok && cancel != nullptr && cancel->load();
        fetch->done = true;
        fetches.erase(key);
      }
      fetch_ended.notify_all();
      return ok;
    }
    std::unique_lock lock(fetches_mutex);
    while (!fetch->done) {
      if (cancel != nullptr && cancel->load()) {
        error = "cancelled";
        return false;
      }
      fetch_ended.wait_for(lock, kFetchWaitStep);
    }
    if (fetch->cancelled) continue;
    error = fetch->error;
    *failure = fetch->failure;
    return fetch->ok;
  }
}

namespace {

bool FetchOnce(const std::string& url, const fs::path& dest, std::string& error, const std::atomic<bool>* cancel,
               int64_t max_bytes, kelvara::ServiceBackoff* backoff, FetchFailure* failure) {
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

}  // namespace
}  // namespace padloom
