#include "client/download.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "client/client.h"
#include "client/path_safety.h"
#include "client/sha256.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kMaxWorkers = 16;
constexpr int kMaxAttempts = 4;
constexpr int32_t kFirstBackoffMs = 1000;
constexpr int64_t kExpiryMarginMs = 60000;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct Job {
  ManifestFile file;
  fs::path destination;
};

// A finished job: the file's hash, and whether it was found in place instead of fetched.
struct JobOutcome {
  std::string sha256;
  bool skipped = false;
};

bool IsSet(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

Error CancelledDownload() { return Error(ErrorKind::Cancelled, "cancelled", "cancelled"); }

Error CannotWrite(const fs::path& part, bool diskFull) {
  return Error(ErrorKind::Io, "cannot write " + part.string() + (diskFull ? " (disk full?)" : ""), "io");
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The bytes a file adds to the progress total: its size when the manifest knows it.
int64_t CountedSize(const ManifestFile& file) { return std::max<int64_t>(file.sizeBytes, 0); }

Error PastTotal(const std::string& path, int64_t maxTotalBytes) {
  return Error(ErrorKind::Io,
               path + " takes the download past " + std::to_string(maxTotalBytes) + " bytes", "too_large");
}

// The bytes one attempt writes, held against the download's total, and let go again unless its file
// is kept.
class HeldBytes {
 public:
  HeldBytes(std::atomic<int64_t>& held, int64_t limit) : held_(held), limit_(limit) {}
  ~HeldBytes() {
    if (!kept_) held_.fetch_sub(bytes_);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  bool Take(int64_t bytes) {
    int64_t held = held_.load();
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    bytes_ += bytes;
    return true;
  }
  void Keep() { kept_ = true; }

 private:
  std::atomic<int64_t>& held_;
  const int64_t limit_;
  int64_t bytes_ = 0;
  bool kept_ = false;
};

// The shared state of one Client::Download call and the loop its threads run.
class DownloadRun {
 public:
  DownloadRun(Client& client, Target target, const DownloadOptions& options, const std::atomic<bool>* cancel,
              DownloadManifest manifest)
      : client_(client), target_(std::move(target)), options_(options), cancel_(cancel), manifest_(std::move(manifest)) {
    IndexManifest();
  }

  // Turns every manifest file into a job, or into a failure when its path is not safe under `folder`.
  void PlanJobs(const fs::path& folder) {
    const std::vector<ManifestFile>& files = manifest_.files;
    std::vector<Result<fs::path>> destinations;
    std::map<fs::path, size_t> lastWithDestination;
    int64_t stated = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      Result<std::string> relative = ValidateRelativePath(files[i].path);
      destinations.push_back(relative.ok() ? ResolveUnder(folder, relative.value())
                                           : Result<fs::path>(std::move(relative).error()));
      if (destinations.back().ok()) lastWithDestination[destinations.back().value()] = i;
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const ManifestFile& file = files[i];
      progress_.filesTotal += 1;
      progress_.bytesTotal = SaturatingAdd(progress_.bytesTotal, CountedSize(file));
      std::optional<Error> refused;
      if (!destinations[i].ok()) {
        refused = destinations[i].error();
      } else if (lastWithDestination[destinations[i].value()] != i) {
        // Two entries for one file would race for it. The later one wins, as the path index has it.
        refused = UnsafePathError(file.path, "a later file of the manifest has the same destination");
      } else if (CountedSize(file) > options_.maxTotalBytes - stated) {
        refused = PastTotal(file.path, options_.maxTotalBytes);
      } else {
        stated += CountedSize(file);
        jobs_.push_back(Job{file, std::move(destinations[i]).value()});
      }
      if (refused) {
        report_.failed.push_back({file.path, std::move(*refused)});
        progress_.filesDone += 1;
        progress_.bytesDone = SaturatingAdd(progress_.bytesDone, CountedSize(file));
      }
    }
  }

  void Run() {
    const int32_t concurrency = std::clamp(options_.concurrency, 1, kMaxWorkers);
    const size_t workers = std::min(jobs_.size(), static_cast<size_t>(concurrency));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) {
      // Without a thread to spare the others, the caller's thread among them, do the work.
      try {
        // The started threads carry the flag too: a manifest renewal they ask for ends with it.
        threads.emplace_back([this] {
          const CancelScope scope(cancel_);
          DownloadWorker();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    {
      const CancelScope scope(cancel_);
      DownloadWorker();
    }
    for (std::thread& thread : threads) thread.join();
  }

  DownloadManifest& manifest() { return manifest_; }
  DownloadReport& report() { return report_; }

 private:
  // From manifest path to its position; of two entries with one path, the later.
  void IndexManifest() {
    index_.clear();
    for (size_t i = 0; i < manifest_.files.size(); ++i) index_[manifest_.files[i].path] = i;
  }

  // Called with the lock held, which stays held across the request: jobs that met the same expired links
  // wait here and then share the one renewal.
  bool RefreshManifest(int32_t generationSeen, Error& error) {
    if (generationSeen != generation_) return true;
    Result<DownloadManifest> renewed = client_.RequestDownload(target_);
    if (!renewed.ok()) {
      error = std::move(renewed).error();
      return false;
    }
    manifest_ = std::move(renewed).value();
    generation_ += 1;
    IndexManifest();
    return true;
  }

  void DownloadWorker() {
    while (true) {
      std::unique_lock lock(mutex_);
      if (nextJob_ >= jobs_.size() || IsSet(cancel_)) return;
      const Job& job = jobs_[nextJob_++];
      lock.unlock();

      int64_t jobBytes = 0;
      Result<JobOutcome> outcome = RunJob(job, jobBytes);

      lock.lock();
      progress_.filesDone += 1;
      progress_.bytesDone = SaturatingAdd(progress_.bytesDone, CountedSize(job.file) - jobBytes);
      if (!outcome.ok()) {
        if (outcome.error().kind != ErrorKind::Cancelled) report_.failed.push_back({job.file.path, outcome.error()});
      } else {
        (outcome.value().skipped ? report_.skipped : report_.downloaded) += 1;
        report_.files[job.file.path] = outcome.value().sha256;
        if (job.file.sha256.empty()) report_.unverified.insert(job.file.path);
      }
      ReportProgressLocked(job.file.path);
    }
  }

  void ReportProgressLocked(const std::string& path) {
    progress_.currentFile = path;
    if (options_.onProgress) options_.onProgress(progress_);
  }

  // Counts a transfer's bytes up to the file's known size. Bytes of a failed attempt stay counted, so the
  // progress never falls; the job's end settles the file at exactly its size.
  void CountBytesLocked(const Job& job, int64_t received, int64_t& jobBytes) {
    const int64_t counted = std::min(received, CountedSize(job.file));
    if (counted <= jobBytes) return;
    progress_.bytesDone = SaturatingAdd(progress_.bytesDone, counted - jobBytes);
    jobBytes = counted;
  }

  // A file already at its destination with the manifest's size and hash.
  std::optional<JobOutcome> FindIntact(const Job& job) const {
    std::error_code ec;
    if (!fs::is_regular_file(job.destination, ec)) return std::nullopt;
    if (job.file.sizeBytes > 0) {
      const uintmax_t size = fs::file_size(job.destination, ec);
      if (ec || size != static_cast<uintmax_t>(job.file.sizeBytes)) return std::nullopt;
    }
    Result<std::string> hash = HashFile(job.destination);
    if (!hash.ok() || (!job.file.sha256.empty() && job.file.sha256 != hash.value())) return std::nullopt;
    return JobOutcome{std::move(hash).value(), true};
  }

  Result<JobOutcome> RunJob(const Job& job, int64_t& jobBytes) {
    if (std::optional<JobOutcome> intact = FindIntact(job)) return std::move(*intact);
    std::error_code ignored;
    // A failure shows when the temporary file cannot be created.
    fs::create_directories(job.destination.parent_path(), ignored);

    int32_t backoffMs = kFirstBackoffMs;
    bool checksumRetried = false;
    Error lastError;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (IsSet(cancel_)) return CancelledDownload();
      std::string url;
      int32_t urlGeneration = 0;
      {
        const std::lock_guard lock(mutex_);
        if (manifest_.expiresAtMs != 0 && manifest_.expiresAtMs - kExpiryMarginMs < client_.NowMs()) {
          Error error;
          if (!RefreshManifest(generation_, error)) return error;
        }
        const auto entry = index_.find(job.file.path);
        if (entry == index_.end()) {
          return Error(ErrorKind::Api, "the file is no longer in the pack", "not_in_manifest");
        }
        url = manifest_.files[entry->second].url;
        urlGeneration = generation_;
      }

      AttemptEnd end = Attempt(job, url, urlGeneration, jobBytes);
      if (end.next == Next::Finish) return std::move(end.result);
      lastError = std::move(end.result).error();
      if (end.next == Next::RetryAfterWait) {
        if (!options_.retryPassingFailures) return lastError;
        client_.Sleep(backoffMs, cancel_);
        backoffMs *= 2;
      } else if (lastError.kind == ErrorKind::Checksum) {
        if (checksumRetried) return lastError;
        checksumRetried = true;
      }
    }
    return lastError;
  }

  enum class Next { Finish, Retry, RetryAfterWait };
  // How one attempt ended: with the job's result, or with the error that a further attempt may mend.
  struct AttemptEnd {
    Next next;
    Result<JobOutcome> result;
  };

  // One transfer into a temporary file of its own, which is gone again when this returns unless it was
  // moved into place.
  AttemptEnd Attempt(const Job& job, const std::string& url, int32_t urlGeneration, int64_t& jobBytes) {
    // Asking again would only fill the disk as far once more.
    const AttemptEnd tooLargeEnd{Next::Finish, Error(ErrorKind::Io,
                                                     job.file.path + " is larger than " +
                                                         std::to_string(options_.maxFileBytes) + " bytes",
                                                     "too_large")};
    if (job.file.sizeBytes > options_.maxFileBytes) return tooLargeEnd;
    PartFile part(UniquePartPath(job.destination));
    if (!part.is_open()) return {Next::Finish, CannotWrite(part.path(), false)};

    Sha256 hash;
    int64_t received = 0;
    bool overlong = false;
    bool tooLarge = false;
    bool pastTotal = false;
    HeldBytes held(heldBytes_, options_.maxTotalBytes);
    auto lastReport = std::chrono::steady_clock::now();
    const BodySink sink = [&](const char* data, size_t size) {
      const int64_t chunk = static_cast<int64_t>(size);
      if (job.file.sizeBytes > 0 && chunk > job.file.sizeBytes - received) {
        // Longer than promised: stop now instead of filling the disk with what cannot match.
        overlong = true;
        received = SaturatingAdd(received, chunk);
        return false;
      }
      if (chunk > options_.maxFileBytes - received) {
        tooLarge = true;
        return false;
      }
      if (!held.Take(chunk)) {
        pastTotal = true;
        return false;
      }
      if (!part.Write(data, size)) return false;
      hash.Update(data, size);
      received += chunk;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport > kProgressInterval) {
        lastReport = now;
        const std::lock_guard lock(mutex_);
        CountBytesLocked(job, received, jobBytes);
        ReportProgressLocked(job.file.path);
      }
      return true;
    };

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    // The address is signed: nothing else is sent, no token, no API version.
    request.headers = {{"User-Agent", client_.userAgent()}};
    request.timeoutSeconds = options_.stallSeconds;
    request.maxBodyBytes = kMaxErrorBodyBytes;
    Result<HttpResponse> sent = client_.config().transport->Send(request, sink, cancel_);
    const bool written = part.Close();

    const auto mismatch = [&] {
      return AttemptEnd{Next::Retry, Error(ErrorKind::Checksum,
                                           "size or sha256 mismatch for " + job.file.path + " (" +
                                               std::to_string(received) + " bytes)",
                                           "checksum_mismatch")};
    };
    if (overlong) return mismatch();
    if (tooLarge) return tooLargeEnd;
    if (pastTotal) return {Next::Finish, PastTotal(job.file.path, options_.maxTotalBytes)};
    if (!sent.ok()) {
      if (sent.error().kind == ErrorKind::Cancelled) return {Next::Finish, CancelledDownload()};
      if (sent.error().kind == ErrorKind::Io && part.failed()) return {Next::Finish, CannotWrite(part.path(), true)};
      // An address that is not http(s), or no address at all, stays so however long one waits.
      if (sent.error().kind == ErrorKind::InvalidArgument) return {Next::Finish, std::move(sent).error()};
      return {Next::RetryAfterWait, std::move(sent).error()};
    }
    const int32_t status = sent.value().status;
    if (status == 403 || status == 410) {
      const std::lock_guard lock(mutex_);
      Error error;
      if (!RefreshManifest(urlGeneration, error)) return {Next::Finish, std::move(error)};
      error = Error(ErrorKind::Api, "the download link expired", "link_expired");
      error.httpStatus = status;
      return {Next::Retry, std::move(error)};
    }
    if (IsSuccessStatus(sent.value())) {
      if (!written) return {Next::Finish, CannotWrite(part.path(), true)};
      std::string hex = hash.Hex();
      if ((job.file.sizeBytes > 0 && received != job.file.sizeBytes) ||
          (!job.file.sha256.empty() && job.file.sha256 != hex)) {
        return mismatch();
      }
      if (!part.MoveTo(job.destination)) {
        return {Next::Finish,
                Error(ErrorKind::Io, "cannot move the file into place: " + job.destination.string(), "io")};
      }
      held.Keep();
      return {Next::Finish, JobOutcome{std::move(hex), false}};
    }
    Error error(ErrorKind::Api, "HTTP " + std::to_string(status) + " for " + job.file.path,
                "http_" + std::to_string(status));
    error.httpStatus = status;
    const bool retryable = status == 429 || status >= 500;
    return {retryable ? Next::RetryAfterWait : Next::Finish, std::move(error)};
  }

  Client& client_;
  const Target target_;
  const DownloadOptions& options_;
  const std::atomic<bool>* const cancel_;
  std::vector<Job> jobs_;
  std::atomic<int64_t> heldBytes_{0};  // written by the attempts and kept, against maxTotalBytes

  std::mutex mutex_;  // guards everything below
  DownloadManifest manifest_;
  std::map<std::string, size_t> index_;
  int32_t generation_ = 0;
  size_t nextJob_ = 0;
  DownloadReport report_;
  DownloadProgress progress_;
};

}  // namespace

bool IsPassingFailure(const Error& error) {
  return error.kind == ErrorKind::Network || error.httpStatus == 429 || error.httpStatus >= 500;
}

bool IsSuccessStatus(const HttpResponse& response) {
  return static_cast<uint32_t>(response.status - 200) < 100;
}

Result<DownloadReport> Client::Download(const Target& target, const fs::path& folder, const DownloadOptions& options,
                                        DownloadManifest* manifestOut) {
  Result<DownloadManifest> manifest = RequestDownload(target);
  if (!manifest.ok()) return std::move(manifest).error();
  // Without a flag of its own the download ends with the caller's CancelScope.
  const std::atomic<bool>* cancel = options.cancel != nullptr ? options.cancel : CancelScope::Current();
  DownloadRun run(*this, target, options, cancel, std::move(manifest).value());
  run.PlanJobs(folder);
  run.Run();
  if (manifestOut != nullptr) *manifestOut = std::move(run.manifest());
  if (IsSet(cancel)) return CancelledDownload();
  return std::move(run.report());
}

}  // namespace kelvara
