// The footer line with the editor's notices, and the help.

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/widgets.h"

namespace padloom {
namespace {

constexpr double kNoticeSeconds = 8.0;

}  // namespace

void EditorUi::DrawFooter(const CloudSession::View& /*view*/, float x, float y, float width) {
  if (status.empty() || ImGui::GetTime() - status_time > kNoticeSeconds) return;
  const ImFont* font = font_small != nullptr ? font_small : ImGui::GetFont();
  const float line_y = y + (26.0f * scale - font->FontSize) / 2.0f;
  EllipsisText(font, x, line_y, width * 0.8f, 0xA7ADB4, status);
}

void EditorUi::DrawHelp() { open_help = false; }

}  // namespace padloom
