// The effects view: the five effect slot cards with their pictures, and the delay, reverb and compressor
// cards of the master section. Every value comes from the parameters and the engine's meters each frame.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/param_registry.h"
#include "editor/editor_ui.h"
#include "editor/frame_layout.h"
#include "editor/widgets.h"
#include "engine/fx_mapping.h"

namespace padloom {
namespace {

constexpr float kTwoPi = 6.28318530717959f;
// Indexed by slot 0..4, the range DrawFxSlot and DrawFxGraph accept.
constexpr const char* kSlotTitles[] = {"BANK A", "BANK B", "BANK C", "BANK D", "MASTER"};
// Indexed by effect type, in the same order as DrawFxGraph's switch: 0 off, 1 distort, 2 crush, 3
// flanger.
constexpr const char* kTypeLabels[] = {"Off", "Distort", "Crush", "Flanger"};

constexpr uint32_t kCurve = kAccentLight;
// Faint light-blue lines: kAxis for axes, and the fainter kFineLine for the reference diagonal and
// the compressor's frame.
constexpr ImU32 kAxis = IM_COL32(0x9F, 0xDC, 0xFF, 0x2E);
constexpr ImU32 kFineLine = IM_COL32(0x9F, 0xDC, 0xFF, 0x1F);

// Falls back to the current ImGui font when a styled font is null, so the callers can read
// FontSize directly.
const ImFont* Or(const ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }

void Text(ImDrawList* draw, const ImFont* font, float x, float y, ImU32 colour, const std::string& text) {
  // The position is rounded to whole pixels so the text lands on the pixel grid.
  draw->AddText(font, font->FontSize, ImVec2(std::round(x), std::round(y)), colour, text.c_str());
}

std::string UpperCase(const char* text) {
  std::string out(text);
  // Goes through unsigned char because std::toupper needs a value representable as unsigned char,
  // or EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void EditorUi::DrawPlot(float x, float y, float w, float h) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The dark rounded background under every effect picture and master plot.
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + w, y + h), 0x0D1A23, 0x08121A, 6.0f * scale, 1.0f,
                       IM_COL32(0, 0, 0, 0xE6));
}

// Draws the card, title, type selector and picture, then one knob for each labelled entry of the
// type's table. The picture's height is reserved for four knob rows whatever the type shows.
void EditorUi::DrawFxSlot(int slot, float x, float y, float width, float height) {
  const EditorState& state = port.State();
  if (slot < 0 || slot > 4) return;
  const float s = scale;
  const float g = x + 10.0f * s;
  const float w = width - 20.0f * s;
  const float label = Or(font_caps)->FontSize;
  Panel(x, y, width, height);
  Label(g, y + 9.0f * s, kSlotTitles[slot]);

  const uint32_t type_id = FxTypeParamId(slot);
  // The stored value is rounded to the nearest type and held to 0..3, so 2.6 gives 3.
  const int type = std::clamp(static_cast<int>(state.Param(type_id) + 0.5), 0, 3);
  const float small = Or(font_small)->FontSize;
  const FxSlotRows rows = LayoutFxSlot({x, y, width, height}, s, label, LayoutCardKnobs(w, 4, s, label, small).height);
  char id[16];
  std::snprintf(id, sizeof id, "fxtype%d", slot);
  const int chosen = Segmented(id, kTypeLabels, 4, type, g, rows.segment_y, w, 26.0f * s);
  // Only a non-negative result different from the current type sends anything.
  if (chosen >= 0 && chosen != type) {
    // The type first, then each knob to the new type's default, every one a gesture of its own.
    port.Send(editor_command::SetParam{type_id, static_cast<double>(chosen), true});
    const auto& knobs = FxKnobTable(chosen);
    for (int i = 0; i < 4; ++i) {
      port.Send(editor_command::SetParam{FxKnobParamId(slot, i),
                                 static_cast<double>(knobs[static_cast<size_t>(i)].default_value), true});
    }
  }

  const float graph_top = rows.graph_y;
  const float gh = rows.graph_h;
  // The picture is drawn for type 0 too, with its "No effect" text; only the knobs are skipped.
  DrawFxGraph(slot, type, g, graph_top, w, gh);
  if (type == 0) return;

  const auto& table = FxKnobTable(type);
  // Unlabelled table entries are hidden. column counts only the shown knobs, so labels at 0, 1 and
  // 3 put knob 3 in column 2 with no gap.
  const int shown = static_cast<int>(std::count_if(table.begin(), table.end(), [](const FxKnobInfo& k) {
    return k.label != nullptr && k.label[0] != '\0';
  }));
  const CardKnobs shown_rows = LayoutCardKnobs(w, shown, s, label, small);
  int column = 0;
  for (int i = 0; i < 4; ++i) {
    const FxKnobInfo& knob = table[static_cast<size_t>(i)];
    if (knob.label == nullptr || knob.label[0] == '\0') continue;
    const uint32_t param = FxKnobParamId(slot, i);
    const auto value = static_cast<float>(state.Param(param));
    const CardRect at = CardKnob(shown_rows, g, rows.knob_y, w, shown, column++, s, label, small);
    ParamKnob(param, UpperCase(knob.label).c_str(), at.x, at.y, at.w, at.h, FxKnobText(type, i, value), true);
  }
}

