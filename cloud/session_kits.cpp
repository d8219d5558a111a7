// Kits: the lists of the kits menu, and opening, saving and deleting kits in the account or as files.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/part_file.h"
#include "client/sha256.h"
#include "core/app_folder.h"
#include "cloud/cache_files.h"
#include "cloud/cloud_session.h"
#include "cloud/error_text.h"
#include "core/audio_file.h"
#include "core/file_io.h"
#include "core/kit_json.h"

namespace padloom {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalFilePrefix = "file:";
constexpr char kSoundPagePrefix[] = "https://kelvara.com/sounds/";
constexpr int32_t kMyKitsLimit = 50;
constexpr int32_t kPublicKitsLimit = 30;
constexpr int32_t kUploadTimeoutSeconds = 120;
// "Drums 2.json" to "Drums 9999.json": beyond that the folder is not one a person keeps.
constexpr int kMaxKitFileNumber = 9999;
constexpr char kMiddleDot[] = " \xC2\xB7 ";
constexpr std::string_view kOnThisComputer = "on this computer";
constexpr char kBeyondBoundsText[] = "larger or nested deeper than a kit can be";
constexpr std::string_view kSignInNote = " (sign in to save on Kelvara)";

// A kit file's JSON, read with the bounds of a service answer; null when it is none.
struct KitFileJson {
  nlohmann::json document;
  bool beyond_bounds = false;
};

KitFileJson ReadKitFileJson(const std::string& path) {
  KitFileJson read;
  std::string content;
  const FileReadStatus status = ReadRegularFile(path, kMaxKitFileBytes, content);
  read.beyond_bounds = status == FileReadStatus::TooLarge;
  if (status != FileReadStatus::Ok) return read;
  if (std::optional<nlohmann::json> parsed = ParseStoredJson(content, read.beyond_bounds)) {
    read.document = std::move(*parsed);
  }
  return read;
}

// The document when the file is a JSON object with a "kit" member, else null.
KitFileJson ReadKitDocument(const std::string& path) {
  KitFileJson read = ReadKitFileJson(path);
  if (!read.document.is_object() || !read.document.contains("kit")) read.document = nullptr;
  return read;
}

// A new kit file in the Kits folder under the first free name of "stem.json", "stem 2.json", ...:
// another kit's file is never replaced. `file` names the file written, or the one that failed, and
// `error` why it failed.
bool WriteNewKitFile(const std::string& stem, const std::string& text, fs::path& file, std::error_code& error) {
  const std::string kits = KitsFolder();
  file = kits.empty() ? fs::path(stem + ".json") : fs::path(kits) / (stem + ".json");
  error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (kits.empty()) return false;
  std::error_code ec;
  fs::create_directories(kits, ec);
  for (int number = 1; number <= kMaxKitFileNumber; ++number) {
    file = fs::path(kits) / (number == 1 ? stem + ".json" : stem + " " + std::to_string(number) + ".json");
    // A name seen taken costs no write; one taken meanwhile is refused by the exclusive create.
    if (const fs::file_type type = fs::symlink_status(file, ec).type();
        type != fs::file_type::not_found && type != fs::file_type::none) {
      continue;
    }
    const NewFileStatus status = CreateNewFile(file, text, &error);
    if (status != NewFileStatus::Exists) return status == NewFileStatus::Created;
  }
  error = std::make_error_code(std::errc::file_exists);
  return false;
}

// Why a write failed, as the user reads it: "permission denied", "read-only file system", ...
std::string WriteFailureText(const std::error_code& error) {
  std::string text = error.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string LocalPathOf(const std::string& id) { return id.substr(kLocalFilePrefix.size()); }

// The editor's name of kit pad k: bank letter and position, A01 to D16.
std::string KitPadName(int k) {
  const std::string position = std::to_string(k % kPadsPerBank + 1);
  return std::string(1, static_cast<char>('A' + k / kPadsPerBank)) + (position.size() < 2 ? "0" : "") + position;
}

bool IsAsciiJsonExtension(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension == ".json";
}

CloudSession::KitEntry ParsedLocalKitEntry(const fs::path& file) {
  CloudSession::KitEntry entry;
  entry.path = file.string();
  entry.title = file.stem().string();
  int pads = 0;
  const KitFileJson read = ReadKitFileJson(entry.path);
  const nlohmann::json& document = read.document;
  if (document.is_object()) {
    if (const auto title = document.find("title"); title != document.end() && title->is_string()) {
      entry.title = CutStoredText(title->get<std::string>());
    }
    static const nlohmann::json kNoKit = nlohmann::json::object();
    const auto member = document.find("kit");
    const Kit kit = KitFromJson(member == document.end() ? kNoKit : *member);
    pads = static_cast<int>(std::count_if(kit.pads.begin(), kit.pads.end(),
                                          [](const Pad& pad) { return !pad.asset_id.empty(); }));
  }
  entry.subtitle = std::string(kOnThisComputer) + kMiddleDot +
                   (read.beyond_bounds ? std::string(kBeyondBoundsText) : std::to_string(pads) + " pads");
  return entry;
}

// What the last scans made of each kit file, by path, with the file's time and size then: a file that
// did not change is not read again.
struct ScannedKitFile {
  fs::file_time_type written;
  uintmax_t size = 0;
  CloudSession::KitEntry entry;
};
std::mutex scanned_kit_files_mutex;
std::map<std::string, ScannedKitFile> scanned_kit_files;

CloudSession::KitEntry LocalKitEntry(const fs::path& file) {
  std::error_code time_ec;
  std::error_code size_ec;
  const fs::file_time_type written = fs::last_write_time(file, time_ec);
  const uintmax_t size = fs::file_size(file, size_ec);
  if (time_ec || size_ec) return ParsedLocalKitEntry(file);
  {
    const std::lock_guard lock(scanned_kit_files_mutex);
    const auto found = scanned_kit_files.find(file.string());
    if (found != scanned_kit_files.end() && found->second.written == written && found->second.size == size) {
      return found->second.entry;
    }
  }
  CloudSession::KitEntry entry = ParsedLocalKitEntry(file);
  const std::lock_guard lock(scanned_kit_files_mutex);
  scanned_kit_files[file.string()] = {written, size, entry};
  return entry;
}

// Files no longer in the folder are forgotten.
void ForgetUnlistedKitFiles(const std::vector<CloudSession::KitEntry>& listed) {
  const std::lock_guard lock(scanned_kit_files_mutex);
  std::erase_if(scanned_kit_files, [&](const auto& scanned) {
    return std::none_of(listed.begin(), listed.end(), [&](const auto& entry) { return entry.path == scanned.first; });
  });
}

// The uploaded bytes go where sound loading looks before any download, under the sound's new id: the
// pad plays on this computer after a restart, also when the file itself is moved, gone or changed.
// Copied in pieces from the open file, and kept only when they still hash as the bytes sent.
void KeepUploadedSound(const kelvara::UploadableSound& sound, const std::string& asset_id,
                       const std::atomic<bool>* stop) {
  constexpr size_t kPieceBytes = size_t{1} << 20;
  const fs::path cached = SoundCacheFile(asset_id);
  if (cached.empty()) return;
  std::error_code ec;
  fs::create_directories(cached.parent_path(), ec);
  // Written beside under a new name and renamed over: the cache never holds half a sound, and nothing
  // planted in it is written through.
  kelvara::PartFile part(kelvara::UniquePartPath(cached));
  if (!part.is_open()) return;
  kelvara::Sha256 hash;
  std::vector<char> piece(kPieceBytes);
  for (uint64_t done = 0; done < static_cast<uint64_t>(sound.size);) {
    const size_t got = sound.ReadAt(done, piece.data(), piece.size());
    if (got == 0 || stop->load() || !part.Write(piece.data(), got)) return;
    hash.Update(piece.data(), got);
    done += got;
  }
  if (hash.Hex() == sound.sha256) part.MoveTo(cached);
}

std::vector<CloudSession::KitEntry> ServiceKitEntries(const std::vector<kelvara::KitSummary>& summaries, bool own) {
  std::vector<CloudSession::KitEntry> entries;
  for (const kelvara::KitSummary& summary : summaries) {
    entries.push_back({summary.id, "", summary.title, KitSubtitle(summary, own)});
  }
  return entries;
}

}  // namespace

std::string KitSubtitle(const kelvara::KitSummary& summary, bool own) {
  const kelvara::KitOwner& owner = summary.owner;
  const std::string first = own ? summary.visibility : "by " + (owner.handle.empty() ? owner.name : owner.handle);
  return first + kMiddleDot + std::to_string(summary.padCount) + " pads";
}

std::vector<CloudSession::KitEntry> ScanLocalKits() {
  std::vector<CloudSession::KitEntry> kits;
  const std::string folder = KitsFolder();
  if (folder.empty()) return kits;
  std::error_code ec;
  // The folder may go or change while it is read: the step to the next entry ends the scan then,
  // where the throwing form would end the host.
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    std::error_code type_ec;
    if (!entry->is_regular_file(type_ec) || !IsAsciiJsonExtension(entry->path())) continue;
    kits.push_back(LocalKitEntry(entry->path()));
  }
  ForgetUnlistedKitFiles(kits);
  // The menu shows an empty title as the untitled kit's.
  const auto shown = [](const CloudSession::KitEntry& entry) -> std::string_view {
    return entry.title.empty() ? std::string_view("Untitled kit") : std::string_view(entry.title);
  };
  std::sort(kits.begin(), kits.end(), [&](const auto& a, const auto& b) {
    return shown(a) != shown(b) ? shown(a) < shown(b) : a.path < b.path;
  });
  // Kits of one title are told apart by their file names, in place of where they are.
  for (size_t i = 0; i < kits.size(); ++i) {
    const bool shared = (i > 0 && shown(kits[i - 1]) == shown(kits[i])) ||
                        (i + 1 < kits.size() && shown(kits[i + 1]) == shown(kits[i]));
    if (shared && kits[i].subtitle.starts_with(kOnThisComputer)) {
      kits[i].subtitle.replace(0, kOnThisComputer.size(), fs::path(kits[i].path).filename().string());
    }
  }
  return kits;
}

