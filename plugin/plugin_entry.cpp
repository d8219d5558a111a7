/*
 * Provides the module's CLAP entry points. The plug-in factory reports one descriptor and creates
 * instances, and one vendor record is returned for both VST3 info factory ids. CreatePlugin checks
 * the host and the id, then allocates a plug-in object and hands the host that object's clap
 * record.
 */
#include "plugin/plugin_entry.h"

#include <cstring>
#include <new>

#include "core/clap_abi/vst3_info.h"
#include "plugin/plugin.h"

namespace padloom {
namespace {

constexpr char kProductUrl[] = "https://kelvara.com/pads";

// CLAP reads the feature list up to its terminating null.
constexpr const char* kFeatures[] = {"instrument", "sampler", "drum-machine", "stereo", nullptr};

constexpr clap_plugin_descriptor kDescriptor = {
    CLAP_VERSION,
    kPluginId,
    "Kelvara Padloom",
    "Kelvara",
    kProductUrl,
    "",
    "",
    "0.2.0",
    "64 pads playing sounds from Kelvara: kits, tempo-synced loops, effects.",
    kFeatures,
};

// Wrappers read the "/0" layout; a newer layout appends members after get_vst3_info, which stay
// null here, so one record can answer both ids.
struct Vst3VendorRecord {
  clap_plugin_factory_as_vst3 factory;
  const void* later_members[8];
};

// Constant-initialised: complete before the host's first call, never written afterwards.
constinit const Vst3VendorRecord kVst3Vendor = {{"Kelvara", kProductUrl, "", nullptr}, {}};

// The factory offers exactly one plug-in, so only index 0 has a descriptor.
uint32_t GetPluginCount(const clap_plugin_factory*) noexcept { return 1; }

const clap_plugin_descriptor* GetPluginDescriptor(const clap_plugin_factory*, uint32_t index) noexcept {
  return index == 0 ? &kDescriptor : nullptr;
}

const clap_plugin* CreatePlugin(const clap_plugin_factory*, const clap_host* host, const char* plugin_id) noexcept {
  // A null host or an incompatible CLAP version is refused before anything is allocated.
  if (host == nullptr || !clap_version_is_compatible(host->clap_version)) return nullptr;
  if (plugin_id == nullptr || std::strcmp(plugin_id, kPluginId) != 0) return nullptr;
  // nothrow new returns null when allocation fails; a throw would end the process, since the
  // function is noexcept.
  auto* plugin = new (std::nothrow) PadloomPlugin(host);
  return plugin == nullptr ? nullptr : &plugin->clap;
}

constexpr clap_plugin_factory kFactory = {GetPluginCount, GetPluginDescriptor, CreatePlugin};

}  // namespace

const clap_plugin_descriptor& PluginDescriptor() { return kDescriptor; }

// Nothing to set up, so init always succeeds and deinit does nothing.
bool EntryInit(const char*) noexcept { return true; }

void EntryDeinit() noexcept {}

const void* EntryGetFactory(const char* factory_id) noexcept {
  if (factory_id == nullptr) return nullptr;
  if (std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) == 0) return &kFactory;
  // Both layouts get the same record.
  if (std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_INFO_VST3_0) == 0 ||
      std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_INFO_VST3_1) == 0) {
    return &kVst3Vendor;
  }
  return nullptr;
}

}  // namespace padloom
