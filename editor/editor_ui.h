#pragma once

struct ImFont;

namespace padloom {

class PadloomPlugin;

// The editor as drawn with Dear ImGui, one per editor window. Every call runs on the host's main thread
// with the window's Dear ImGui context current.
class EditorUi {
 public:
  EditorUi(PadloomPlugin& plugin, unsigned long window);

  // Fonts and style for a scale; called at creation and after a scale change.
  void ApplyScale(float scale, float rasterizer_density);
  // One frame, between ImGui::NewFrame and ImGui::Render.
  void Draw();
  // Runs after the frame was shown.
  void AfterFrame();

  PadloomPlugin& plugin;
  unsigned long window;
  float scale = 1.0f;
  ImFont* font_body = nullptr;
  ImFont* font_small = nullptr;
  ImFont* font_title = nullptr;
  ImFont* font_caps = nullptr;
  ImFont* font_large = nullptr;
};

}  // namespace padloom
