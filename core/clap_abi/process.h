/*
 * Describes one block of work that the host hands to process: how many frames, the steady sample
 * clock, the optional transport, one clap_audio_buffer per input and output port, and the event
 * queues in and out. It also gives the status values the call returns. The asserts pin the 64-bit
 * layout as plugin.h does.
 */
#pragma once
// The process call's record, its audio buffers and status values.

#include <cstddef>
#include <cstdint>

#include "core/clap_abi/events.h"
#include "core/clap_abi/plugin.h"

// ERROR stops processing; the others ask for more calls, letting the host pause once output is
// quiet (2), after the tail (3) or until new events arrive (4).
inline constexpr clap_process_status CLAP_PROCESS_ERROR = 0;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE = 1;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr clap_process_status CLAP_PROCESS_TAIL = 3;
inline constexpr clap_process_status CLAP_PROCESS_SLEEP = 4;

struct clap_audio_buffer {
  float** data32;   // one pointer per channel
  double** data64;  // only for ports that offer 64-bit audio
  uint32_t channel_count;
  uint32_t latency;
  // Bit i set marks channel i as holding one value for the whole block.
  uint64_t constant_mask;
};

struct clap_process {
  int64_t steady_time;  // -1 when unknown
  uint32_t frames_count;
  const clap_event_transport* transport;  // may be null
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

static_assert(sizeof(clap_audio_buffer) == 32 && alignof(clap_audio_buffer) == 8);
static_assert(offsetof(clap_audio_buffer, data64) == 8);
static_assert(offsetof(clap_audio_buffer, channel_count) == 16);
static_assert(offsetof(clap_audio_buffer, latency) == 20);
static_assert(offsetof(clap_audio_buffer, constant_mask) == 24);

static_assert(sizeof(clap_process) == 64 && alignof(clap_process) == 8);
static_assert(offsetof(clap_process, frames_count) == 8);
static_assert(offsetof(clap_process, transport) == 16);
static_assert(offsetof(clap_process, audio_inputs) == 24);
static_assert(offsetof(clap_process, audio_outputs) == 32);
static_assert(offsetof(clap_process, audio_inputs_count) == 40);
static_assert(offsetof(clap_process, audio_outputs_count) == 44);
static_assert(offsetof(clap_process, in_events) == 48);
static_assert(offsetof(clap_process, out_events) == 56);
