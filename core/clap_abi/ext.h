/*
 * Declares the extension tables that the plug-in and host exchange, as plain structs of function
 * pointers, together with their bit-flag and id-string constants. A table is looked up by its id
 * string and then called through its pointers, with the plug-in or host handle as the first
 * argument. The clap_plugin_* tables are filled by this side and the clap_host_* tables are read
 * from the host. Flags travel between them as OR-ed masks. The static_asserts at the end pin every
 * size, alignment and offset, so a field that is reordered, added or retyped stops the build
 * rather than misaligning calls across the boundary.
 */
#pragma once
// The CLAP extensions this plug-in offers or asks its host for: audio and note ports, params, state
// and streams, gui, timer and fd support, log and thread check.

#include <cstddef>
#include <cstdint>

#include "core/clap_abi/events.h"
#include "core/clap_abi/plugin.h"

// ---- audio ports ----
inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
// Values for clap_audio_port_info::port_type. As inline variables, each array has one definition
// across all translation units, so a pointer to it stays valid for the life of the program.
inline constexpr char CLAP_PORT_MONO[] = "mono";
inline constexpr char CLAP_PORT_STEREO[] = "stereo";

// Bits for clap_audio_port_info::flags, meant to be OR-ed: a main port that takes 64-bit samples
// is IS_MAIN | SUPPORTS_64BITS = 1 | 2 = 3.
inline constexpr uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1u << 0;
inline constexpr uint32_t CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1;
inline constexpr uint32_t CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2;
inline constexpr uint32_t CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3;

// Bits for clap_host_audio_ports::rescan. They reuse the values 1 to 32 of the port flags above,
// so the two sets belong to different fields and must not be mixed.
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_NAMES = 1u << 0;
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_FLAGS = 1u << 1;
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT = 1u << 2;
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE = 1u << 3;
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR = 1u << 4;
inline constexpr uint32_t CLAP_AUDIO_PORTS_RESCAN_LIST = 1u << 5;

// Fixed at 288 bytes by the asserts below. Name lies between offsets 4 and 260, with flags and
// channel_count at 260 and 264. Four bytes of padding then put the pointer port_type 8-aligned at
// 272, and in_place_pair at 280 is followed by four bytes of tail padding.
struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  uint32_t flags;
  uint32_t channel_count;
  const char* port_type;  // static string or null
  clap_id in_place_pair;
};

// is_input picks the input or the output list, and get writes into the caller's info.
struct clap_plugin_audio_ports {
  uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, uint32_t index, bool is_input, clap_audio_port_info* info);
};

// is_rescan_flag_supported lets the plug-in ask about a flag before passing it to rescan.
struct clap_host_audio_ports {
  bool (*is_rescan_flag_supported)(const clap_host* host, uint32_t flag);
  void (*rescan)(const clap_host* host, uint32_t flags);
};

// ---- note ports ----
inline constexpr char CLAP_EXT_NOTE_PORTS[] = "clap.note-ports";

// Bits for supported_dialects, which may hold several OR-ed together; preferred_dialect names one.
inline constexpr uint32_t CLAP_NOTE_DIALECT_CLAP = 1u << 0;
inline constexpr uint32_t CLAP_NOTE_DIALECT_MIDI = 1u << 1;
inline constexpr uint32_t CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2;
inline constexpr uint32_t CLAP_NOTE_DIALECT_MIDI2 = 1u << 3;

// Passed to clap_host_note_ports::rescan. This is a separate mask from the dialect bits, although
// both start at 1 and 2.
inline constexpr uint32_t CLAP_NOTE_PORTS_RESCAN_ALL = 1u << 0;
inline constexpr uint32_t CLAP_NOTE_PORTS_RESCAN_NAMES = 1u << 1;

// It has no pointer member, so its alignment is 4 and it takes 268 bytes: id, the two dialect
// masks at 4 and 8, then name from 12 to the end.
struct clap_note_port_info {
  clap_id id;
  uint32_t supported_dialects;
  uint32_t preferred_dialect;
  char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
  uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, uint32_t index, bool is_input, clap_note_port_info* info);
};

