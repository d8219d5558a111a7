/*
 * Lays out the records through which a host and the plug-in reach each other. The host calls the
 * entry's init, asks get_factory for a factory by id, lists descriptors through that factory and
 * calls create_plugin with its own clap_host. It gets back a clap_plugin whose function pointers
 * it then calls, while the plug-in calls the host back through the clap_host it was given. Each
 * record that carries a version starts with a clap_version, which clap_version_is_compatible
 * checks.
 */
#pragma once
// Our own declarations of the CLAP 1.2 plug-in ABI (entry, factory, descriptor, plug-in and host
// records), written for Linux x86_64. The asserts pin every size and offset a host relies on.

#include <cstddef>
#include <cstdint>

// The version these records claim; CLAP_VERSION packs the three numbers into the record that the
// entry and the descriptors carry.
inline constexpr uint32_t CLAP_VERSION_MAJOR = 1;
inline constexpr uint32_t CLAP_VERSION_MINOR = 2;
inline constexpr uint32_t CLAP_VERSION_REVISION = 10;

using clap_id = uint32_t;
// The largest clap_id, 4294967295, is kept back to mean no id at all.
inline constexpr clap_id CLAP_INVALID_ID = UINT32_MAX;

inline constexpr size_t CLAP_NAME_SIZE = 256;
inline constexpr size_t CLAP_PATH_SIZE = 1024;

// Twelve bytes at 4-byte alignment, so in every record that starts with it the first pointer lands
// at offset 16, after 4 bytes of padding, as the asserts below check.
struct clap_version {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
};
// Records name their version member clap_version, so they spell the type through this alias.
using clap_version_t = clap_version;

inline constexpr clap_version_t CLAP_VERSION = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};

// Versions 0.x were pre-release and are not compatible with 1.x.
constexpr bool clap_version_is_compatible(const clap_version_t& v) { return v.major >= 1; }

// The id a host passes to get_factory to receive a clap_plugin_factory.
inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

// The host calls init with the plug-in's path before any get_factory and calls deinit last;
// get_factory answers an untyped pointer that the caller reads by the id it asked for.
struct clap_plugin_entry {
  clap_version_t clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

struct clap_plugin_descriptor {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // ends with a null pointer
};

// The host's own record, handed to create_plugin; the request functions let the plug-in ask the
// host for a restart, a process call or a main-thread callback.
struct clap_host {
  clap_version_t clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

struct clap_process;
using clap_process_status = int32_t;

// Every function gets the record back, so it reaches the plug-in's own state through plugin_data.
// The standard order is init, activate, start_processing, process once per block, stop_processing,
// deactivate and destroy.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  // min_frames_count and max_frames_count bound the frames_count of each later process call.
  bool (*activate)(const clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                   uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
  // Extensions of this plug-in's own, such as PADLOOM_EXT_HOST_NOTICE, are handed out here as a
  // pointer to their record.
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// No version field, so three function pointers make 24 bytes; descriptor indexes run from 0 to
// get_plugin_count minus one.
struct clap_plugin_factory {
  uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// Every offset below assumes a one-byte bool and 8-byte pointers, so another platform fails here
// before any layout check.
static_assert(sizeof(bool) == 1);
static_assert(sizeof(void*) == 8 && sizeof(unsigned long) == 8, "LP64 only");

static_assert(sizeof(clap_version) == 12 && alignof(clap_version) == 4);
static_assert(offsetof(clap_version, minor) == 4 && offsetof(clap_version, revision) == 8);

// 16 bytes of version and padding plus three 8-byte pointers make 40.
static_assert(sizeof(clap_plugin_entry) == 40 && alignof(clap_plugin_entry) == 8);
static_assert(offsetof(clap_plugin_entry, init) == 16);
static_assert(offsetof(clap_plugin_entry, deinit) == 24);
static_assert(offsetof(clap_plugin_entry, get_factory) == 32);

static_assert(sizeof(clap_plugin_factory) == 24 && alignof(clap_plugin_factory) == 8);
static_assert(offsetof(clap_plugin_factory, get_plugin_descriptor) == 8);
static_assert(offsetof(clap_plugin_factory, create_plugin) == 16);

static_assert(sizeof(clap_plugin_descriptor) == 88 && alignof(clap_plugin_descriptor) == 8);
static_assert(offsetof(clap_plugin_descriptor, id) == 16);
static_assert(offsetof(clap_plugin_descriptor, name) == 24);
static_assert(offsetof(clap_plugin_descriptor, vendor) == 32);
static_assert(offsetof(clap_plugin_descriptor, url) == 40);
static_assert(offsetof(clap_plugin_descriptor, manual_url) == 48);
static_assert(offsetof(clap_plugin_descriptor, support_url) == 56);
static_assert(offsetof(clap_plugin_descriptor, version) == 64);
static_assert(offsetof(clap_plugin_descriptor, description) == 72);
static_assert(offsetof(clap_plugin_descriptor, features) == 80);

static_assert(sizeof(clap_plugin) == 96 && alignof(clap_plugin) == 8);
static_assert(offsetof(clap_plugin, plugin_data) == 8);
static_assert(offsetof(clap_plugin, init) == 16);
static_assert(offsetof(clap_plugin, destroy) == 24);
static_assert(offsetof(clap_plugin, activate) == 32);
static_assert(offsetof(clap_plugin, deactivate) == 40);
static_assert(offsetof(clap_plugin, start_processing) == 48);
static_assert(offsetof(clap_plugin, stop_processing) == 56);
static_assert(offsetof(clap_plugin, reset) == 64);
static_assert(offsetof(clap_plugin, process) == 72);
static_assert(offsetof(clap_plugin, get_extension) == 80);
static_assert(offsetof(clap_plugin, on_main_thread) == 88);

// 16 bytes of version and padding plus nine pointers make 88.
static_assert(sizeof(clap_host) == 88 && alignof(clap_host) == 8);
static_assert(offsetof(clap_host, host_data) == 16);
static_assert(offsetof(clap_host, name) == 24);
static_assert(offsetof(clap_host, vendor) == 32);
static_assert(offsetof(clap_host, url) == 40);
static_assert(offsetof(clap_host, version) == 48);
static_assert(offsetof(clap_host, get_extension) == 56);
static_assert(offsetof(clap_host, request_restart) == 64);
static_assert(offsetof(clap_host, request_process) == 72);
static_assert(offsetof(clap_host, request_callback) == 80);
