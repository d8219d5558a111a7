#pragma once

#include <vector>

#include <imgui.h>

#include "editor/frame_damage.h"

namespace padloom {

// Makes a Dear ImGui context current for a scope, the previous one current again afterwards.
class ImGuiContextGuard {
 public:
  explicit ImGuiContextGuard(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~ImGuiContextGuard() { ImGui::SetCurrentContext(previous_); }
  ImGuiContextGuard(const ImGuiContextGuard&) = delete;
  ImGuiContextGuard& operator=(const ImGuiContextGuard&) = delete;

 private:
  ImGuiContext* previous_;
};

// The current Dear ImGui context as the editor's X11 platform back end sets it up: no files of its own,
// keyboard navigation, mouse cursors, the native key indices.
void SetUpImGuiIo(ImGuiIO& io);

// Draws a frame's picture with the OpenGL3 renderer into the current context's back buffer, width x
// height: all of it where damage is whole, else only the changed rectangles, cleared first.
void DrawPicture(ImDrawData& draw_data, FrameDamage& damage, const std::vector<PixelRect>& changed, int width,
                 int height);

}  // namespace padloom