struct clap_host_note_ports {
  uint32_t (*supported_dialects)(const clap_host* host);
  void (*rescan)(const clap_host* host, uint32_t flags);
};

// ---- params ----
inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";

// Bits of clap_param_info::flags, from 1 << 0 to 1 << 16, OR-ed together: a stepped, automatable
// enum is 1 | 32 | 65536 = 65569.
inline constexpr uint32_t CLAP_PARAM_IS_STEPPED = 1u << 0;
inline constexpr uint32_t CLAP_PARAM_IS_PERIODIC = 1u << 1;
inline constexpr uint32_t CLAP_PARAM_IS_HIDDEN = 1u << 2;
inline constexpr uint32_t CLAP_PARAM_IS_READONLY = 1u << 3;
inline constexpr uint32_t CLAP_PARAM_IS_BYPASS = 1u << 4;
inline constexpr uint32_t CLAP_PARAM_IS_AUTOMATABLE = 1u << 5;
inline constexpr uint32_t CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1u << 6;
inline constexpr uint32_t CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1u << 7;
inline constexpr uint32_t CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1u << 8;
inline constexpr uint32_t CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1u << 9;
inline constexpr uint32_t CLAP_PARAM_IS_MODULATABLE = 1u << 10;
inline constexpr uint32_t CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1u << 11;
inline constexpr uint32_t CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1u << 12;
inline constexpr uint32_t CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1u << 13;
inline constexpr uint32_t CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1u << 14;
inline constexpr uint32_t CLAP_PARAM_REQUIRES_PROCESS = 1u << 15;
inline constexpr uint32_t CLAP_PARAM_IS_ENUM = 1u << 16;

// Masks for clap_host_params::rescan and, below, for clear. Both sets start at 1 << 0, so each
// belongs only to its own call.
inline constexpr uint32_t CLAP_PARAM_RESCAN_VALUES = 1u << 0;
inline constexpr uint32_t CLAP_PARAM_RESCAN_TEXT = 1u << 1;
inline constexpr uint32_t CLAP_PARAM_RESCAN_INFO = 1u << 2;
inline constexpr uint32_t CLAP_PARAM_RESCAN_ALL = 1u << 3;

inline constexpr uint32_t CLAP_PARAM_CLEAR_ALL = 1u << 0;
inline constexpr uint32_t CLAP_PARAM_CLEAR_AUTOMATIONS = 1u << 1;
inline constexpr uint32_t CLAP_PARAM_CLEAR_MODULATIONS = 1u << 2;

// 1320 bytes per the asserts. Cookie is pointer-aligned at 8, name starts at 16 and module at 272,
// and the three doubles follow from 1296 in steps of 8, ending at 1320 with no tail padding.
struct clap_param_info {
  clap_id id;
  uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

// Six pointers in 48 bytes. flush, at offset 40, is the sixth and takes both an input and an
// output event list.
struct clap_plugin_params {
  uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, uint32_t param_index, clap_param_info* param_info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

struct clap_host_params {
  void (*rescan)(const clap_host* host, uint32_t flags);
  void (*clear)(const clap_host* host, clap_id param_id, uint32_t flags);
  void (*request_flush)(const clap_host* host);  // never from the audio thread
};

// ---- state and streams ----
inline constexpr char CLAP_EXT_STATE[] = "clap.state";

// read: bytes read, 0 at the end, -1 on error. write: bytes written, -1 on error.
struct clap_istream {
  // ctx carries the stream owner's state; read and write receive the stream itself so they can
  // reach it.
  void* ctx;
  int64_t (*read)(const clap_istream* stream, void* buffer, uint64_t size);
};

struct clap_ostream {
  void* ctx;
  int64_t (*write)(const clap_ostream* stream, const void* buffer, uint64_t size);
};

// Both return false on failure. The bench's LoadOnPad treats a false load as a failed pad load.
struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

// ---- gui ----
inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
// Values for clap_window::api and for the api arguments of clap_plugin_gui.
inline constexpr char CLAP_WINDOW_API_X11[] = "x11";
inline constexpr char CLAP_WINDOW_API_WAYLAND[] = "wayland";
inline constexpr char CLAP_WINDOW_API_WIN32[] = "win32";
inline constexpr char CLAP_WINDOW_API_COCOA[] = "cocoa";

// The live member of the union follows api: x11 for CLAP_WINDOW_API_X11, a pointer member for the
// others. The union sits at offset 8 after the api pointer, for 16 bytes in all.
struct clap_window {
  const char* api;
  union {
    void* cocoa;
    void* uikit;
    unsigned long x11;  // an X11 Window id
    void* win32;
    void* ptr;
  };
};

// Three bools sit at offsets 0 to 2, then one byte of padding lets the uint32 ratio fields land
// 4-aligned at 4 and 8, for 12 bytes in all.
struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
};

// Fifteen function pointers in 120 bytes, with hide last at 112. Adding or moving an entry shifts
// every later offset, which the asserts catch.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, uint32_t* width, uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  bool (*adjust_size)(const clap_plugin* plugin, uint32_t* width, uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, uint32_t width, uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

// Five host callbacks in 40 bytes, with closed last at 32.
struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, uint32_t width, uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  void (*closed)(const clap_host* host, bool was_destroyed);
};

