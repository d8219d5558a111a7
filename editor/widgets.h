#pragma once
// The editor's colour helpers and small text formatters, shared by every part of the editor. The
// controls drawn with them are EditorUi members (Button, Knob, Segmented, ...).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "editor/theme.h"

namespace padloom {

// A Dear ImGui colour from 0xRRGGBB and an opacity 0..1 (clamped; rounded to 0..255).
ImU32 Rgb(uint32_t rgb, float alpha = 1.0f);
// Each channel a + (b - a) * t, rounded half away from zero.
uint32_t LerpRgb(uint32_t a, uint32_t b, float t);
// A rounded rectangle filled with a vertical gradient from top (at min.y) to bottom (at max.y).
void GradientRect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, uint32_t rgb_top, uint32_t rgb_bottom, float radius,
                  float alpha);
// GradientRect with a one-pixel outline of the given colour on its edge; the fill left out of `covered`, pixels
// that an opaque fill drawn later covers (see FillAround).
void OutlinedGradientRect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, uint32_t rgb_top, uint32_t rgb_bottom,
                          float radius, float alpha, ImU32 outline, std::span<const ImVec4> covered = {});
// Blends the colours of the draw list's vertices from `first` on with `overlay` (colour and opacity), as a
// see-through fill of their shape drawn over them shows: one fill of the pixels where there were two.
void BlendVertexColours(ImDrawList* draw_list, int first, ImU32 overlay);
// `count` see-through discs of radius step, 2 step, ... around centre, each `rgb` at `alpha`, as they look
// stacked, drawn as the innermost disc and the rings around it, each with the opacity of the discs that
// reach it: every pixel is filled once, where stacked discs fill the middle `count` times. Without edge
// smoothing; `segments` as AddCircleFilled takes it (3 to 64).
void StackedDiscs(ImDrawList* draw_list, ImVec2 centre, float step, int count, uint32_t rgb, float alpha,
                  int segments);
// The whole pixels that an opaque rounded rectangle covers: its inside less a pixel, in two bands that leave
// out its rounded corners.
std::array<ImVec4, 2> CoveredPixels(ImVec2 min, ImVec2 max, float radius);
// Draws what `fill` draws into the list it is given, clipped to the rectangles of the clip rectangle outside
// `holes`: each pixel outside the holes is filled once, exactly as by the fill itself, and no pixel of a hole
// is. What an opaque fill covers later then costs a software renderer nothing.
void FillAround(ImDrawList* draw_list, std::span<const ImVec4> holes, const std::function<void(ImDrawList&)>& fill);
// Width of text on one line at the font's size.
float TextWidth(const ImFont* font, std::string_view text);
// The text cut at its end on whole UTF-8 characters, followed by "...", so that it fits max_width; the
// text itself when it fits; empty when max_width <= 0.
std::string EllipsisFit(const ImFont* font, std::string_view text, float max_width);

// A1 ... D16.
std::string PadName(int pad);
// "" for 0 or less; "1.5 s" up to 9999 ms; "m:ss" beyond.
std::string DurationText(int64_t milliseconds);
// "120 BPM" for a whole tempo, else with its tenths: "90.5 BPM".
std::string BpmText(double bpm);
// "250 ms" below a second, else "1.00 s".
std::string SecondsText(double seconds);
// printf of one number with a constant format of the editor's own, always with a decimal point whatever
// the host's locale.
std::string FormatNumber(const char* format, double value);
// Envelope knob position 0..1 <-> seconds 0..10 in whole milliseconds (cubic).
double EnvKnobToSeconds(double knob);
double SecondsToEnvKnob(double seconds);

// A tooltip for the last item while it is hovered, drawn as text (never as a format).
void ItemTooltip(const char* text);
// A text field of the current Dear ImGui context has the keys now (io.WantTextInput says so only from the
// next frame on).
bool TextFieldHasKeys();

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace padloom