std::vector<std::string> LocalIds(const Kit& kit) {
  std::vector<std::string> ids;
  for (const Pad& pad : kit.pads) {
    const std::string& id = pad.asset_id;
    if (IsLocalFileId(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

kelvara::Result<kelvara::UploadableSound> OpenPlayableSound(const std::string& path, const std::atomic<bool>* stop) {
  kelvara::Result<kelvara::UploadableSound> opened = kelvara::OpenUploadableSound(path, stop);
  if (!opened.ok()) return opened;
  const kelvara::UploadableSound& sound = opened.value();
  LoadError error;
  // Only the decode tells a sound from a file that merely begins like one; it keeps no sample, so the
  // check holds nothing of the instance's total.
  const ReadBytesAt read = [&sound](uint64_t offset, void* destination, size_t count) {
    return sound.ReadAt(offset, destination, count);
  };
  if (!CheckAudioDecodes(static_cast<uint64_t>(sound.size), read, error, DecodeLimits{.stop = stop})) {
    if (stop != nullptr && stop->load()) return kelvara::CancelledError();
    return kelvara::Error(kelvara::ErrorKind::InvalidArgument, sound.fileName + " does not play here (" + error.text + ")",
                          "unsupported_file");
  }
  return opened;
}

std::string SoundPageUrl(std::string_view id) { return kSoundPagePrefix + std::string(id); }

std::string CloudSession::KitPageUrl(const std::string& kit_id) const {
  return kelvara::KitWebLink(client_->webBase(), kit_id);
}

void CloudSession::LoadKits() {
  UpdateView([](View& v) {
    v.kits_loading = true;
    v.kits_error.clear();
  });
  PostTask(kits_worker_, [this] { RunKitList(); }, [this](const std::string& reason) {
    UpdateView([&](View& v) {
      v.kits_loading = false;
      v.kits_error = "Could not load the kits: " + reason;
    });
  });
}

void CloudSession::RunKitList() {
  std::vector<KitEntry> mine;
  std::vector<KitEntry> public_kits;
  std::string error;
  if (client_->IsSignedIn()) {
    kelvara::Result<std::vector<kelvara::KitSummary>> listed = client_->ListKits({"mine", kMyKitsLimit, 0});
    if (listed.ok()) {
      mine = ServiceKitEntries(listed.value(), true);
    } else {
      HandleSignedOutError(listed.error());
      error = ErrorText(listed.error());
    }
  }
  kelvara::Result<std::vector<kelvara::KitSummary>> listed = client_->ListKits({"public", kPublicKitsLimit, 0});
  if (listed.ok()) {
    public_kits = ServiceKitEntries(listed.value(), false);
  } else if (error.empty()) {
    error = ErrorText(listed.error());
  }
  std::vector<KitEntry> local = ScanLocalKits();
  UpdateView([&](View& v) {
    v.kits_loading = false;
    v.my_kits = std::move(mine);
    v.public_kits = std::move(public_kits);
    v.kits_error = std::move(error);
    v.local_kits = std::move(local);
  });
}

void CloudSession::OpenKit(const std::string& kit_id) {
  UpdateView([](View& v) {
    v.kit_busy = true;
    SetKitStatus(v, "Loading kit...");
  });
  PostTask(kit_io_worker_, [this, kit_id] { OpenKitNow(kit_id); }, [this](const std::string& reason) {
    UpdateView([&](View& v) {
      v.kit_busy = false;
      SetKitStatus(v, "Could not load the kit: " + reason);
    });
  });
}

void CloudSession::OpenKitNow(const std::string& kit_id) {
  kelvara::Result<kelvara::CloudKit> kit = client_->GetKit(kit_id);
  if (!kit.ok()) {
    HandleSignedOutError(kit.error());
    const std::string text = kit.error().httpStatus == 404 ? "Kit not found, or it is private."
                                                            : "Could not load the kit: " + ErrorText(kit.error());
    UpdateView([&](View& v) {
      v.kit_busy = false;
      SetKitStatus(v, text);
    });
    return;
  }
  Delivery opened;
  opened.kind = Delivery::Kind::KitOpened;
  opened.cloud_kit = std::move(kit).value();
  DeliverWithView(std::move(opened), [](View& v) {
    v.kit_busy = false;
    SetKitStatus(v, {});
  });
}

void CloudSession::OpenKitFile(const std::string& path_utf8) {
  PostTask(kit_io_worker_, [this, path_utf8] { OpenKitFileNow(path_utf8); }, [this](const std::string& reason) {
    UpdateView([&](View& v) { SetKitStatus(v, "Could not load the kit: " + reason); });
  });
}

void CloudSession::OpenKitFileNow(const std::string& path_utf8) {
  KitFileJson read = ReadKitDocument(path_utf8);
  if (read.document.is_null()) {
    const std::string text =
        read.beyond_bounds ? "That file is " + std::string(kBeyondBoundsText) + "." : "That file is not a kit.";
    UpdateView([&](View& v) { SetKitStatus(v, text); });
    return;
  }
  nlohmann::json& document = read.document;
  Delivery opened;
  opened.kind = Delivery::Kind::KitOpened;
  opened.path = path_utf8;
  opened.document = std::move(document);
  // An error left by an earlier attempt no longer describes the kit now open.
  DeliverWithView(std::move(opened), [](View& v) { SetKitStatus(v, {}); });
}

void CloudSession::SetKitStatus(View& v, std::string text) {
  v.kit_status = std::move(text);
  v.kit_status_sign_in_note = std::string::npos;
  ++v.kit_status_serial;
}

void CloudSession::DropSignInNote(View& v) {
  // The same message made true: not a new one.
  const std::string::size_type at = v.kit_status_sign_in_note;
  if (at != std::string::npos && v.kit_status.compare(at, kSignInNote.size(), kSignInNote) == 0) {
    v.kit_status.erase(at, kSignInNote.size());
  }
  v.kit_status_sign_in_note = std::string::npos;
}

void CloudSession::SaveKit(SaveRequest request) {
  UpdateView([](View& v) {
    v.kit_busy = true;
    SetKitStatus(v, "Saving...");
  });
  const uint64_t revision = request.kit_revision;
  // A save that throws still ends in its KitSaved: the core holds further saves until then.
  PostTask(kit_io_worker_, [this, request = std::move(request)]() mutable { SaveKitNow(request); },
           [this, revision](const std::string& reason) {
             Delivery saved;
             saved.kind = Delivery::Kind::KitSaved;
             saved.kit_revision = revision;
             DeliverWithView(std::move(saved), [&](View& v) {
               v.kit_busy = false;
               SetKitStatus(v, "Not saved: " + reason + ". Kits > Save as a file keeps it on this computer.");
             });
           });
}

void CloudSession::SaveKitNow(SaveRequest& request) {
  if (request.to_file) {
    WriteKitFile(request, false);
  } else if (!client_->IsSignedIn()) {
    // A check that closing cut short says nothing of the sign-in: no file stands in for the save then.
    if (closing_) return;
    WriteKitFile(request, true);
  } else {
    SaveToAccount(request);
  }
}

std::optional<std::string> CloudSession::UploadedSoundOf(const std::string& sha256) {
  std::lock_guard lock(mutex);
  const auto found = uploaded_sounds_.find(sha256);
  if (account_id_.empty() || found == uploaded_sounds_.end()) return std::nullopt;
  return found->second;
}

void CloudSession::RememberUploadedSound(const std::string& path, const std::string& sha256,
                                         const std::string& asset_id) {
  std::lock_guard lock(mutex);
  if (account_id_.empty()) return;
  uploaded_sounds_[sha256] = asset_id;
  uploaded_paths_.insert(path);
}

bool CloudSession::WasUploaded(const std::string& path) {
  std::lock_guard lock(mutex);
  return !account_id_.empty() && uploaded_paths_.contains(path);
}

void CloudSession::SaveToAccount(SaveRequest& request) {
  std::map<std::string, std::string> uploaded;
  // What was not uploaded, each file named once.
  std::vector<std::string> upload_notes;
  {
    const std::vector<std::string> ids = LocalIds(request.kit);
    bool upload_failed = false;
    for (size_t i = 0; i < ids.size(); ++i) {
      // A first upload that failed (no e-mail confirmation, no quota) fails for the others too.
      if (upload_failed && uploaded.empty()) break;
      // Not asked to upload: only a file this session sent before is looked at, to give its pads the
      // sound it became when its content is still the same.
      if (!request.upload_local_files && !WasUploaded(LocalPathOf(ids[i]))) continue;
      const std::string name = fs::path(LocalPathOf(ids[i])).filename().string();
      if (request.upload_local_files) {
        UpdateView([&](View& v) {
          SetKitStatus(v, "Uploading " + std::to_string(i + 1) + " of " + std::to_string(ids.size()) + ": " + name +
                              "...");
        });
      }
      // Judged by the decoder: the bytes that play here are the bytes sent and kept.
      kelvara::Result<kelvara::UploadableSound> sound = OpenPlayableSound(LocalPathOf(ids[i]), &closing_);
      if (closing_) return;
      if (!sound.ok()) {
        // A file the rule refuses is named, and the other files still go.
        upload_notes.push_back(ErrorText(sound.error()));
        continue;
      }
      // Content this session already sent to the account is the same sound: its pads get that sound.
      if (const std::optional<std::string> known = UploadedSoundOf(sound.value().sha256)) {
        uploaded[ids[i]] = *known;
        continue;
      }
      if (!request.upload_local_files) continue;
      kelvara::Result<kelvara::Upload> upload = client_->UploadSound(sound.value(), true, &closing_, kUploadTimeoutSeconds);
      if (closing_) return;
      // A sound id of another form would be written as an empty pad: that upload did not work.
      if (upload.ok() && IsCloudAssetId(upload.value().assetId)) {
        uploaded[ids[i]] = upload.value().assetId;
        RememberUploadedSound(LocalPathOf(ids[i]), sound.value().sha256, upload.value().assetId);
        KeepUploadedSound(sound.value(), upload.value().assetId, &closing_);
        continue;
      }
      upload_failed = true;
      if (!upload.ok()) HandleSignedOutError(upload.error());
      if (upload.ok()) {
        upload_notes.push_back(name + ": the service gave no usable sound id");
      } else if (upload.error().httpStatus == 403) {
        upload_notes.push_back("confirm your email on Kelvara to upload sounds");
      } else {
        upload_notes.push_back(name + ": " + ErrorText(upload.error()));
      }
    }
    for (Pad& pad : request.kit.pads) {
      if (const auto found = uploaded.find(pad.asset_id); found != uploaded.end()) pad.asset_id = found->second;
    }
  }
  // The service form leaves every pad without a service id empty: no local path ever reaches the
  // account, and no save says all went well while a pad lost its sound.
  std::string dropped_names;
  int dropped_pads = 0;
  for (size_t k = 0; k < request.kit.pads.size(); ++k) {
    const std::string& id = request.kit.pads[k].asset_id;
    if (id.empty() || IsCloudAssetId(id)) continue;
    ++dropped_pads;
    dropped_names += (dropped_names.empty() ? "" : ", ") + KitPadName(static_cast<int>(k));
  }

  kelvara::KitSave save;
  save.title = request.title;
  save.visibility = request.visibility;
  save.data = KitToJson(request.kit, true);
  std::string kit_id = request.kit_id;
  std::optional<kelvara::Error> failure;
  if (!kit_id.empty()) {
    if (kelvara::Result<void> updated = client_->UpdateKit(kit_id, save); !updated.ok()) failure = updated.error();
  } else if (kelvara::Result<std::string> created = client_->CreateKit(save); created.ok()) {
    kit_id = created.value();
  } else {
    failure = created.error();
  }

  // Every save ends in one KitSaved, also a failed one: the core holds further saves until then.
  Delivery saved;
  saved.kind = Delivery::Kind::KitSaved;
  saved.kit_revision = request.kit_revision;
  saved.uploaded = std::move(uploaded);
  if (failure.has_value()) {
    HandleSignedOutError(*failure);
    // Deleted elsewhere: the kit can still go to the account as a new one.
    const std::string text = failure->httpStatus == 404 && !request.kit_id.empty()
                                 ? std::string("Not saved: this kit is no longer on Kelvara. Save as new keeps it there.")
                                 : "Not saved: " + EndSentence(ErrorText(*failure)) +
                                       " Kits > Save as a file keeps it on this computer.";
    DeliverWithView(std::move(saved), [&](View& v) {
      v.kit_busy = false;
      SetKitStatus(v, text);
    });
    return;
  }
  std::string text = "Saved on Kelvara.";
  if (dropped_pads != 0) {
    std::string notes;
    for (const std::string& note : upload_notes) notes += (notes.empty() ? "" : "; ") + note;
    text = "Saved; " + std::to_string(dropped_pads) + " pad(s) with files from this computer are empty on Kelvara: " +
           dropped_names + (notes.empty() ? "." : " (" + notes + ").");
  }
  if (!saved.uploaded.empty()) {
    // The service's records of the uploaded sounds (their addresses) for the pads that now use them.
    if (kelvara::Result<kelvara::CloudKit> fetched = client_->GetKit(kit_id); fetched.ok()) {
      saved.cloud_kit = std::move(fetched).value();
    }
  }
  saved.kit_id = std::move(kit_id);
  DeliverWithView(std::move(saved), [&](View& v) {
    v.kit_busy = false;
    SetKitStatus(v, text);
  });
}

void CloudSession::WriteKitFile(const SaveRequest& request, bool signed_out) {
  const std::string text = DumpJson(request.document, 1);
  fs::path file;
  std::error_code error;
  bool written = false;
  std::string where;
  if (!request.kit_file.empty() && !ReadKitDocument(request.kit_file).document.is_null()) {
    // A kit opened through a symbolic link is the file the link names: that file is replaced in its own
    // folder, and the link stays as it is.
    std::error_code resolve_error;
    const fs::path named = fs::canonical(request.kit_file, resolve_error);
    file = resolve_error ? fs::path(request.kit_file) : named;
    // Written beside and renamed over: a failed write never destroys the kit file it replaces.
    written = ReplaceFile(file, text, &error);
    // The kit keeps the path it was opened by.
    if (written) file = request.kit_file;
    // A kit from a folder that cannot be written (a read-only share or stick) still gets saved: as a
    // new file in the Kits folder, and the status says where.
    const fs::path kits = KitsFolder();
    std::error_code same_error;
    if (!written && !kits.empty() && !fs::equivalent(file.parent_path(), kits, same_error)) {
      where = " " + file.string() + " could not be written: " + WriteFailureText(error) + ".";
      written = WriteNewKitFile(KitFileName(request.title), text, file, error);
    }
  } else {
    written = WriteNewKitFile(KitFileName(request.title), text, file, error);
  }
  Delivery saved;
  saved.kind = Delivery::Kind::KitSaved;
  saved.kit_revision = request.kit_revision;
  if (written) saved.path = file.string();
  std::string status = "Could not write " + file.string() + ": " + WriteFailureText(error);
  std::string::size_type sign_in_note = std::string::npos;
  if (written) {
    // A kit saved as new, or away from the file it came from, is named: otherwise the user could not
    // tell which of two files of one title holds it.
    status = "Saved on this computer";
    if (request.as_new || !where.empty()) status += " as " + file.string();
    if (signed_out) {
      sign_in_note = status.size();
      status += kSignInNote;
    }
    status += "." + where;
  }
  // The kits menu may be open: its list of kit files shows the new one. Only that list changed.
  std::vector<KitEntry> local = written ? ScanLocalKits() : std::vector<KitEntry>{};
  DeliverWithView(std::move(saved), [&](View& v) {
    v.kit_busy = false;
    SetKitStatus(v, status);
    v.kit_status_sign_in_note = sign_in_note;
    if (written) v.local_kits = std::move(local);
  });
}

void CloudSession::DeleteKit(const std::string& kit_id, const std::string& local_path) {
  PostTask(kit_io_worker_, [this, kit_id, local_path] { DeleteKitNow(kit_id, local_path); },
           [this](const std::string& reason) {
             UpdateView([&](View& v) { SetKitStatus(v, "Not deleted: " + reason); });
           });
}

void CloudSession::DeleteKitNow(const std::string& kit_id, const std::string& local_path) {
  if (!local_path.empty()) {
    DeleteKitFile(local_path);
    return;
  }
  std::string message = "Deleted.";
  if (kelvara::Result<void> deleted = client_->DeleteKit(kit_id); !deleted.ok()) {
    HandleSignedOutError(deleted.error());
    message = "Not deleted: " + ErrorText(deleted.error());
  }
  UpdateView([&](View& v) { SetKitStatus(v, message); });
  // The kits menu may be open: its lists no longer show the deleted kit.
  LoadKits();
}

void CloudSession::DeleteKitFile(const std::string& local_path) {
  std::string message = "Not deleted.";
  // Only a kit file is removed: the path may come from a restored state and name any file.
  if (!ReadKitDocument(local_path).document.is_null()) {
    std::error_code ec;
    if (fs::remove(local_path, ec)) message = "Deleted.";
  }
  // The kits menu may be open: its list of kit files no longer shows the deleted one.
  std::vector<KitEntry> local = ScanLocalKits();
  UpdateView([&](View& v) {
    SetKitStatus(v, message);
    v.local_kits = std::move(local);
  });
}

}  // namespace padloom
