// The sound browser.

#include "editor/editor_ui.h"

namespace padloom {

void EditorUi::DrawBrowser(const CloudSession::View& /*view*/, float x, float y, float width, float height) {
  Panel(x, y, width, height);
}

}  // namespace padloom
