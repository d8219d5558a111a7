#include <cmath>
#include <cstdio>

#include "core/param_registry.h"
#include "editor/editor_ui.h"

namespace padloom {

// A knob bound to a host parameter. The host gesture opens at the first change and closes at the release
// (or in the same frame for a wheel step), so a click without movement sends nothing and a double-click
// one gesture: hosts recording touch automation never see a begin without its end.
void EditorUi::ParamKnob(uint32_t id, const char* label, float x, float y, float w, float h, const std::string& text,
                         bool accent) {
  const EditorState& state = port.State();
  const ParamInfo* info = FindParam(id);
  if (info == nullptr) return;
  const double range = info->max - info->min;
  float value = static_cast<float>((state.Param(id) - info->min) / range);
  const auto default_value = static_cast<float>((info->default_value - info->min) / range);
  char widget_id[24];
  std::snprintf(widget_id, sizeof widget_id, "##p%u", id);
  bool activated = false;
  bool deactivated = false;
  const bool changed =
      Knob(widget_id, &value, default_value, x, y, w, h, label, text, &activated, &deactivated, accent);
  if (changed) {
    if (open_gestures.insert(id).second) port.Send(editor_command::BeginParamGesture{id});
    double v = static_cast<double>(value) * range + info->min;
    if (info->stepped) v = std::round(v);
    if (id == kParamVolume) {
      port.Send(editor_command::SetMasterVolume{v, false});
    } else {
      port.Send(editor_command::SetParam{id, v});
    }
  }
  if (deactivated && open_gestures.erase(id) > 0) {
    // The kit takes the master volume inside the gesture, so no value reaches the host after its end.
    if (id == kParamVolume) port.Send(editor_command::SetMasterVolume{state.Param(kParamVolume), true});
    port.Send(editor_command::EndParamGesture{id});
  }
}

}  // namespace padloom
