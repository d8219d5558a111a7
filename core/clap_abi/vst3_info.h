/*
 * A CLAP-to-VST3 wrapper asks get_factory for one of these ids. From the record it reads the
 * vendor details and, for each plug-in index, a 16-byte VST3 component id and a features text.
 */
#pragma once
// The vendor record that VST3 wrappers of CLAP plug-ins look up by the ids below.

#include <cstddef>
#include <cstdint>

inline constexpr char CLAP_PLUGIN_FACTORY_INFO_VST3_0[] = "clap.plugin-factory-info-as-vst3/0";
inline constexpr char CLAP_PLUGIN_FACTORY_INFO_VST3_1[] = "clap.plugin-factory-info-as-vst3/1";

struct clap_plugin_info_as_vst3 {
  const char* vendor;
  // A pointer to a 16-byte array, so 8 bytes like the other members, which makes 24 in all.
  const uint8_t (*componentId)[16];
  const char* features;
};

struct clap_plugin_factory_as_vst3 {
  const char* vendor;
  const char* vendor_url;
  const char* email_contact;
  const clap_plugin_info_as_vst3* (*get_vst3_info)(const clap_plugin_factory_as_vst3* factory, uint32_t index);
};

static_assert(sizeof(clap_plugin_info_as_vst3) == 24 && alignof(clap_plugin_info_as_vst3) == 8);
static_assert(offsetof(clap_plugin_info_as_vst3, componentId) == 8);
static_assert(offsetof(clap_plugin_info_as_vst3, features) == 16);

static_assert(sizeof(clap_plugin_factory_as_vst3) == 32 && alignof(clap_plugin_factory_as_vst3) == 8);
static_assert(offsetof(clap_plugin_factory_as_vst3, vendor_url) == 8);
static_assert(offsetof(clap_plugin_factory_as_vst3, email_contact) == 16);
static_assert(offsetof(clap_plugin_factory_as_vst3, get_vst3_info) == 24);
