#include "editor/editor_ui.h"

#include <imgui.h>

#include "editor/fonts.h"

namespace padloom {
namespace {

ImFont* AddFont(EmbeddedFont font, float pixels) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.SizePixels = pixels;
  // The atlas asserts on data it cannot read, so only a checked font goes in; else the built-in font.
  if (IsUsableFont(font)) {
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data), static_cast<int>(font.size),
                                          pixels, &config, io.Fonts->GetGlyphRangesDefault());
  }
  return io.Fonts->AddFontDefault(&config);
}

ImVec4 Colour(unsigned rgb, int alpha) {
  return ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                static_cast<float>(rgb & 0xFF) / 255.0f, static_cast<float>(alpha) / 255.0f);
}

}  // namespace

EditorUi::EditorUi(PadloomPlugin& plugin_, unsigned long window_) : plugin(plugin_), window(window_) {}

void EditorUi::ApplyScale(float new_scale, float /*rasterizer_density: Dear ImGui 1.86 has none*/) {
  scale = new_scale;
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  font_body = AddFont(FontRegular(), 15.0f * scale);
  font_small = AddFont(FontRegular(), 13.0f * scale);
  font_title = AddFont(FontMedium(), 21.0f * scale);
  font_caps = AddFont(FontSemiBold(), 11.5f * scale);
  font_large = AddFont(FontMedium(), 17.0f * scale);
  io.FontDefault = font_body;
  io.Fonts->Build();

  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(10, 10);
  style.WindowRounding = 6;
  style.WindowBorderSize = 1;
  style.PopupRounding = 6;
  style.PopupBorderSize = 1;
  style.FramePadding = ImVec2(8, 5);
  style.FrameRounding = 5;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 6);
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 4;
  style.GrabRounding = 4;
  struct {
    ImGuiCol id;
    unsigned rgb;
    int alpha;
  } const colours[] = {
      {ImGuiCol_Text, 0xE4E7EA, 255},
      {ImGuiCol_TextDisabled, 0x6C727A, 255},
      {ImGuiCol_WindowBg, 0x1D1F22, 255},
      {ImGuiCol_ChildBg, 0x000000, 0},
      {ImGuiCol_PopupBg, 0x1D1F22, 250},
      {ImGuiCol_Border, 0x0B0C0D, 255},
      {ImGuiCol_FrameBg, 0x141516, 255},
      {ImGuiCol_FrameBgHovered, 0x1A1C1E, 255},
      {ImGuiCol_FrameBgActive, 0x1A1C1E, 255},
      {ImGuiCol_ScrollbarBg, 0x000000, 0},
      {ImGuiCol_ScrollbarGrab, 0x3A3D42, 255},
      {ImGuiCol_ScrollbarGrabHovered, 0x4A4E54, 255},
      {ImGuiCol_ScrollbarGrabActive, 0x7CC4FF, 255},
      {ImGuiCol_CheckMark, 0x7CC4FF, 255},
      {ImGuiCol_Button, 0x34373C, 255},
      {ImGuiCol_ButtonHovered, 0x41454B, 255},
      {ImGuiCol_ButtonActive, 0x2B2E32, 255},
      {ImGuiCol_Header, 0x2B4A63, 255},
      {ImGuiCol_HeaderHovered, 0x2F3439, 255},
      {ImGuiCol_HeaderActive, 0x2B4A63, 255},
      {ImGuiCol_Separator, 0x0B0C0D, 255},
      {ImGuiCol_TextSelectedBg, 0x7CC4FF, 89},
      {ImGuiCol_DragDropTarget, 0x7CC4FF, 255},
      {ImGuiCol_NavHighlight, 0x7CC4FF, 128},
  };
  for (const auto& c : colours) style.Colors[c.id] = Colour(c.rgb, c.alpha);
  style.ScaleAllSizes(scale);
}

void EditorUi::Draw() {}

void EditorUi::AfterFrame() {}

}  // namespace padloom
