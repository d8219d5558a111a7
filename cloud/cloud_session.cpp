#include "cloud/cloud_session.h"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/app_folder.h"
#include "cloud/shared_client.h"
#include "core/audio_file.h"
#include "core/audio_file_cache.h"
#include "core/file_io.h"
#include "core/kit_json.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalFilePrefix = "file:";
constexpr size_t kKitFileNameBytes = 80;

std::mutex retry_pauses_mutex;
SoundRetryPauses retry_pauses;  // guarded by retry_pauses_mutex

bool IsKitFileNameByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == ' ' ||
         byte == '(' || byte == ')' || byte == '-' || byte == '_' || byte >= 0x80;
}

}  // namespace

bool IsValidSoundId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string KitFileName(std::string_view title) {
  std::string name;
  for (const char c : title) name.push_back(IsKitFileNameByte(static_cast<unsigned char>(c)) ? c : '_');
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = "Untitled kit";
  if (name.size() > kKitFileNameBytes) {
    // Never end inside a multi-byte character: step back over continuation bytes to its lead byte.
    size_t cut = kKitFileNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

void SetSoundRetryPauses(SoundRetryPauses pauses) {
  std::lock_guard lock(retry_pauses_mutex);
  retry_pauses = pauses;
}

CloudSession::CloudSession(std::function<void()> notify, SoundTotal* sound_total)
    : client_(SharedClient()), notify_(std::move(notify)), sound_total_(sound_total) {
  {
    std::lock_guard lock(retry_pauses_mutex);
    retry_pauses_ = retry_pauses;
  }
  retry_jitter_ = kelvara::JitterSeed(this);
  PostTask(account_worker_, [this] { CheckAccount(); }, [this](const std::string& reason) { AccountFailed(reason); });
}

CloudSession::~CloudSession() {
  // Raised first, so that no task starts or notifies from here on.
  closing_.exchange(true);
  {
    std::lock_guard lock(mutex);
    cancel_sign_in_->exchange(true);
  }
  // A notify that began before the flag was raised ends before the host starts taking the plug-in apart.
  { std::lock_guard wait_for_notify(notify_mutex_); }
  kit_io_worker_.Stop();
  sound_worker_.Stop();
  local_worker_.Stop();
  kits_worker_.Stop();
  preview_worker_.Stop();
  search_worker_.Stop();
  account_worker_.Stop();
}

bool CloudSession::CopyViewIfChanged(View& copy, uint64_t& seen) {
  // Locked past the counting: this read is no change.
  std::lock_guard lock(mutex.mutex_);
  if (mutex.unlocks_ == seen) return false;
  copy = view;
  seen = mutex.unlocks_;
  return true;
}

std::vector<CloudSession::Delivery> CloudSession::TakeDeliveries() {
  std::vector<Delivery> taken;
  // The pump takes deliveries at every editor frame and leaves the view as it is: not a change the
  // editor must copy.
  std::lock_guard lock(mutex.mutex_);
  taken.swap(outbox_);
  // Once the core holds a sound it may let it go again; asking for it later must load it anew.
  for (const Delivery& delivery : taken) {
    if (delivery.kind == Delivery::Kind::Sound) requested_.erase(delivery.id);
  }
  return taken;
}

void CloudSession::RequestLocalFile(const std::string& id) {
  {
    // The pump asks for every missing sound each time; asking changes no view.
    std::lock_guard lock(mutex.mutex_);
    if (!requested_.insert(id).second) return;
  }
  SetSound(id, SoundState::Loading, "Loading...", false);
  PostTask(local_worker_, [this, id] {
    if (closing_) return;
    // An id without the prefix names no file and fails like a missing one.
    const std::string path = id.starts_with(kLocalFilePrefix) ? id.substr(kLocalFilePrefix.size()) : std::string();
    PadSound sound = LoadPadSound(path, true);
    if (!sound.buffer) {
      FailLoad(id, "Local file: ", sound.error);
      return;
    }
    DeliverSound(id, std::move(sound));
  }, [this, id](const std::string& reason) { SoundFailed(id, reason); });
}

CloudSession::PadSound CloudSession::LoadPadSound(const std::string& path, bool shared) {
  PadSound sound;
  sound.reservation = std::make_shared<SoundReservation>(sound_total_);
  const DecodeLimits limits{.stop = &closing_, .reservation = sound.reservation.get()};
  sound.buffer = shared ? LoadSharedAudioFile(path, sound.error, limits) : LoadAudioFile(path, sound.error, limits);
  return sound;
}

void CloudSession::FailLoad(const std::string& id, const std::string& prefix, const LoadError& error) {
  SetSound(id, SoundState::Failed, error.kind == LoadFailure::OverTotal ? kTooMuchSoundText : prefix + error.text, false);
}

void CloudSession::SoundFailed(const std::string& id, const std::string& reason) {
  SetSound(id, SoundState::Failed, "Could not load: " + reason, false);
}

void CloudSession::RefuseSound(const std::string& id, const std::string& message) {
  {
    std::lock_guard lock(mutex.mutex_);
    requested_.insert(id);
  }
  SetSound(id, SoundState::Failed, message, false);
}

void CloudSession::UpdateView(const std::function<void(View&)>& change) {
  std::lock_guard lock(mutex);
  change(view);
}

void CloudSession::Deliver(Delivery delivery) {
  {
    std::lock_guard lock(mutex);
    outbox_.push_back(std::move(delivery));
  }
  Notify();
}

void CloudSession::DeliverWithView(Delivery delivery, const std::function<void(View&)>& change) {
  {
    std::lock_guard lock(mutex);
    change(view);
    outbox_.push_back(std::move(delivery));
  }
  Notify();
}

void CloudSession::SetSound(const std::string& id, SoundState state, const std::string& message,
                            bool retry_after_sign_in) {
  std::lock_guard lock(mutex);
  view.sounds[id] = SoundStatus{state, message, retry_after_sign_in};
  // Loaded, or failed for good: the next failure starts from the first pause again.
  if (state != SoundState::Loading) retries_.erase(id);
}

}  // namespace padloom
