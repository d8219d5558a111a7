// The effects view: the five effect slot cards and the delay, reverb and compressor cards.

#include "editor/editor_ui.h"

namespace padloom {

void EditorUi::DrawFxSlot(int /*slot*/, float x, float y, float width, float height) { Panel(x, y, width, height); }

void EditorUi::DrawDelay(float x, float y, float width, float height) { Panel(x, y, width, height); }

void EditorUi::DrawReverb(float x, float y, float width, float height) { Panel(x, y, width, height); }

void EditorUi::DrawCompressor(float x, float y, float width, float height) { Panel(x, y, width, height); }

}  // namespace padloom