// Draws the background and then clips to 1 px inside it, so curves and the meter bar stay within
// the border. A graph under 10 s tall, or a slot outside 0..4, returns before the clip is pushed.
void EditorUi::DrawFxGraph(int slot, int type, float x, float y, float w, float h) {
  const float s = scale;
  DrawPlot(x, y, w, h);
  if (h < 10.0f * s || slot < 0 || slot > 4) return;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(ImVec2(x + 1.0f, y + 1.0f), ImVec2(x + w - 1.0f, y + h - 1.0f), true);
  const float l = x + 8.0f * s;
  const float r = x + w - 8.0f * s;
  const float t = y + 8.0f * s;
  const float b = y + h - 8.0f * s;
  const float m = (t + b) / 2.0f;
  const float hp = b - t;
  const float wp = r - l;
  const float meter = std::clamp(meters.fx_meter[static_cast<size_t>(slot)], 0.0f, 1.0f);
  // Reads knob i's stored value for this slot; the mapping calls below turn it into units.
  const auto knob = [&](int i) { return static_cast<float>(port.State().Param(FxKnobParamId(slot, i))); };
  std::vector<ImVec2> points;

  switch (type) {
    case 0: {
      draw->AddLine(ImVec2(l, m), ImVec2(r, m), kAxis);
      const ImFont* font = Or(font_small);
      const char* text = "No effect";
      Text(draw, font, x + (w - TextWidth(font, text)) / 2.0f, m - font->FontSize - 4.0f * s,
           Rgb(kCurve, kFaintTextAlpha), text);
      break;
    }
    case 1: {
      // Drive in dB becomes a linear gain, so 6 dB gives about 2.0.
      const float gain = std::pow(10.0f, DistortDriveDb(knob(0)) / 20.0f);
      // A square transfer plot of half-side e: x is the input -1..1 and y the output. The fine
      // diagonal marks an unchanged signal.
      const float e = std::min(hp, wp) / 2.0f;
      const float cx = x + w / 2.0f;
      draw->AddLine(ImVec2(cx - e, m), ImVec2(cx + e, m), kAxis);
      draw->AddLine(ImVec2(cx, m - e), ImVec2(cx, m + e), kAxis);
      draw->AddLine(ImVec2(cx - e, m + e), ImVec2(cx + e, m - e), kFineLine);
      // tanh of the driven input plus a small square term, so the bend is not symmetric about the
      // centre.
      const auto curve = [&](float k) { return std::tanh(0.08f * gain * k * k + gain * k); };
      for (int i = 0; i <= 64; ++i) {
        const float k = 2.0f * static_cast<float>(i) / 64.0f - 1.0f;
        points.emplace_back(cx + k * e, m - curve(k) * e);
      }
      draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kCurve), 0, 1.8f * s);
      // The dot sits on the curve at the slot's meter level, on the positive side only because
      // meter is 0..1.
      draw->AddCircleFilled(ImVec2(cx + meter * e, m - curve(meter) * e), 3.5f * s, Rgb(0xFFFFFF));
      break;
    }
    case 2: {
      // levels is the number of steps on each side of zero: 4 bits give 8, so the sine is rounded
      // to multiples of 1/8.
      const float levels = std::pow(2.0f, CrushBits(knob(0)) - 1.0f);
      const float unscaled_width = wp / s;
      // The rate knob 0..1 gives 256 down to 1 hold steps per cycle; 0.5 gives 16. The count is
      // capped at the plot's unscaled width and otherwise kept at 3 or more.
      const float rate_steps = 256.0f * std::pow(2.0f, -8.0f * knob(1));
      const int n = static_cast<int>(rate_steps > unscaled_width ? unscaled_width : std::max(3.0f, rate_steps));
      draw->AddLine(ImVec2(l, m), ImVec2(r, m), kAxis);
      // A faint reference sine under the staircase.
      for (int j = 0; j <= 96; ++j) {
        const float f = static_cast<float>(j) / 96.0f;
        points.emplace_back(l + f * wp, m - std::sin(kTwoPi * f) * hp * 0.45f);
      }
      draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kCurve, 0x40 / 255.0f), 0, 1.0f * s);
      points.clear();
      // Each step adds its start and end at one height. The polyline then joins neighbouring steps
      // with vertical risers.
      for (int i = 0; i < n; ++i) {
        const float level =
            std::round(std::sin(kTwoPi * static_cast<float>(i) / static_cast<float>(n)) * levels) / levels;
        const float py = m - level * hp * 0.45f;
        points.emplace_back(l + static_cast<float>(i) / static_cast<float>(n) * wp, py);
        points.emplace_back(l + static_cast<float>(i + 1) / static_cast<float>(n) * wp, py);
      }
      // n is 0 when the plot is under one unscaled pixel wide, which leaves no staircase to draw.
      if (points.size() >= 2) {
        draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kCurve), 0, 1.6f * s);
      }
      break;
    }
    case 3: {
      // The depth is held to at least 0.05 so the wave never lies flat on the axis.
      const float a = std::max(knob(1), 0.05f);
      draw->AddLine(ImVec2(l, m), ImVec2(r, m), kAxis);
      for (int j = 0; j <= 96; ++j) {
        const float f = static_cast<float>(j) / 96.0f;
        points.emplace_back(l + f * wp, m - std::sin(kTwoPi * f) * hp * 0.45f * a);
      }
      draw->AddPolyline(points.data(), static_cast<int>(points.size()),
                        Rgb(FlangerFeedback(knob(2)) < 0.0f ? kLocalAccent : kCurve), 0, 1.8f * s);
      // The engine's LFO phase places both the cursor line and the dot on the same sine.
      const float phase = std::clamp(meters.fx_lfo_phase[static_cast<size_t>(slot)], 0.0f, 1.0f);
      const float px = l + phase * wp;
      draw->AddLine(ImVec2(px, b), ImVec2(px, t), Rgb(kCurve, 0x33 / 255.0f));
      draw->AddCircleFilled(ImVec2(px, m - std::sin(kTwoPi * phase) * hp * 0.45f * a), 4.0f * s, Rgb(0xFFFFFF));
      const ImFont* font = Or(font_caps);
      Text(draw, font, l, t - 2.0f * s, Rgb(kCurve, kFaintTextAlpha),
           FormatNumber("%.2f Hz", static_cast<double>(FlangerRateHz(knob(0)))));
      break;
    }
    default:
      break;
  }
  // The slot's meter as a thin bar along the foot, still inside the clip.
  draw->AddRectFilled(ImVec2(x + 3.0f * s, y + h - 4.0f * s),
                      ImVec2(x + 3.0f * s + (w - 6.0f * s) * meter, y + h - 2.0f * s), Rgb(kAccent, 0xB3 / 255.0f));
  draw->PopClipRect();
}

