#include "editor/frame_layout.h"

#include <algorithm>
#include <cmath>

namespace padloom {

FrameLayout LayoutFrame(float width, float height, float s) {
  FrameLayout l;
  l.pad = 12.0f * s;
  l.top = l.pad / 2.0f + 58.0f * s;
  l.footer_height = 26.0f * s;
  l.main_height = height - l.top - l.footer_height - l.pad / 2.0f;
  l.browser_width = std::clamp(0.28f * width, 300.0f * s, 440.0f * s);
  l.browser_x = width - l.pad - l.browser_width;
  l.left_width = l.browser_x - 2.0f * l.pad;
  l.grid_width = std::round(l.left_width * 0.55f);
  l.panel_x = l.grid_width + 2.0f * l.pad;
  return l;
}

CardRect FxCardRect(const FrameLayout& l, float s, int card) {
  const float gap = 10.0f * s;
  const float w = (l.left_width - 3.0f * gap) / 4.0f;
  const float h = (l.main_height - 70.0f * s - gap) / 2.0f;
  const int column = card < 4 ? card : card - 4;
  const float y = l.top + 70.0f * s + (card < 4 ? 0.0f : h + gap);
  return {l.pad + static_cast<float>(column) * (w + gap), y, w, h};
}

FxSlotRows LayoutFxSlot(const CardRect& card, float s, float label_size, float small_size) {
  FxSlotRows rows;
  rows.segment_y = card.y + 9.0f * s + label_size + 5.0f * s;
  rows.graph_y = rows.segment_y + 34.0f * s;
  rows.graph_h =
      (card.y + card.h - 10.0f * s) - (34.0f * s + label_size + small_size + 6.0f * s) - 6.0f * s - rows.graph_y;
  rows.knob_y = rows.graph_y + rows.graph_h + 6.0f * s;
  return rows;
}

GridLayout LayoutPadGrid(float x, float y, float width, float height, float s) {
  GridLayout g;
  const float w = width - 24.0f * s;
  const float h = height - 62.0f * s - 12.0f * s;
  g.gap = 10.0f * s;
  // A window smaller than the host allows still gets tiles of at least a pixel.
  g.size = std::max(1.0f, std::floor(std::min((w - 30.0f * s) / 4.0f, (h - 30.0f * s) / 4.0f)));
  const float grid = 4.0f * g.size + 30.0f * s;
  g.left = x + 12.0f * s + std::floor((w - grid) / 2.0f);
  g.top = y + 62.0f * s + std::floor((h - grid) / 2.0f);
  return g;
}

float PadTileX(const GridLayout& grid, int position) {
  return grid.left + static_cast<float>(position % 4) * (grid.size + grid.gap);
}

float PadTileY(const GridLayout& grid, int position) {
  return grid.top + static_cast<float>(3 - position / 4) * (grid.size + grid.gap);
}

int PadVelocity(float click_y, float tile_y, float size) {
  const float t = std::clamp((click_y - tile_y) / size, 0.0f, 1.0f);
  return std::clamp(static_cast<int>(std::lroundf(127.0f - 50.0f * t)), 1, 127);
}

float MeterHold(float hold, float peak, float dt) {
  const float decay = std::exp(-6.0f * std::clamp(dt, 0.0f, 0.2f));
  return std::max(decay * hold, peak);
}

float MeterDb(float hold) { return 20.0f * std::log10(std::max(hold, 0.00001f)); }

float MeterFill(float hold) { return std::clamp((MeterDb(hold) + 48.0f) / 48.0f, 0.0f, 1.0f); }

std::vector<DelayEcho> DelayEchoes(double division_quarters, float feedback_gain, float wet) {
  std::vector<DelayEcho> echoes;
  float level = wet;
  for (int k = 1; k <= 63; ++k) {
    const double t = k * division_quarters;
    if (t > 8.0 || level < 0.01f) break;
    echoes.push_back({t, level});
    level *= feedback_gain;
  }
  return echoes;
}

FooterLine ChooseFooterLine(const std::string& notice, double notice_age, const std::string& kit_status,
                            const std::string& plugin_status, const std::string& account_error, bool signing_in) {
  constexpr uint32_t kBright = 0xE4E7EA;
  constexpr uint32_t kDim = 0x6C727A;
  if (!notice.empty() && notice_age < 8.0) return {notice, kBright};
  if (!kit_status.empty()) return {kit_status, kBright};
  if (!plugin_status.empty()) return {plugin_status, kDim};
  if (!account_error.empty() && !signing_in) return {account_error, kDim};
  return {"Play the pads with the mouse, the keys Z-V, A-F, Q-R, 1-4, or MIDI notes. Drag sounds and files onto "
          "pads.",
          kDim};
}

float ReverbDecayMs(float size) { return 300.0f + 3500.0f * size * size; }

const char* CompressorTitle(float ratio) { return ratio <= 0.0f ? "LIMITER" : "COMPRESSOR"; }

uint32_t GainReductionColour(float gr_db) { return gr_db > 0.5f ? 0xFFC46B : 0x6C727A; }

float GainReductionFill(float gr_db) { return std::clamp(gr_db / 24.0f, 0.0f, 1.0f); }

}  // namespace padloom
