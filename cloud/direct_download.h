#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/download.h"

namespace padloom {

// An address the plug-in fetches or opens by itself: http or https, nothing else.
bool IsFetchableAddress(std::string_view url);

// Fetches `url` with a plain GET (no credentials, no service headers) through the module's shared
// transport into `dest`. The body goes to a temporary file of this call's own beside `dest`, which
// replaces `dest` only once it is complete and safely on disk; on failure it is removed and `dest` stays
// as it was. False with a lower-case `error` text on failure. `cancel` (may be null) ends the transfer;
// a body of more than `max_bytes` is refused. `may_pass` (may be null) tells whether a failure may pass
// by itself: no connection, a time-out or stall, 429 or 5xx.
bool DownloadTo(const std::string& url, const std::filesystem::path& dest, std::string& error,
                const std::atomic<bool>* cancel, int64_t max_bytes = kelvara::kMaxFileBytes,
                bool* may_pass = nullptr);

}  // namespace padloom