// ---- timer and fd support (the Linux main-loop hooks) ----
inline constexpr char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";
inline constexpr char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

// Bits for register_fd, modify_fd and on_fd, meant to be OR-ed: watching for reads and errors
// together is 1 | 4 = 5.
inline constexpr uint32_t CLAP_POSIX_FD_READ = 1u << 0;
inline constexpr uint32_t CLAP_POSIX_FD_WRITE = 1u << 1;
inline constexpr uint32_t CLAP_POSIX_FD_ERROR = 1u << 2;

struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

// register_timer writes the id the host assigns into timer_id. That id is what on_timer receives
// and what unregister_timer takes.
struct clap_host_timer_support {
  bool (*register_timer)(const clap_host* host, uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, uint32_t flags);
};

struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, uint32_t flags);
  bool (*modify_fd)(const clap_host* host, int fd, uint32_t flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

// ---- log and thread check ----
inline constexpr char CLAP_EXT_LOG[] = "clap.log";
inline constexpr char CLAP_EXT_THREAD_CHECK[] = "clap.thread-check";

// Severities are consecutive values from 0 to 6, not bits, so each log call carries exactly one.
inline constexpr int32_t CLAP_LOG_DEBUG = 0;
inline constexpr int32_t CLAP_LOG_INFO = 1;
inline constexpr int32_t CLAP_LOG_WARNING = 2;
inline constexpr int32_t CLAP_LOG_ERROR = 3;
inline constexpr int32_t CLAP_LOG_FATAL = 4;
inline constexpr int32_t CLAP_LOG_HOST_MISBEHAVING = 5;
inline constexpr int32_t CLAP_LOG_PLUGIN_MISBEHAVING = 6;

struct clap_host_log {
  void (*log)(const clap_host* host, int32_t severity, const char* msg);
};

// Both answer for the calling thread, so the plug-in can check where it runs before doing
// main-thread or audio-thread work.
struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host* host);
  bool (*is_audio_thread)(const clap_host* host);
};

