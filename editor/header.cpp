// The header band across the top of the editor.

#include <imgui.h>

#include "editor/editor_ui.h"
#include "editor/widgets.h"

namespace padloom {

void EditorUi::DrawHeader(const CloudSession::View& /*view*/, float height) {
  const float width = ImGui::GetIO().DisplaySize.x;
  GradientRect(ImGui::GetWindowDrawList(), ImVec2(0, 0), ImVec2(width, height), 0x303237, 0x232528, 0.0f, 1.0f);
}

}  // namespace padloom
