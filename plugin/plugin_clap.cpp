/*
 * Fills the C function table a CLAP host calls. Each noexcept callback recovers the PadloomPlugin
 * from plugin_data and forwards to the member of the same name. MakeClapPlugin puts the
 * descriptor, the instance pointer and these callbacks into one record, which the instance keeps
 * as its `clap` field. GetExtension answers port, parameter, state and host-notice ids, and passes
 * every other id to the editor's lookup. The ports are fixed: one stereo main output and one note
 * input.
 */
#include "plugin/plugin_clap.h"

#include <cstring>
#include <new>
#include <string_view>

#include "core/clap_abi/host_notice.h"

#include "plugin/bounded_copy.h"
#include "plugin/plugin.h"
#include "plugin/plugin_entry.h"
#include "plugin/plugin_gui.h"

namespace padloom {
namespace {

// There is no null check here: the host must pass the exact record MakeClapPlugin built.
PadloomPlugin& Self(const clap_plugin* plugin) { return *static_cast<PadloomPlugin*>(plugin->plugin_data); }

// ---- ports: one stereo main output, one note input ----

uint32_t AudioPortCount(const clap_plugin*, bool is_input) noexcept { return is_input ? 0 : 1; }

// This matches AudioPortCount: the input side, any index other than 0 and a null info all return
// false.
bool AudioPortGet(const clap_plugin*, uint32_t index, bool is_input, clap_audio_port_info* info) noexcept {
  if (is_input || index != 0 || info == nullptr) return false;
  info->id = 0;
  // sizeof on the array field gives its capacity, and CopyTerminated cuts the name to fit and
  // terminates it.
  CopyTerminated(info->name, sizeof info->name, "Main Out");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = 2;
  info->port_type = CLAP_PORT_STEREO;
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

constexpr clap_plugin_audio_ports kAudioPorts = {AudioPortCount, AudioPortGet};

uint32_t NotePortCount(const clap_plugin*, bool is_input) noexcept { return is_input ? 1 : 0; }

bool NotePortGet(const clap_plugin*, uint32_t index, bool is_input, clap_note_port_info* info) noexcept {
  if (!is_input || index != 0 || info == nullptr) return false;
  info->id = 0;
  // The port takes both CLAP and MIDI note events and prefers CLAP.
  info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
  CopyTerminated(info->name, sizeof info->name, "Notes In");
  return true;
}

constexpr clap_plugin_note_ports kNotePorts = {NotePortCount, NotePortGet};

// ---- plug-in callbacks ----

bool Init(const clap_plugin* plugin) noexcept { return Self(plugin).Init(); }

// The record lives inside the deleted object, so the host must not touch it after this call.
void Destroy(const clap_plugin* plugin) noexcept { delete &Self(plugin); }

bool Activate(const clap_plugin* plugin, double sample_rate, uint32_t min_frames, uint32_t max_frames) noexcept {
  return Self(plugin).Activate(sample_rate, min_frames, max_frames);
}

void Deactivate(const clap_plugin* plugin) noexcept { Self(plugin).Deactivate(); }

bool StartProcessing(const clap_plugin* plugin) noexcept { return Self(plugin).StartProcessing(); }

void StopProcessing(const clap_plugin* plugin) noexcept { Self(plugin).StopProcessing(); }

void Reset(const clap_plugin* plugin) noexcept { Self(plugin).Reset(); }

clap_process_status Process(const clap_plugin* plugin, const clap_process* process) noexcept {
  return Self(plugin).Process(process);
}

// ---- the host program's notice in the footer ----

void SetHostNotice(const clap_plugin* plugin, const char* utf8) noexcept {
  // Only this callback checks for a null plugin.
  if (plugin != nullptr) Self(plugin).SetHostNotice(utf8);
}

constexpr padloom_plugin_host_notice kHostNotice = {SetHostNotice};

const void* GetExtension(const clap_plugin*, const char* id) noexcept {
  if (id == nullptr) return nullptr;
  if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPorts;
  if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) return &kNotePorts;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return ParamsExtension();
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return StateExtension();
  if (std::strcmp(id, PADLOOM_EXT_HOST_NOTICE) == 0) return &kHostNotice;
  // Any id not matched above goes to EditorExtension.
  return EditorExtension(id);
}

void OnMainThread(const clap_plugin* plugin) noexcept { Self(plugin).OnMainThread(); }

}  // namespace

void PadloomPlugin::SetHostNotice(const char* utf8) {
  if (utf8 == nullptr) {
    host_notice.clear();
    return;
  }
  // Read no further than the bound: the text need not end anywhere near it.
  const std::string_view text(utf8, strnlen(utf8, PADLOOM_HOST_NOTICE_MAX + 1));
  // The callback is noexcept, so an allocation failure clears the notice instead of escaping.
  try {
    host_notice.assign(CutOnCharacter(text, PADLOOM_HOST_NOTICE_MAX));
  } catch (const std::bad_alloc&) {
    host_notice.clear();
  }
}

clap_plugin MakeClapPlugin(PadloomPlugin* plugin) {
  // The fields follow clap_plugin's order: descriptor, plugin_data, then the callbacks.
  return clap_plugin{
      &PluginDescriptor(), plugin,       Init,    Destroy,      Activate,     Deactivate,
      StartProcessing,     StopProcessing, Reset, Process, GetExtension, OnMainThread,
  };
}

}  // namespace padloom
