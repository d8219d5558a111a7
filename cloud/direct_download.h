#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/download.h"
#include "client/service_backoff.h"

namespace padloom {

// An address the plug-in fetches or opens by itself: http or https, nothing else.
bool IsFetchableAddress(std::string_view url);

// How a fetch failed.
enum class FetchFailure {
  ForGood,   // refused, not found, too large, not writable
  MayPass,   // an answer cut short or stalled, 429 or 5xx
  NoAnswer,  // no answer at all: the address could not be reached
};

// Whether two web addresses have one scheme, host and port (the scheme's port when none is given).
bool SameOrigin(std::string_view a, std::string_view b);

// Fetches `url` with a plain GET (no credentials, no service headers) through the module's shared
// transport into `dest`. The body goes to a temporary file of this call's own beside `dest`, which
// replaces `dest` only once it is complete and safely on disk; on failure it is removed and `dest` stays
// as it was. False with a lower-case `error` text on failure. `cancel` (may be null) ends the transfer;
// a body of more than `max_bytes` is refused. `backoff` (may be null) hears of the answer, or of its
// absence; `failure` (may be null) tells how a failure failed. A caller that asks for a `dest` and
// `url` another caller of this module is fetching waits for that fetch and takes its outcome;
// `take_existing`: a `dest` that is there by the time this call would fetch is taken as fetched.
bool DownloadTo(const std::string& url, const std::filesystem::path& dest, std::string& error,
                const std::atomic<bool>* cancel, int64_t max_bytes = kelvara::kMaxFileBytes,
                kelvara::ServiceBackoff* backoff = nullptr, FetchFailure* failure = nullptr,
                bool take_existing = false);

}  // namespace padloom
