// Host parameters: clamping, the main-thread setters and gestures, the event ring towards the
// host, and the "clap.params" extension.

#include <algorithm>
#include <cmath>
#include <optional>

#include "plugin/bounded_copy.h"
#include "plugin/plugin.h"
#include "plugin/plugin_clap.h"

namespace padloom {

// An unknown id gives 0, and NaN or infinity gives the default. Otherwise the value is clamped,
// and a stepped parameter is rounded: on 0..3, 2.6 gives 3 and -1 gives 0.
double ClampParam(uint32_t id, double v) {
  const ParamInfo* info = FindParam(id);
  if (info == nullptr) return 0.0;
  if (!std::isfinite(v)) return info->default_value;
  v = std::clamp(v, info->min, info->max);
  return info->stepped ? std::round(v) : v;
}

double PadloomPlugin::GetParam(uint32_t id) const {
  // An id out of range reads as 0.
  return id < kParamIdCount ? params[id].load(std::memory_order_relaxed) : 0.0;
}

void PadloomPlugin::SetParam(uint32_t id, double v) {
  if (FindParam(id) == nullptr) return;
  // The value is stored before its event is queued, and the event carries no value: the flush
  // reads whatever is current when it sends.
  params[id].store(ClampParam(id, v), std::memory_order_relaxed);
  QueueParamEvent(ParamEventKind::Value, id);
  RequestParamFlush();
}

void PadloomPlugin::BeginParamGesture(uint32_t id) {
  if (FindParam(id) == nullptr) return;
  // Counts the editor's open gestures per id; the count falls when a GestureEnd passes through
  // FlushParamEvents.
  editor_gestures[id].fetch_add(1, std::memory_order_relaxed);
  QueueParamEvent(ParamEventKind::GestureBegin, id);
  RequestParamFlush();
}

void PadloomPlugin::EndParamGesture(uint32_t id) {
  if (FindParam(id) == nullptr) return;
  // An end that cannot reach the host must not keep its values out for good.
  if (!QueueParamEvent(ParamEventKind::GestureEnd, id)) ReleaseEditorGestures(id, 1);
  RequestParamFlush();
  // The edit counts as done once the gesture ends.
  MarkDirty();
}

void PadloomPlugin::ReleaseEditorGestures(uint32_t id, uint32_t ends) {
  if (id >= kParamIdCount || ends == 0) return;
  // Never below zero, whatever the ends.
  uint32_t open = editor_gestures[id].load(std::memory_order_relaxed);
  while (open > 0 &&
         !editor_gestures[id].compare_exchange_weak(open, open - std::min(open, ends), std::memory_order_relaxed)) {
  }
}

void PadloomPlugin::EndEditorGestures(const GestureEnds& ended) {
  for (uint32_t id = 0; id < kParamIdCount; ++id) ReleaseEditorGestures(id, ended.count[id]);
}

void PadloomPlugin::SetParamWithGesture(uint32_t id, double v) {
  if (FindParam(id) == nullptr) return;
  // Queues begin, value and end in that order, so the host sees one complete gesture.
  BeginParamGesture(id);
  SetParam(id, v);
  EndParamGesture(id);
}

void PadloomPlugin::SetMasterVolume(double v, bool mark_unsaved) {
  SetParam(kParamVolume, v);
  // The kit keeps the clamped value, not the raw `v`.
  kit.volume = static_cast<float>(GetParam(kParamVolume));
  if (mark_unsaved) MarkEdited();
}

bool PadloomPlugin::QueueParamEvent(ParamEventKind kind, uint32_t id) {
  // One producer, one consumer: only this side writes the write counter. Unsigned subtraction
  // stays correct when the counters wrap: write 3, read 0xFFFFFFFE gives 5.
  const uint32_t write = param_events_write.load(std::memory_order_relaxed);
  // Acquire: the consumer is done with a slot before its read counter passes it.
  const uint32_t read = param_events_read.load(std::memory_order_acquire);
  if (write - read >= kParamEventRingSize) return false;  // full: the entry is dropped
  param_events[write % kParamEventRingSize] = ParamEvent{kind, id};
  // Release publishes the slot's contents before the consumer can see the new count.
  param_events_write.store(write + 1, std::memory_order_release);
  return true;
}

// Drains every entry between the counters, and counts GestureEnds even when `out` cannot take
// events, so the editor's gestures are always released.
GestureEnds PadloomPlugin::FlushParamEvents(const clap_output_events* out) {
  const uint32_t write = param_events_write.load(std::memory_order_acquire);
  const uint32_t read = param_events_read.load(std::memory_order_relaxed);
  const bool send = out != nullptr && out->try_push != nullptr;
  GestureEnds ended;
  for (uint32_t r = read; r != write; ++r) {
    const ParamEvent entry = param_events[r % kParamEventRingSize];
    if (entry.kind == ParamEventKind::GestureEnd && entry.param_id < kParamIdCount) {
      ++ended.count[entry.param_id];
    }
    if (!send) continue;
    if (entry.kind == ParamEventKind::Value) {
      clap_event_param_value event{};
      event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      event.param_id = entry.param_id;
      event.cookie = nullptr;
      event.note_id = -1;
      event.port_index = -1;
      event.channel = -1;
      event.key = -1;
      // Every Value entry for an id sends the same latest value.
      event.value = GetParam(entry.param_id);
      out->try_push(out, &event.header);
    } else {
      clap_event_param_gesture event{};
      const uint16_t type =
          entry.kind == ParamEventKind::GestureBegin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
      event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
      event.param_id = entry.param_id;
      out->try_push(out, &event.header);
    }
  }
  // Release hands the drained slots back to the producer only after they have been read.
  param_events_read.store(write, std::memory_order_release);
  return ended;
}

// Asks the host to call Flush, which drains the ring.
void PadloomPlugin::RequestParamFlush() const {
  if (host_params != nullptr && host_params->request_flush != nullptr) host_params->request_flush(host);
}

namespace {

PadloomPlugin& Self(const clap_plugin* plugin) { return *static_cast<PadloomPlugin*>(plugin->plugin_data); }

uint32_t Count(const clap_plugin*) noexcept { return ParamCount(); }

bool GetInfo(const clap_plugin*, uint32_t index, clap_param_info* info) noexcept {
  if (index >= ParamCount() || info == nullptr) return false;
  const ParamInfo& param = ParamAt(static_cast<int>(index));
  *info = clap_param_info{};
  info->id = param.id;
  // Every parameter is automatable.
  info->flags = CLAP_PARAM_IS_AUTOMATABLE;
  if (param.stepped) {
    info->flags |= CLAP_PARAM_IS_STEPPED;
    // The delay time is an index into an ordered table, not a choice among names.
    if (param.id != kParamDelayTime) info->flags |= CLAP_PARAM_IS_ENUM;
  }
  info->cookie = nullptr;
  // CopyTerminated writes into the fixed-size name fields.
  CopyTerminated(info->name, sizeof info->name, param.name);
  CopyTerminated(info->module, sizeof info->module, param.module);
  info->min_value = param.min;
  info->max_value = param.max;
  info->default_value = param.default_value;
  return true;
}

bool GetValue(const clap_plugin* plugin, clap_id id, double* value) noexcept {
  if (FindParam(id) == nullptr || value == nullptr) return false;
  *value = Self(plugin).GetParam(id);
  return true;
}

// The slot's current type decides how a knob's value reads, in both directions.
int KnobFxType(const PadloomPlugin& self, clap_id id) {
  // For an FX knob, reads its slot's type and rounds it to nearest (2.6 + 0.5 truncates to 3); any
  // other id gives -1.
  return FxKnobOfParam(id) >= 0 ? static_cast<int>(self.GetParam(FxTypeParamId(FxSlotOfParam(id))) + 0.5) : -1;
}

bool ValueToText(const clap_plugin* plugin, clap_id id, double value, char* display, uint32_t size) noexcept {
  if (FindParam(id) == nullptr || display == nullptr || size == 0) return false;
  CopyTerminated(display, size, ParamValueText(id, value, KnobFxType(Self(plugin), id)));
  return true;
}

bool TextToValue(const clap_plugin* plugin, clap_id id, const char* text, double* value) noexcept {
  if (FindParam(id) == nullptr || text == nullptr || value == nullptr) return false;
  const std::optional<double> read = ParamValueFromText(id, text, KnobFxType(Self(plugin), id));
  if (!read) return false;
  *value = ClampParam(id, *read);
  return true;
}

void Flush(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out) noexcept {
  PadloomPlugin& self = Self(plugin);
  // Missing callbacks count as an empty queue.
  const uint32_t count = in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const clap_event_header* event = in->get(in, i);
    // Only core parameter value events are applied; all others are skipped.
    if (event != nullptr && event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE) {
      self.HandleEvent(event);
    }
  }
  // Host values are applied first; then the outgoing ring is drained, and the gestures whose ends
  // went out are released.
  self.EndEditorGestures(self.FlushParamEvents(out));
}

constexpr clap_plugin_params kParams = {Count, GetInfo, GetValue, ValueToText, TextToValue, Flush};

}  // namespace

const clap_plugin_params* ParamsExtension() { return &kParams; }

}  // namespace padloom
