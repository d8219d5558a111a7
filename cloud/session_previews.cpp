// Previews for the browser: from the preview cache, else fetched from the sound's preview address.
#include <system_error>
#include <utility>

#include "cloud/cache_files.h"
#include "cloud/cloud_session.h"
#include "cloud/direct_download.h"
#include "core/audio_file.h"

namespace padloom {
namespace {

// A preview is a short sound in a small format: one larger than this is not fetched, and the cache's
// previews together hold no more than the second limit, the least recently played going first.
constexpr int64_t kMaxPreviewBytes = int64_t{16} << 20;
constexpr uint64_t kMaxPreviewCacheBytes = uint64_t{256} << 20;

}  // namespace

void CloudSession::RequestPreview(const std::string& id, const std::string& preview_url) {
  if (!IsValidSoundId(id) || preview_url.empty()) return;
  uint64_t request = 0;
  {
    std::lock_guard lock(mutex);
    view.preview_id = id;
    request = ++preview_request_;
  }
  PostTask(preview_worker_, [this, id, preview_url, request] { LoadPreviewNow(id, preview_url, request); },
           [this, request](const std::string&) { EndPreview(request); });
}

void CloudSession::StopPreview() {
  std::lock_guard lock(mutex);
  view.preview_id.clear();
  ++preview_request_;
}

void CloudSession::EndPreview(uint64_t request) {
  std::lock_guard lock(mutex);
  if (request == preview_request_) view.preview_id.clear();
}

// Previews fail silently: no status, no text, no delivery; the view only stops marking the row.
void CloudSession::LoadPreviewNow(const std::string& id, const std::string& preview_url, uint64_t request) {
  const std::filesystem::path cached = PreviewCacheFile(id);
  bool fetched = false;
  // A cached preview that does not decode is removed and fetched once more.
  for (int round = 0; round < 2 && !closing_ && !cached.empty(); ++round) {
    std::string error;
    if (!IsRegularFile(cached)) {
      if (!DownloadTo(preview_url, cached, error, &closing_, kMaxPreviewBytes)) break;
      fetched = true;
      TrimCacheFolder(cached, kMaxPreviewCacheBytes);
    } else {
      // Played again: the last to go when the cache is trimmed.
      std::error_code ec;
      std::filesystem::last_write_time(cached, std::filesystem::file_time_type::clock::now(), ec);
    }
    if (AudioBufferPtr buffer = LoadAudioFile(cached.string(), error, DecodeLimits{.stop = &closing_})) {
      Delivery delivery;
      delivery.kind = Delivery::Kind::Preview;
      delivery.id = id;
      delivery.buffer = std::move(buffer);
      Deliver(std::move(delivery));
      return;
    }
    if (closing_) return;
    std::error_code ec;
    if (!std::filesystem::remove(cached, ec) || fetched) break;
  }
  EndPreview(request);
}

}  // namespace padloom
