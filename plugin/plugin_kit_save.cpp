// Saving: the kit document and the frozen requests the session carries out.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cloud/error_text.h"
#include "core/kit_json.h"
#include "plugin/plugin.h"

namespace padloom {
namespace {

constexpr char kUntitledKit[] = "Untitled kit";

}  // namespace

nlohmann::json PadloomPlugin::BuildKitDocument() const {
  nlohmann::json document = nlohmann::json::object();
  document["format"] = "Kelvara kit";
  document["title"] = meta.title.empty() ? kUntitledKit : meta.title;
  document["visibility"] = meta.visibility;
  if (!meta.id.empty()) document["id"] = meta.id;
  document["kit"] = KitToJson(kit, false);
  nlohmann::json listed = nlohmann::json::object();
  for (const Pad& pad : kit.pads) {
    if (pad.asset_id.empty() || listed.contains(pad.asset_id)) continue;
    if (const SoundInfo* info = FindSoundInfo(pad.asset_id); info != nullptr) {
      listed[pad.asset_id] = SoundInfoToJson(*info);
    }
  }
  document["sounds"] = std::move(listed);
  return document;
}

LocalUploads PadloomPlugin::LocalFilesToUpload() {
  LocalUploads uploads;
  const std::vector<std::string> ids = LocalIds(kit);
  if (ids.empty()) return uploads;
  std::map<std::string, CloudSession::SoundStatus> statuses;
  {
    std::lock_guard lock(Cloud().mutex);
    statuses = Cloud().view.sounds;
  }
  for (const std::string& id : ids) {
    const std::string path = id.substr(std::string_view("file:").size());
    std::string reason;
    // Read by no one here: the editor's thread never waits for a file. A file that turns out not to
    // be uploadable is named in the save's status.
    if (Cloud().WasUploaded(path)) continue;
    if (const auto decoded = buffers.find(id); decoded == buffers.end() || decoded->second == nullptr) {
      // Only what the decoder made a sound of is offered; a file that begins like one is not enough.
      const auto load = statuses.find(id);
      reason = load != statuses.end() && load->second.state == CloudSession::SoundState::Failed
                   ? load->second.message
                   : "it has not loaded yet";
    }
    if (reason.empty()) {
      uploads.files.push_back(path);
    } else {
      uploads.refused.push_back(path + " (" + reason + ")");
    }
  }
  return uploads;
}

bool PadloomPlugin::SaveKitToCloud(bool as_new, bool upload_local_files) {
  if (saving) return false;
  kit.volume = static_cast<float>(params[kParamVolume].load());
  CloudSession::SaveRequest request;
  if (!as_new && meta.editable) request.kit_id = meta.id;
  // Signed out, the save goes to a file: "Save as new" then takes a file of its own.
  if (!as_new) request.kit_file = kit_file;
  request.as_new = as_new;
  request.title = meta.title.empty() ? kUntitledKit : meta.title;
  request.visibility = meta.visibility;
  request.kit = kit;
  request.document = BuildKitDocument();
  request.upload_local_files = upload_local_files;
  return StartSave(std::move(request));
}

bool PadloomPlugin::SaveKitToFile() {
  if (saving) return false;
  kit.volume = static_cast<float>(params[kParamVolume].load());
  CloudSession::SaveRequest request;
  request.title = meta.title.empty() ? kUntitledKit : meta.title;
  request.document = BuildKitDocument();
  request.kit_file = kit_file;
  request.to_file = true;
  return StartSave(std::move(request));
}

bool PadloomPlugin::StartSave(CloudSession::SaveRequest request) {
  request.kit_revision = kit_revision;
  status.clear();
  // Until the result is back, the kit's service id is not known: a second save now would make a
  // second kit in the account and upload the same files again.
  saving = true;
  Cloud().SaveKit(std::move(request));
  return true;
}

}  // namespace padloom
