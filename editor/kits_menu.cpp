// The kits menu and the dialogs of saving.

#include "editor/editor_ui.h"

namespace padloom {

void EditorUi::DrawKitsMenu(const CloudSession::View& /*view*/) {}

}  // namespace padloom
