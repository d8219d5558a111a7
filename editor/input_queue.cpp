/*
 * Queues X11 input in arrival order and hands it to Dear ImGui's io in passes, tracking each key
 * and button as of the last queued event. The record calls drop changes that repeat the held
 * state. ApplyTo consumes events from the front until one would hide an earlier change of the
 * pass, leaving the rest for later passes.
 */
#include "editor/input_queue.h"

#include <algorithm>
#include <bitset>
#include <cfloat>

#include <imgui.h>

namespace padloom {
namespace {

// Keys from here on (function, cursor, editing and modifier keys) act in text fields; the printable keys
// below only type.
constexpr int kFirstEditingKey = 256;

}  // namespace

void InputQueue::MouseMove(float x, float y) { events_.push_back({Kind::MousePos, false, 0, x, y, 0}); }

// -FLT_MAX is Dear ImGui's value for a mouse with no position.
void InputQueue::MouseLeave() { MouseMove(-FLT_MAX, -FLT_MAX); }

void InputQueue::MouseButton(int button, bool down, bool settled) {
  // The check is against the state after the last queued event, not io, so a press queued after a
  // queued release still counts.
  if (button < 0 || button >= kMouseButtonCount || button_down_[button] == down) return;
  button_down_[button] = down;
  events_.push_back({Kind::MouseButton, down, button, 0, 0, 0, settled});
}

void InputQueue::Wheel(float horizontal, float vertical) {
  events_.push_back({Kind::Wheel, false, 0, horizontal, vertical, 0});
}

void InputQueue::Key(int key, bool down) {
  // An auto-repeated press of a held key changes nothing: Dear ImGui repeats by itself.
  if (key < 0 || key >= kKeyIndexCount || key_down_[key] == down) return;
  key_down_[key] = down;
  events_.push_back({Kind::Key, down, key, 0, 0, 0});
}

void InputQueue::Text(std::uint32_t codepoint) {
  // Control characters below space, DEL and values beyond the Unicode range are dropped.
  if (codepoint < 0x20 || codepoint == 0x7F || codepoint > 0x10FFFF) return;
  events_.push_back({Kind::Text, false, 0, 0, 0, codepoint});
}

void InputQueue::Focus(bool focused) { events_.push_back({Kind::Focus, focused, 0, 0, 0, 0}); }

template <typename Ignored>
bool InputQueue::AnyWaitingBut(Ignored ignored) const {
  return std::any_of(events_.begin(), events_.end(),
                     [&](const Event& e) { return e.kind != Kind::MousePos && e.kind != Kind::Focus && !ignored(e); });
}

bool InputQueue::OtherInputWaiting() const {
  return AnyWaitingBut([](const Event& e) { return e.kind == Kind::MouseButton && e.index == 0; });
}

bool InputQueue::UnsettledInputWaiting() const {
  return AnyWaitingBut([](const Event& e) { return e.kind == Kind::MouseButton && e.settled; });
}

void InputQueue::ReleaseAll() {
  for (int key = 0; key < kKeyIndexCount; ++key) {
    if (key_down_[key]) Key(key, false);
  }
  for (int button = 0; button < kMouseButtonCount; ++button) {
    // The releases are queued like any other change and reach io through later passes of ApplyTo.
    if (button_down_[button]) MouseButton(button, false);
  }
  Focus(false);
}

void InputQueue::ApplyTo(ImGuiIO& io) {
  std::bitset<kKeyIndexCount> keys_changed;
  bool editing_key_changed = false;
  unsigned buttons_changed = 0;
  bool moved = false;
  bool wheeled = false;
  bool texted = false;
  while (!events_.empty()) {
    const Event& e = events_.front();
    bool stop = false;
    switch (e.kind) {
      case Kind::MousePos:
        // A move after a button, wheel, key or text change ends the pass, so a click is seen where
        // it happened and not where the pointer went afterwards.
        stop = buttons_changed != 0 || wheeled || keys_changed.any() || texted;
        if (!stop) {
          io.MousePos = ImVec2(e.x, e.y);
          moved = true;
        }
        break;
      case Kind::MouseButton:
        // For example, a press then release of button 0 in one frame: the press is applied and bit
        // 0 set, then the release stops the pass and waits for the next one.
        stop = (buttons_changed & (1u << e.index)) != 0 || wheeled;
        if (!stop) {
          io.MouseDown[e.index] = e.down;
          buttons_changed |= 1u << e.index;
        }
        break;
      case Kind::Wheel:
        stop = moved || buttons_changed != 0;
        if (!stop) {
          io.MouseWheelH += e.x;
          io.MouseWheel += e.y;
          wheeled = true;
        }
        break;
      case Kind::Key:
        // A key already changed in this pass, an editing key after text, or any key after a button
        // change ends the pass; printable keys may follow text.
        stop = keys_changed.test(static_cast<std::size_t>(e.index)) || (texted && e.index >= kFirstEditingKey) ||
               buttons_changed != 0;
        if (!stop) {
          io.KeysDown[e.index] = e.down;
          keys_changed.set(static_cast<std::size_t>(e.index));
          editing_key_changed |= e.index >= kFirstEditingKey;
        }
        break;
      case Kind::Text:
        stop = editing_key_changed || buttons_changed != 0 || moved || wheeled;
        if (!stop) {
          io.AddInputCharacter(e.codepoint);
          texted = true;
        }
        break;
      case Kind::Focus:
        // Focus changes never end a pass.
        io.AddFocusEvent(e.down);
        break;
    }
    if (stop) break;
    events_.pop_front();
  }
  // The flags are rebuilt from KeysDown after each pass, so they match the keys applied so far,
  // not the queue's final state.
  io.KeyShift = io.KeysDown[kKeyShiftLeft] || io.KeysDown[kKeyShiftRight];
  io.KeyCtrl = io.KeysDown[kKeyControlLeft] || io.KeysDown[kKeyControlRight];
  io.KeyAlt = io.KeysDown[kKeyAltLeft] || io.KeysDown[kKeyAltRight];
  io.KeySuper = io.KeysDown[kKeySuperLeft] || io.KeysDown[kKeySuperRight];
}

}  // namespace padloom