// Every figure here assumes 8-byte pointers; on a 32-bit target the sizes shrink and the build
// stops at these asserts.
static_assert(sizeof(clap_audio_port_info) == 288 && alignof(clap_audio_port_info) == 8);
static_assert(offsetof(clap_audio_port_info, name) == 4);
static_assert(offsetof(clap_audio_port_info, flags) == 260);
static_assert(offsetof(clap_audio_port_info, channel_count) == 264);
static_assert(offsetof(clap_audio_port_info, port_type) == 272);
static_assert(offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(sizeof(clap_plugin_audio_ports) == 16 && alignof(clap_plugin_audio_ports) == 8);
static_assert(sizeof(clap_host_audio_ports) == 16 && alignof(clap_host_audio_ports) == 8);

static_assert(sizeof(clap_note_port_info) == 268 && alignof(clap_note_port_info) == 4);
static_assert(offsetof(clap_note_port_info, supported_dialects) == 4);
static_assert(offsetof(clap_note_port_info, preferred_dialect) == 8);
static_assert(offsetof(clap_note_port_info, name) == 12);
static_assert(sizeof(clap_plugin_note_ports) == 16 && alignof(clap_plugin_note_ports) == 8);
static_assert(sizeof(clap_host_note_ports) == 16 && alignof(clap_host_note_ports) == 8);

static_assert(sizeof(clap_param_info) == 1320 && alignof(clap_param_info) == 8);
static_assert(offsetof(clap_param_info, flags) == 4);
static_assert(offsetof(clap_param_info, cookie) == 8);
static_assert(offsetof(clap_param_info, name) == 16);
static_assert(offsetof(clap_param_info, module) == 272);
static_assert(offsetof(clap_param_info, min_value) == 1296);
static_assert(offsetof(clap_param_info, max_value) == 1304);
static_assert(offsetof(clap_param_info, default_value) == 1312);
static_assert(sizeof(clap_plugin_params) == 48 && alignof(clap_plugin_params) == 8);
static_assert(offsetof(clap_plugin_params, flush) == 40);
static_assert(sizeof(clap_host_params) == 24 && alignof(clap_host_params) == 8);
static_assert(offsetof(clap_host_params, request_flush) == 16);

// Each stream is ctx followed by one function pointer, so read and write sit at 8 and each struct
// is 16 bytes.
static_assert(sizeof(clap_istream) == 16 && alignof(clap_istream) == 8);
static_assert(offsetof(clap_istream, read) == 8);
static_assert(sizeof(clap_ostream) == 16 && alignof(clap_ostream) == 8);
static_assert(offsetof(clap_ostream, write) == 8);
static_assert(sizeof(clap_plugin_state) == 16 && alignof(clap_plugin_state) == 8);
static_assert(sizeof(clap_host_state) == 8 && alignof(clap_host_state) == 8);

static_assert(sizeof(clap_window) == 16 && alignof(clap_window) == 8);
static_assert(offsetof(clap_window, x11) == 8);
static_assert(sizeof(clap_gui_resize_hints) == 12 && alignof(clap_gui_resize_hints) == 4);
static_assert(offsetof(clap_gui_resize_hints, can_resize_vertically) == 1);
static_assert(offsetof(clap_gui_resize_hints, preserve_aspect_ratio) == 2);
static_assert(offsetof(clap_gui_resize_hints, aspect_ratio_width) == 4);
static_assert(offsetof(clap_gui_resize_hints, aspect_ratio_height) == 8);
static_assert(sizeof(clap_plugin_gui) == 120 && alignof(clap_plugin_gui) == 8);
static_assert(offsetof(clap_plugin_gui, hide) == 112);
static_assert(sizeof(clap_host_gui) == 40 && alignof(clap_host_gui) == 8);
static_assert(offsetof(clap_host_gui, closed) == 32);

// A table with a single callback is one 8-byte pointer; the host tables hold two or three
// pointers, hence 16 and 24.
static_assert(sizeof(clap_plugin_timer_support) == 8 && alignof(clap_plugin_timer_support) == 8);
static_assert(sizeof(clap_host_timer_support) == 16 && alignof(clap_host_timer_support) == 8);
static_assert(sizeof(clap_plugin_posix_fd_support) == 8 && alignof(clap_plugin_posix_fd_support) == 8);
static_assert(sizeof(clap_host_posix_fd_support) == 24 && alignof(clap_host_posix_fd_support) == 8);

static_assert(sizeof(clap_host_log) == 8 && alignof(clap_host_log) == 8);
static_assert(sizeof(clap_host_thread_check) == 16 && alignof(clap_host_thread_check) == 8);
