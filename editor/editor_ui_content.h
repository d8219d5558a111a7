/*
 * Adapts EditorUi to the WindowContent interface that the X11 window drives. That window builds
 * one per native window and calls it to scale, draw, finish a frame, take dropped files, lose
 * focus, and handle keys and clicks.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "editor/editor_ui.h"
#include "editor/x11_window.h"

namespace padloom {

// The editor as what an editor window draws: every call goes to its EditorUi.
class EditorUiContent : public WindowContent {
 public:
  // The native handle is the one the X11 window's factory receives (see ClapEditorWindow's
  // constructor), so each UI is tied to the window it draws in.
  EditorUiContent(EditorPort& port, unsigned long window) : ui_(port, window) {}
  void ApplyScale(float scale) override { ui_.ApplyScale(scale, 1.0f); }
  void Draw() override { ui_.Draw(); }
  void AfterFrame() override { ui_.AfterFrame(); }
  void OnDropFiles(const std::vector<std::string>& paths, float x, float y) override { ui_.OnDropFiles(paths, x, y); }
  void FocusLost() override { ui_.OnFocusLost(); }
  // The bool result comes straight from OnPadKey, just as ClickNow's comes from OnPadClick.
  bool KeyNow(int key, bool down, bool modifier_held, int64_t time_ns, bool input_waiting) override {
    return ui_.OnPadKey(key, down, modifier_held, time_ns, input_waiting);
  }
  bool ClickNow(bool down, float x, float y, int64_t time_ns, bool other_input_waiting) override {
    return ui_.OnPadClick(down, x, y, time_ns, other_input_waiting);
  }
  EditorUi& ui() { return ui_; }

 private:
  EditorUi ui_;
};

}  // namespace padloom
