/*
 * Gives tests reference access to a PadloomPlugin's internal fields without copying any of them.
 * The probe binds one reference member to each matching field of a single plug-in when it is
 * built, so a read sees the live value and a write through the probe changes the plug-in itself.
 * Inside builds a probe on the spot, so a test can write Inside(plugin).field in one expression. A
 * probe must not outlive the plug-in it was built from.
 */
#pragma once

#include "plugin/plugin.h"

namespace padloom {

// The plug-in's own fields, for tests that set up or check what it keeps to itself. Taken on the
// thread that owns what is touched.
struct PadloomPluginProbe {
  // Every member is a reference bound here, and a reference cannot be rebound, so the probe names
  // the fields of this one plug-in for its whole life.
  explicit PadloomPluginProbe(PadloomPlugin& p)
      : host(p.host),
        host_params(p.host_params),
        host_state(p.host_state),
        engine(p.engine),
        params(p.params),
        follow_host_tempo(p.follow_host_tempo),
        tempo(p.tempo),
        host_tempo(p.host_tempo),
        host_tempo_reported(p.host_tempo_reported),
        block_clock_ns(p.block_clock_ns),
        param_events(p.param_events),
        param_events_write(p.param_events_write),
        param_events_read(p.param_events_read),
        editor_port(p.editor_port),
        gui_scale(p.gui_scale),
        gui_width(p.gui_width),
        gui_height(p.gui_height),
        kit(p.kit),
        meta(p.meta),
        sounds(p.sounds),
        unsaved(p.unsaved),
        bank(p.bank),
        selected(p.selected),
        status(p.status),
        host_notice(p.host_notice),
        kit_file(p.kit_file),
        saving(p.saving),
        kit_revision(p.kit_revision),
        sound_total(p.sound_total),
        cloud(p.cloud),
        buffers(p.buffers),
        rendered(p.rendered),
        rendered_order(p.rendered_order),
        preview_buffer(p.preview_buffer),
        preview_serial(p.preview_serial),
        preview_id(p.preview_id),
        pump_timer(p.pump_timer),
        render_mutex(p.render_mutex),
        render_results(p.render_results),
        renders_let_go(p.renders_let_go),
        render_pending(p.render_pending),
        render_worker(p.render_worker),
        render_scratch(p.render_scratch) {}

  const clap_host*& host;
  const clap_host_params*& host_params;
  const clap_host_state*& host_state;
  SamplerEngine& engine;
  // Indexed by parameter id; the process tests store into it directly to set values without the
  // clamping the setters apply.
  std::array<std::atomic<double>, kParamIdCount>& params;
  std::atomic<bool>& follow_host_tempo;
  std::atomic<double>& tempo;
  std::atomic<double>& host_tempo;
  std::atomic<double>& host_tempo_reported;
  // A reference to a function pointer, so storing another function through it changes which clock
  // function the plug-in's own field points to.
  int64_t (*&block_clock_ns)();
  std::array<ParamEvent, kParamEventRingSize>& param_events;
  std::atomic<uint32_t>& param_events_write;
  std::atomic<uint32_t>& param_events_read;
  PluginEditorPort& editor_port;
  double& gui_scale;
  uint32_t& gui_width;
  uint32_t& gui_height;
  Kit& kit;
  KitMeta& meta;
  std::map<std::string, SoundInfo>& sounds;
  bool& unsaved;
  int32_t& bank;
  int32_t& selected;
  std::string& status;
  std::string& host_notice;
  std::string& kit_file;
  bool& saving;
  uint64_t& kit_revision;
  SoundTotal& sound_total;
  std::unique_ptr<CloudSession>& cloud;
  std::map<std::string, AudioBufferPtr>& buffers;
  std::map<std::string, AudioBufferPtr>& rendered;
  std::vector<std::string>& rendered_order;
  AudioBufferPtr& preview_buffer;
  int32_t& preview_serial;
  std::string& preview_id;
  clap_id& pump_timer;
  std::mutex& render_mutex;
  std::vector<RenderResult>& render_results;
  std::vector<AudioBufferPtr>& renders_let_go;
  std::set<std::string>& render_pending;
  LatestWorker& render_worker;
  RenderScratch& render_scratch;
};

// Returned by value, but the copy holds the same references, so a temporary such as
// Inside(P()).buffers still reaches the plug-in's live map.
inline PadloomPluginProbe Inside(PadloomPlugin& plugin) { return PadloomPluginProbe(plugin); }

}  // namespace padloom
