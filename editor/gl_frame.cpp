/*
 * Sets up Dear ImGui's io for the editor's X11 back end and draws each frame with the OpenGL3
 * renderer. It clears either the whole back buffer or only the changed rectangles before drawing.
 */
#include "editor/gl_frame.h"

#include <backends/imgui_impl_opengl3.h>

#include <GL/gl.h>

#include "editor/x11_keys.h"

namespace padloom {
namespace {

constexpr float kClearRed = 0.051f;
constexpr float kClearGreen = 0.063f;
constexpr float kClearBlue = 0.082f;

}  // namespace

void SetUpImGuiIo(ImGuiIO& io) {
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.BackendPlatformName = "padloom_x11";
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  MapImGuiKeys(io);
}

void DrawPicture(ImDrawData& draw_data, FrameDamage& damage, const std::vector<PixelRect>& changed, int width,
                 int height) {
  glViewport(0, 0, width, height);
  glClearColor(kClearRed, kClearGreen, kClearBlue, 1.0f);
  if (damage.Whole()) {
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&draw_data);
    return;
  }
  glEnable(GL_SCISSOR_TEST);
  for (const PixelRect& r : changed) {
    // GL counts scissor rows from the bottom while PixelRect counts them from the top, so y is
    // flipped: y0=10, y1=30 in a 100-high window gives y=70, height 20.
    glScissor(r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  ImGui_ImplOpenGL3_RenderDrawData(&damage.Restricted(draw_data));
}

}  // namespace padloom
