#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/error.h"
#include "client/http_transport.h"
#include "client/part_file.h"

namespace kelvara {

struct DownloadProgress {
  int32_t filesTotal = 0;
  int32_t filesDone = 0;
  int64_t bytesTotal = 0;  // the manifest's known sizes
  int64_t bytesDone = 0;   // never falls, and reaches bytesTotal when every file is done
  std::string currentFile;  // the manifest path of the file that reported last
};

// The most bytes taken for any one file, whatever size the manifest gives: far more than any sound the
// sampler can decode (2^28 samples of 32 bits), and a bound on what a hostile answer can write.
inline constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

// The most of an error page that is read: it is never used, and a hostile one must not fill the memory.
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

struct DownloadOptions {
  int32_t concurrency = 4;  // files fetched at once, 1 to 16
  // Runs on a download thread under the download's own lock: return quickly, never call back into it.
  std::function<void(const DownloadProgress&)> onProgress;
  const std::atomic<bool>* cancel = nullptr;  // only read
  // The ceiling of any one file; a sized file may not exceed its size either.
  int64_t maxFileBytes = kMaxFileBytes;
  // The ceiling of all the files of the download together: a file whose stated size would pass it is
  // never asked for, and a transfer that would pass it ends as too large.
  int64_t maxTotalBytes = std::numeric_limits<int64_t>::max();
  // How long a file may come slower than kMinTransferBytesPerSecond, or not at all, before the attempt
  // ends as a stall.
  int32_t stallSeconds = 60;
  // False: a file whose attempt meets a failure that may pass (no connection, a stall, 429, 5xx) fails
  // with it at once instead of waiting to try again; its caller tries again later.
  bool retryPassingFailures = true;
  // Library downloads: recorded files (manifest paths) to fetch anew whatever lies on disk, for a file
  // that is there but does not decode. The target counts as incomplete until they came down again.
  std::set<std::string> refetch;
};

// Whether a download's failure may pass by itself (no connection, a time-out or stall, 429, 5xx).
bool IsPassingFailure(const Error& error);

struct DownloadFailure {
  std::string path;  // as the manifest names it
  Error error;
};

struct DownloadReport {
  int32_t downloaded = 0;
  int32_t skipped = 0;  // found intact on disk
  std::vector<DownloadFailure> failed;  // in the order the failures happened
  std::map<std::string, std::string> files;  // manifest path -> lower-case SHA-256, downloaded or skipped
  // Those of `files` the manifest gave no SHA-256 for: taken as they came, never checked.
  std::set<std::string> unverified;
};

// Status 200 to 299.
bool IsSuccessStatus(const HttpResponse& response);

}  // namespace kelvara