// Draws the frame shared by the delay, reverb and compressor cards and returns their positions.
// The caller draws inside pt..pt+ph and then calls DrawMasterKnobs. That function places four
// knobs 6 s under the plot, the same 6 s that MasterCardPlot left above them.
EditorUi::MasterCard EditorUi::DrawMasterCard(float x, float y, float width, float height, const char* title) {
  const float s = scale;
  MasterCard card;
  card.g = x + 10.0f * s;
  card.w = width - 20.0f * s;
  const float label = Or(font_caps)->FontSize;
  const float small = Or(font_small)->FontSize;
  Panel(x, y, width, height);
  if (title != nullptr) Label(card.g, y + 9.0f * s, title);
  // title_y is set even without a title, so right-aligned header text still has its line.
  card.title_y = y + 9.0f * s;
  card.knobs = LayoutCardKnobs(card.w, 4, s, label, small);
  const CardRect plot = MasterCardPlot({x, y, width, height}, s, label, card.knobs.height);
  card.pt = plot.y;
  card.ph = plot.h;
  DrawPlot(card.g, card.pt, card.w, card.ph);
  return card;
}

void EditorUi::DrawMasterKnobs(const MasterCard& card, const std::array<uint32_t, 4>& ids,
                               const std::array<const char*, 4>& labels, const std::array<std::string, 4>& texts) {
  const float s = scale;
  const float label = Or(font_caps)->FontSize;
  const float small = Or(font_small)->FontSize;
  for (int i = 0; i < 4; ++i) {
    const auto at = static_cast<size_t>(i);
    const CardRect knob = CardKnob(card.knobs, card.g, card.pt + card.ph + 6.0f * s, card.w, 4, i, s, label, small);
    ParamKnob(ids[at], labels[at], knob.x, knob.y, knob.w, knob.h, texts[at], true);
  }
}

