/*
 * Plain mappings from X11 values to the editor's and Dear ImGui's: keysyms to key indices and code
 * points, X buttons to mouse buttons, and Dear ImGui cursors to X font cursors. MapImGuiKeys fills
 * io.KeyMap with the same indices KeyIndexOf returns, so keys recorded at those indices are the
 * ones Dear ImGui looks for.
 */
#include "editor/x11_keys.h"

#include <imgui.h>

#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace padloom {

int KeyIndexOf(KeySym sym) {
  // Lower-case letters share the index of upper-case ones, e.g. 'a' (0x61) and 'A' both give 0x41,
  // so Shift does not change the key.
  if (sym >= 0x20 && sym <= 0x7E) return (sym >= 'a' && sym <= 'z') ? static_cast<int>(sym - 'a' + 'A') : static_cast<int>(sym);
  // Function keysyms map to 256 plus their low byte, e.g. XK_Return 0xFF0D gives 269; these
  // indices run from 256 to 511.
  if (sym >= 0xFF00 && sym <= 0xFFFF) return 256 + static_cast<int>(sym & 0xFF);
  return -1;
}

std::uint32_t KeysymToCodepoint(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<std::uint32_t>(sym);
  // Keysyms of the form 0x01000000 plus a code point stand for that Unicode character, e.g.
  // 0x010020AC gives 0x20AC.
  if ((sym & 0xFF000000) == 0x01000000) return static_cast<std::uint32_t>(sym & 0x00FFFFFF);
  return 0;
}

int MouseButtonOf(unsigned x_button) {
  switch (x_button) {
    case Button1: return 0;
    // X numbers the right button 3 and the middle button 2, while Dear ImGui numbers them 1 and 2.
    case Button3: return 1;
    case Button2: return 2;
    case 8: return 3;
    case 9: return 4;
    default: return -1;
  }
}

unsigned FontCursorOf(int imgui_cursor) {
  switch (imgui_cursor) {
    case ImGuiMouseCursor_TextInput: return XC_xterm;
    case ImGuiMouseCursor_ResizeAll: return XC_fleur;
    case ImGuiMouseCursor_ResizeNS: return XC_sb_v_double_arrow;
    case ImGuiMouseCursor_ResizeEW: return XC_sb_h_double_arrow;
    case ImGuiMouseCursor_ResizeNESW: return XC_bottom_left_corner;
    case ImGuiMouseCursor_ResizeNWSE: return XC_bottom_right_corner;
    case ImGuiMouseCursor_Hand: return XC_hand2;
    case ImGuiMouseCursor_NotAllowed: return XC_X_cursor;
    default: return XC_left_ptr;
  }
}

void MapImGuiKeys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = KeyIndexOf(XK_Tab);
  io.KeyMap[ImGuiKey_LeftArrow] = KeyIndexOf(XK_Left);
  io.KeyMap[ImGuiKey_RightArrow] = KeyIndexOf(XK_Right);
  io.KeyMap[ImGuiKey_UpArrow] = KeyIndexOf(XK_Up);
  io.KeyMap[ImGuiKey_DownArrow] = KeyIndexOf(XK_Down);
  io.KeyMap[ImGuiKey_PageUp] = KeyIndexOf(XK_Page_Up);
  io.KeyMap[ImGuiKey_PageDown] = KeyIndexOf(XK_Page_Down);
  io.KeyMap[ImGuiKey_Home] = KeyIndexOf(XK_Home);
  io.KeyMap[ImGuiKey_End] = KeyIndexOf(XK_End);
  io.KeyMap[ImGuiKey_Insert] = KeyIndexOf(XK_Insert);
  io.KeyMap[ImGuiKey_Delete] = KeyIndexOf(XK_Delete);
  io.KeyMap[ImGuiKey_Backspace] = KeyIndexOf(XK_BackSpace);
  io.KeyMap[ImGuiKey_Space] = KeyIndexOf(XK_space);
  io.KeyMap[ImGuiKey_Enter] = KeyIndexOf(XK_Return);
  io.KeyMap[ImGuiKey_Escape] = KeyIndexOf(XK_Escape);
  io.KeyMap[ImGuiKey_KeyPadEnter] = KeyIndexOf(XK_KP_Enter);
  // Letters use their upper-case ASCII value, which is what KeyIndexOf gives for either case.
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_C] = 'C';
  io.KeyMap[ImGuiKey_V] = 'V';
  io.KeyMap[ImGuiKey_X] = 'X';
  io.KeyMap[ImGuiKey_Y] = 'Y';
  io.KeyMap[ImGuiKey_Z] = 'Z';
}

}  // namespace padloom
