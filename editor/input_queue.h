#pragma once

#include <cstdint>
#include <deque>

struct ImGuiIO;

namespace padloom {

// Native key indices into Dear ImGui's io.KeysDown: letters by their upper-case ASCII code, digits and the
// other printable keys by their ASCII code, function, keypad and modifier keys at 256 + the low byte of
// their X keysym (0xFFxx).
inline constexpr int kKeyIndexCount = 512;
inline constexpr int kMouseButtonCount = 5;

inline constexpr int kKeyShiftLeft = 256 + 0xE1;
inline constexpr int kKeyShiftRight = 256 + 0xE2;
inline constexpr int kKeyControlLeft = 256 + 0xE3;
inline constexpr int kKeyControlRight = 256 + 0xE4;
inline constexpr int kKeyAltLeft = 256 + 0xE9;
inline constexpr int kKeyAltRight = 256 + 0xEA;
inline constexpr int kKeySuperLeft = 256 + 0xEB;
inline constexpr int kKeySuperRight = 256 + 0xEC;

// Input between two frames, handed to Dear ImGui 1.86 (which only samples its io state at NewFrame) in
// passes of at most one change per button and per key, so a press and release that both arrive between
// two frames are seen as a press in one pass and a release in the next. The window runs the passes a
// frame's input needs before the frame it draws.
class InputQueue {
 public:
  void MouseMove(float x, float y);
  void MouseLeave();
  // settled: the change already did at once all it does that can matter to later input (a press that
  // played a pad, the release that ended it).
  void MouseButton(int button, bool down, bool settled = false);
  void Wheel(float horizontal, float vertical);
  void Key(int key, bool down);
  void Text(std::uint32_t codepoint);
  void Focus(bool focused);

  // Focus loss: every key and button still held goes up, then the focus event.
  void ReleaseAll();

  // Applies one pass of the queue to io, up to the first event that would hide an earlier one of the pass:
  // a second change of the same button or key, a move after a button change, text after a change of a key
  // that edits text (arrows, Backspace, modifiers...), and so on. Text and letter or digit keys share a
  // pass: such keys do nothing in a text field but type the text. The modifier flags follow the modifier
  // keys.
  void ApplyTo(ImGuiIO& io);

  bool Empty() const { return events_.empty(); }
  bool KeyHeld(int key) const { return key >= 0 && key < kKeyIndexCount && key_down_[key]; }
  bool ButtonHeld(int button) const { return button >= 0 && button < kMouseButtonCount && button_down_[button]; }
  // Something waits besides pointer moves, left-button changes and focus changes.
  bool OtherInputWaiting() const;
  // Something waits that may change where a key goes (give a text field the keys, open a question) or
  // must act before it: anything but pointer moves, focus changes and settled button changes.
  bool UnsettledInputWaiting() const;

 private:
  enum class Kind : std::uint8_t { MousePos, MouseButton, Wheel, Key, Text, Focus };
  struct Event {
    Kind kind;
    bool down;
    int index;
    float x;
    float y;
    std::uint32_t codepoint;
    bool settled = false;
  };

  // Anything waits besides pointer moves, focus changes and what `ignored` passes.
  template <typename Ignored>
  bool AnyWaitingBut(Ignored ignored) const;

  std::deque<Event> events_;
  // State after every queued event: what the next press or release changes.
  bool key_down_[kKeyIndexCount] = {};
  bool button_down_[kMouseButtonCount] = {};
};

}  // namespace padloom