void EditorUi::DrawDelay(float x, float y, float width, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const MasterCard c = DrawMasterCard(x, y, width, height, "DELAY");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImFont* font = Or(font_caps);
  // The time parameter is rounded to the nearest division index.
  const int division = static_cast<int>(state.Param(kParamDelayTime) + 0.5);
  const double quarters = DelayDivisionQuarters(division);
  // The header shows the division and its length at the current tempo: one quarter at 120 BPM is
  // 500 ms.
  const std::string length = std::string(DelayDivisionLabel(division)) +
                             FormatNumber("  \xC2\xB7  %.0f ms", quarters * 60000.0 / state.tempo);
  Text(draw, font, c.g + c.w - TextWidth(font, length), c.title_y, Rgb(kDimGrey), length);

  const float x0 = c.g + 8.0f * s;
  const float wp = c.w - 16.0f * s;
  const float y0 = c.pt + 8.0f * s;
  const float yb = c.pt + c.ph - 6.0f * s;
  const float hp = yb - y0;
  // The plot spans 8 quarters, with a line each quarter that is brighter on every fourth.
  for (int q = 0; q <= 8; ++q) {
    const float qx = x0 + static_cast<float>(q) * wp / 8.0f;
    draw->AddLine(ImVec2(qx, y0), ImVec2(qx, yb), Rgb(kCurve, q % 4 == 0 ? 0.16f : 0.07f), 1.0f);
  }
  const float feedback = DelayFeedbackGain(static_cast<float>(state.Param(kParamDelayFeedback)));
  float dry = 0.0f;
  float wet = 0.0f;
  DryWetGains(static_cast<float>(state.Param(kParamDelayMix)), dry, wet);
  // The dry level stands at time 0, and the echoes follow at their quarter positions with heights
  // from DelayEchoes.
  draw->AddRectFilled(ImVec2(x0 - 1.5f * s, yb - hp * std::clamp(dry, 0.0f, 1.0f)), ImVec2(x0 + 1.5f * s, yb),
                      Rgb(kTextColour, 0xCC / 255.0f));
  for (const DelayEcho& echo : DelayEchoes(quarters, feedback, wet)) {
    const float ex = x0 + static_cast<float>(echo.quarters) * wp / 8.0f;
    draw->AddRectFilled(ImVec2(ex - 1.5f * s, yb - hp * std::clamp(echo.level, 0.0f, 1.0f)), ImVec2(ex + 1.5f * s, yb),
                        Rgb(kCurve));
  }

  const auto text = [&](uint32_t id) { return ParamValueText(id, state.Param(id), -1); };
  DrawMasterKnobs(
      c, {kParamDelayTime, kParamDelayFeedback, kParamDelayTone, kParamDelayMix}, {"TIME", "FEEDBACK", "TONE", "MIX"},
      {DelayDivisionLabel(division), text(kParamDelayFeedback), text(kParamDelayTone), text(kParamDelayMix)});
}

