#pragma once

#include <cstdint>

#include <X11/X.h>

struct ImGuiIO;

namespace padloom {

// The native key index (see input_queue.h) of a keysym: printable ASCII as itself with letters upper-case,
// the 0xFFxx function keys from 256 up; -1 for anything else.
int KeyIndexOf(KeySym sym);

// The Unicode character a keysym types (Latin-1 and the 0x01xxxxxx Unicode keysyms), 0 when none.
std::uint32_t KeysymToCodepoint(KeySym sym);

// Dear ImGui's mouse button of an X button (1 left, 3 right, 2 middle, 8 and 9 the side buttons), -1 otherwise.
int MouseButtonOf(unsigned x_button);

// The X font cursor shown for a Dear ImGui cursor.
unsigned FontCursorOf(int imgui_cursor);

// Dear ImGui's navigation and editing keys by their native key indices.
void MapImGuiKeys(ImGuiIO& io);

}  // namespace padloom
