// The plug-in state through the host's "clap.state" streams: save and load of one instance.

#include <utility>

#include "core/app_folder.h"
#include "core/kit_json.h"
#include "core/plugin_state.h"
#include "plugin/plugin.h"
#include "plugin/plugin_clap.h"

namespace padloom {

// Builds the stored document from the kit, meta and kit file passed in, not from the members. It
// takes the volume from the live parameter and records every registered parameter, the
// tempo-follow flag, the unsaved mark and the editor's bank and selection.
StateDocument PadloomPlugin::StateWith(const Kit& state_kit, const KitMeta& state_meta,
                                       const std::map<std::string, SoundInfo>& new_sounds,
                                       const std::string& state_kit_file) const {
  StateDocument document;
  document.kit = state_kit;
  document.kit.volume = static_cast<float>(GetParam(kParamVolume));
  document.meta = state_meta;
  // Only the pads' sounds are written.
  for (const Pad& pad : state_kit.pads) {
    if (pad.asset_id.empty()) continue;
    // A sound passed in `new_sounds` wins over one the instance already knows; a pad whose id is
    // in neither gets no sound entry.
    if (const auto found = new_sounds.find(pad.asset_id); found != new_sounds.end()) {
      document.sounds[pad.asset_id] = found->second;
    } else if (const SoundInfo* known = FindSoundInfo(pad.asset_id); known != nullptr) {
      document.sounds[pad.asset_id] = *known;
    }
  }
  for (const ParamInfo& param : ParamRegistry()) document.params[param.id] = GetParam(param.id);
  document.follow_host_tempo = follow_host_tempo.load(std::memory_order_relaxed);
  document.unsaved = unsaved;
  document.kit_file = state_kit_file;
  document.ui = StateUi{bank, selected};
  return document;
}

bool PadloomPlugin::SaveStateText(std::string& out) {
  // The live kit's volume is synced too, so the kit held in memory matches what is written.
  kit.volume = static_cast<float>(GetParam(kParamVolume));
  // No new sounds: only sound infos the instance already knows are written. If StateText fails,
  // `out` is left untouched and the call returns false.
  std::optional<std::string> text = StateText(StateWith(kit, meta, {}, kit_file));
  if (!text) return false;
  out = std::move(*text);
  return true;
}

bool PadloomPlugin::LoadState(const clap_istream* stream) {
  const std::optional<std::string> text = ReadStateStream(stream);
  return text.has_value() && LoadStateText(*text);
}

bool PadloomPlugin::LoadStateText(const std::string& text) {
  bool beyond_bounds = false;
  // ReadStateText sets `beyond_bounds` when it refuses the text for its size or nesting depth.
  std::optional<StateDocument> document = ReadStateText(text, KitsFolder(), &beyond_bounds);
  if (!document) {
    // The host only learns that the load failed: the editor says why.
    if (beyond_bounds) status = "The host's stored state was refused: it is larger or nested deeper than a state can be.";
    return false;
  }
  // Every parameter is reset to its default first, so one missing from the stored document does
  // not keep the previous value; stored values are clamped.
  for (const ParamInfo& param : ParamRegistry()) params[param.id].store(param.default_value, std::memory_order_relaxed);
  for (const auto& [id, value] : document->params) params[id].store(ClampParam(id, value), std::memory_order_relaxed);
  follow_host_tempo.store(document->follow_host_tempo, std::memory_order_relaxed);
  // The stored parameter wins over the kit's own volume, which InstallKit takes over.
  const double volume = GetParam(kParamVolume);
  InstallKit(std::move(document->kit), document->meta, std::move(document->sounds));
  params[kParamVolume].store(volume, std::memory_order_relaxed);
  unsaved = document->unsaved;
  kit_file = std::move(document->kit_file);
  status = RefusedPartsText(document->refused_sound_ids, document->refused_addresses);
  // Older or partial states may lack the editor part; then bank and selection stay as they were.
  if (document->ui) {
    bank = document->ui->bank;
    selected = document->ui->selected;
  }
  // Values changed behind the host's back, so it is asked to rescan them, but only when it offers
  // that call.
  if (host_params != nullptr && host_params->rescan != nullptr) host_params->rescan(host, CLAP_PARAM_RESCAN_VALUES);
  return true;
}

namespace {

// The instance is kept in `plugin_data`.
PadloomPlugin& Self(const clap_plugin* plugin) { return *static_cast<PadloomPlugin*>(plugin->plugin_data); }

bool Save(const clap_plugin* plugin, const clap_ostream* stream) noexcept {
  std::string text;
  // The stream is written only when the text was built; either failure returns false to the host.
  return Self(plugin).SaveStateText(text) && WriteStateStream(stream, text);
}

bool Load(const clap_plugin* plugin, const clap_istream* stream) noexcept { return Self(plugin).LoadState(stream); }

// Static table, so the pointer returned below stays valid for the host.
constexpr clap_plugin_state kState = {Save, Load};

}  // namespace

const clap_plugin_state* StateExtension() { return &kState; }

}  // namespace padloom