void EditorUi::DrawReverb(float x, float y, float width, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const MasterCard c = DrawMasterCard(x, y, width, height, "REVERB");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto size = static_cast<float>(state.Param(kParamReverbSize));
  const auto tone = static_cast<float>(state.Param(kParamReverbTone));
  const float pre = ReverbPredelayMs(static_cast<float>(state.Param(kParamReverbPredelay)));
  float dry = 0.0f;
  float wet = 0.0f;
  DryWetGains(static_cast<float>(state.Param(kParamReverbMix)), dry, wet);
  const float decay = ReverbDecayMs(size);

  const float x0 = c.g + 8.0f * s;
  const float x1 = c.g + c.w - 8.0f * s;
  const float wp = x1 - x0;
  const float y0 = c.pt + 8.0f * s;
  const float yb = c.pt + c.ph - 6.0f * s;
  const float hp = yb - y0;
  // The dry bar at the left edge, as tall as the dry gain.
  draw->AddRectFilled(ImVec2(x0, yb - hp * dry), ImVec2(x0 + 3.0f * s, yb), Rgb(kTextColour, 0xCC / 255.0f));
  // The time axis spans 4000 ms, so a pre-delay of 100 ms starts the tail 2.5% along.
  const float start = x0 + pre / 4000.0f * wp;
  std::vector<ImVec2> points{ImVec2(start, yb)};
  for (int i = 0; i <= 80; ++i) {
    const float t = 50.0f * static_cast<float>(i);
    // The tail is sampled every 50 ms and falls as e^(-6.9 t / decay), about 1/1000 (-60 dB) at t
    // = decay. The loop ends at the first point past the right edge.
    const ImVec2 p(start + t / 4000.0f * wp, yb - wet * std::exp(-6.9f * t / decay) * hp);
    if (p.x > x1) break;
    points.push_back(p);
  }
  // The fill moves toward the curve colour as tone rises.
  const ImU32 fill = Rgb(LerpRgb(0x3D6A8A, kCurve, tone), 59.0f / 255.0f);
  for (size_t i = 1; i < points.size(); ++i) {
    // Each segment is filled down to the baseline as a quad.
    draw->AddQuadFilled(points[i - 1], points[i], ImVec2(points[i].x, yb), ImVec2(points[i - 1].x, yb), fill);
  }
  if (points.size() >= 2) draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kCurve), 0, 1.6f * s);
  const ImFont* font = Or(font_caps);
  // The decay time in seconds at the plot's top right.
  const std::string seconds = FormatNumber("%.1f s", static_cast<double>(decay) / 1000.0);
  Text(draw, font, x1 - TextWidth(font, seconds), y0 - 2.0f * s, Rgb(kCurve, kFaintTextAlpha), seconds);

  const auto text = [&](uint32_t id) { return ParamValueText(id, state.Param(id), -1); };
  DrawMasterKnobs(c, {kParamReverbSize, kParamReverbTone, kParamReverbPredelay, kParamReverbMix},
                  {"SIZE", "TONE", "PRE-DELAY", "MIX"},
                  {text(kParamReverbSize), text(kParamReverbTone), text(kParamReverbPredelay), text(kParamReverbMix)});
}

