// The panel that edits the selected pad.

#include "editor/editor_ui.h"

namespace padloom {

void EditorUi::DrawPanel(float x, float y, float width, float height) { Panel(x, y, width, height); }

}  // namespace padloom
