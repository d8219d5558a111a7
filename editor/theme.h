#pragma once
// The editor's colours (0xRRGGBB) and every text colour paired with the surfaces it is drawn on, so that
// each text can be checked for a contrast of at least 4.5:1 against the lightest of them.

#include <cstdint>

namespace padloom {

inline constexpr uint32_t kAccent = 0x7CC4FF;
// Titles and values in the blue boxes, the current segment's label.
inline constexpr uint32_t kAccentLight = 0x9FDCFF;
inline constexpr uint32_t kLocalAccent = 0xC7A6FF;
inline constexpr uint32_t kTextColour = 0xE4E7EA;
inline constexpr uint32_t kLocalTitle = 0xE2D4FF;
// Captions above controls and headings.
inline constexpr uint32_t kLabelGrey = 0xA2A8B0;
// Secondary lines: counts, hints, subtitles (also Dear ImGui's disabled text).
inline constexpr uint32_t kDimGrey = 0x9AA0A8;
// The pad label, key, note and status line on a pad tile, the lightest surface with small text.
inline constexpr uint32_t kTileLabel = 0xBAC0C8;
inline constexpr uint32_t kSegmentText = 0xAAB0B7;
inline constexpr uint32_t kKnobValue = 0xA7ADB4;
inline constexpr uint32_t kInfoBlue = 0x6FA8C8;
inline constexpr uint32_t kHintBlue = 0x5D8AA6;
inline constexpr uint32_t kWarning = 0xFFC46B;
inline constexpr uint32_t kError = 0xFF7A7A;

// Surfaces text is drawn on (the lighter end of a gradient).
inline constexpr uint32_t kWindowBg = 0x1D1F22;
inline constexpr uint32_t kBackgroundTop = 0x2C2E32;
inline constexpr uint32_t kHeaderTop = 0x303237;
inline constexpr uint32_t kPanelTop = 0x26282B;
inline constexpr uint32_t kInsetFill = 0x141516;
inline constexpr uint32_t kBlueBoxTop = 0x0D1A23;
inline constexpr uint32_t kButtonTop = 0x3A3D42;
inline constexpr uint32_t kButtonHoveredTop = 0x44484E;
inline constexpr uint32_t kSegmentCurrentTop = 0x2F5470;
inline constexpr uint32_t kTileEmptyTop = 0x3B3E43;
inline constexpr uint32_t kTileServiceTop = 0x3E4955;
inline constexpr uint32_t kImGuiButton = 0x34373C;
inline constexpr uint32_t kImGuiButtonHovered = 0x41454B;
inline constexpr uint32_t kImGuiHeader = 0x2B4A63;
inline constexpr uint32_t kImGuiHeaderHovered = 0x2F3439;
inline constexpr uint32_t kResultRow = 0x1D2023;
inline constexpr uint32_t kResultRowSelected = 0x1F3344;
inline constexpr uint32_t kWarningBox = 0x3A2F1A;
// A local file's tile: LerpRgb(kTileServiceTop, 0x4A3E5C, 0.6).
inline constexpr uint32_t kTileLocalTop = 0x454259;
// The white a hovered tile is lightened with, as an opacity.
inline constexpr float kTileHoverAlpha = 9.0f / 255.0f;

// Opacities of the accent-light texts drawn translucent in the blue boxes.
inline constexpr float kFaintTextAlpha = 0x99 / 255.0f;
inline constexpr float kCaptionTextAlpha = 0xA6 / 255.0f;

// One text colour at an opacity over a surface; `hovered_tile` adds the tile's hover lightening.
struct TextOnSurface {
  const char* what;
  uint32_t text;
  float alpha;
  uint32_t surface;
  bool hovered_tile;
};

// Every text colour of the editor on each surface it appears on. A disabled button's label is left out
// (an inactive control), and so is a pad's flash, which fades within 0.3 s.
inline constexpr TextOnSurface kTextPairs[] = {
    {"text on window", kTextColour, 1.0f, kWindowBg, false},
    {"text on Dear ImGui button", kTextColour, 1.0f, kImGuiButtonHovered, false},
    {"text on selected row", kTextColour, 1.0f, kImGuiHeader, false},
    {"text on hovered row", kTextColour, 1.0f, kImGuiHeaderHovered, false},
    {"button label", kTextColour, 1.0f, kButtonHoveredTop, false},
    {"accent button label", kAccent, 1.0f, kButtonHoveredTop, false},
    {"disabled text on popup", kDimGrey, 1.0f, kWindowBg, false},
    {"disabled text on hovered row", kDimGrey, 1.0f, kImGuiHeaderHovered, false},
    {"disabled text on Dear ImGui button", kDimGrey, 1.0f, kImGuiButton, false},
    {"dim text on background", kDimGrey, 1.0f, kBackgroundTop, false},
    {"dim text on panel", kDimGrey, 1.0f, kPanelTop, false},
    {"dim text on selected result", kDimGrey, 1.0f, kResultRowSelected, false},
    {"dim text in blue box", kDimGrey, 1.0f, kBlueBoxTop, false},
    {"label on header", kLabelGrey, 1.0f, kHeaderTop, false},
    {"label on panel", kLabelGrey, 1.0f, kPanelTop, false},
    {"label on popup", kLabelGrey, 1.0f, kWindowBg, false},
    {"label on button", kLabelGrey, 1.0f, kButtonTop, false},
    {"title on header", kTextColour, 1.0f, kHeaderTop, false},
    {"accent tag on header", kAccent, 1.0f, kHeaderTop, false},
    {"warning tag on header", kWarning, 1.0f, kHeaderTop, false},
    {"result title", kTextColour, 1.0f, kResultRowSelected, false},
    {"result title, plain row", kTextColour, 1.0f, kResultRow, false},
    {"error in browser", kError, 1.0f, kPanelTop, false},
    {"error on popup", kError, 1.0f, kWindowBg, false},
    {"warning in warning box", kWarning, 1.0f, kWarningBox, false},
    {"sign-in card line", kInfoBlue, 1.0f, kBlueBoxTop, false},
    {"filter chip", kAccentLight, 1.0f, kImGuiHeader, false},
    {"blue box value", kAccentLight, 1.0f, kBlueBoxTop, false},
    {"blue box faint text", kAccentLight, kFaintTextAlpha, kBlueBoxTop, false},
    {"blue box caption", kAccentLight, kCaptionTextAlpha, kBlueBoxTop, false},
    {"pad info line", kInfoBlue, 1.0f, kBlueBoxTop, false},
    {"pad hint line", kHintBlue, 1.0f, kBlueBoxTop, false},
    {"pad warning line", kWarning, 1.0f, kBlueBoxTop, false},
    {"segment label", kSegmentText, 1.0f, kInsetFill, false},
    {"current segment label", kAccentLight, 1.0f, kSegmentCurrentTop, false},
    {"knob value", kKnobValue, 1.0f, kPanelTop, false},
    {"knob value, highlighted", kAccentLight, 1.0f, kPanelTop, false},
    {"empty tile label", kTileLabel, 1.0f, kTileEmptyTop, true},
    {"service tile label", kTileLabel, 1.0f, kTileServiceTop, true},
    {"local tile label", kTileLabel, 1.0f, kTileLocalTop, true},
    {"service tile title", kTextColour, 1.0f, kTileServiceTop, true},
    {"local tile title", kLocalTitle, 1.0f, kTileLocalTop, true},
    {"tile warning", kWarning, 1.0f, kTileServiceTop, true},
};

}  // namespace padloom