void EditorUi::DrawCompressor(float x, float y, float width, float height) {
  const EditorState& state = port.State();
  const float s = scale;
  const float ratio = CompRatio(static_cast<float>(state.Param(kParamCompRatio)));
  // The title follows the mapped ratio, so ratios of 0 or below read LIMITER.
  const MasterCard c = DrawMasterCard(x, y, width, height, CompressorTitle(ratio));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImFont* font = Or(font_caps);
  const float gr = meters.compressor_gain_reduction_db;
  const std::string gr_text = FormatNumber("GR %.1f dB", static_cast<double>(gr));
  Text(draw, font, c.g + c.w - TextWidth(font, gr_text), c.title_y, Rgb(GainReductionColour(gr)), gr_text);

  const float threshold = CompThresholdDb(static_cast<float>(state.Param(kParamCompThreshold)));
  // The transfer square's side q is the smaller of the plot height and the width less 40 s. That
  // width margin keeps room for the reduction bar at the right.
  const float q = std::min(c.ph - 16.0f * s, c.w - 40.0f * s);
  const float sx = c.g + 10.0f * s;
  const float sy = c.pt + 8.0f * s;
  // Both axes cover -48..0 dB. Only py clamps to the square; the inputs given to px are kept in
  // range by the callers.
  const auto px = [&](float db) { return sx + (db + 48.0f) / 48.0f * q; };
  const auto py = [&](float db) { return sy + q - std::clamp((db + 48.0f) / 48.0f, 0.0f, 1.0f) * q; };
  if (q > 0.0f) {
    draw->AddRect(ImVec2(sx, sy), ImVec2(sx + q, sy + q), kFineLine, 0.0f, 0, 1.0f);
    // The diagonal is the 1:1 line that the curve leaves above the threshold.
    draw->AddLine(ImVec2(sx, sy + q), ImVec2(sx + q, sy), kFineLine);
    draw->AddLine(ImVec2(px(threshold), sy + q), ImVec2(px(threshold), sy), Rgb(kCurve, 0x33 / 255.0f));
    std::vector<ImVec2> points;
    for (int i = 0; i <= 64; ++i) {
      // The input is swept from -48 to 0 dB in 0.75 dB steps.
      const float in = 48.0f * static_cast<float>(i) / 64.0f - 48.0f;
      points.emplace_back(px(in), py(CompressorCurveDb(in, threshold, ratio)));
    }
    draw->AddPolyline(points.data(), static_cast<int>(points.size()), Rgb(kCurve), 0, 1.8f * s);
    const float level = std::clamp(meters.compressor_level_db, -48.0f, 0.0f);
    // The level is clamped to -48 dB, and the dot is hidden near that floor, so silence shows no
    // dot.
    if (level > -47.5f) {
      draw->AddCircleFilled(ImVec2(px(level), py(CompressorCurveDb(level, threshold, ratio))), 3.5f * s, Rgb(0xFFFFFF));
    }
    // The reduction bar is a dark track that fills downward from the square's top.
    draw->AddRectFilled(ImVec2(c.g + c.w - 20.0f * s, sy), ImVec2(c.g + c.w - 12.0f * s, sy + q),
                        IM_COL32(0, 0, 0, 0x80));
    draw->AddRectFilled(ImVec2(c.g + c.w - 20.0f * s, sy),
                        ImVec2(c.g + c.w - 12.0f * s, sy + q * GainReductionFill(gr)), Rgb(kWarning));
    Text(draw, font, c.g + c.w - 23.0f * s, sy + q + 1.0f * s, Rgb(kCurve, kFaintTextAlpha), "GR");
  }

  const auto text = [&](uint32_t id) { return ParamValueText(id, state.Param(id), -1); };
  DrawMasterKnobs(c, {kParamCompThreshold, kParamCompRatio, kParamCompRelease, kParamCompMakeup},
                  {"THRESHOLD", "RATIO", "RELEASE", "MAKEUP"},
                  {text(kParamCompThreshold), text(kParamCompRatio), text(kParamCompRelease), text(kParamCompMakeup)});
}

}  // namespace padloom
