/*
 * Turns the display size and the scale s into pixel rectangles for the editor's areas, cards, knob
 * rows, top bar and pad tiles. It also holds the small sums that the drawing shows: meter hold and
 * fill, pad velocity, delay echoes, reverb decay and the footer's chosen line. Every function here
 * keeps no state and returns plain values, so callers work from coarse to fine: LayoutFrame first,
 * then FxCardRect or LayoutPanel from its fields. LayoutCardKnobs fixes the knob rows' count and
 * height. LayoutFxSlot or MasterCardPlot and CardKnob must be given those same rows, so that the
 * picture ends just where the knobs start.
 */
#include "editor/frame_layout.h"

#include <algorithm>
#include <cmath>

#include "editor/theme.h"

namespace padloom {

// The browser takes 28% of the width, held between 300 s and 440 s. For example, width 1200 at s 1
// gives a browser 336 wide at x 852. That leaves left_width 828, grid_width round(455.4) = 455 and
// panel_x 479.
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

// The left group is anchored at x and the master knob and meters at the right edge e. When narrow
// at s 1, the banks start at 12, 44, 76 and 108, the view runs 148..232, Stop 240..286 and help
// 292..320.
TopBarLayout LayoutTopBar(float x, float y, float width, float s) {
  TopBarLayout t;
  const bool narrow = width < 460.0f * s;
  const float bank_step = (narrow ? 32.0f : 36.0f) * s;
  for (int i = 0; i < 4; ++i) {
    t.banks[i] = {x + 12.0f * s + bank_step * static_cast<float>(i), y + 24.0f * s, bank_step - 4.0f * s, 30.0f * s};
  }
  const float c = x + (narrow ? 148.0f : 164.0f) * s;
  t.view_label_x = c;
  t.view = {c, y + 24.0f * s, (narrow ? 84.0f : 104.0f) * s, 30.0f * s};
  t.stop = {t.view.x + t.view.w + (narrow ? 8.0f : 12.0f) * s, y + 24.0f * s, (narrow ? 46.0f : 56.0f) * s, 30.0f * s};
  t.help = {t.stop.x + t.stop.w + 6.0f * s, y + 24.0f * s, 28.0f * s, 30.0f * s};
  const float e = x + width - 12.0f * s;
  // 30 s high from 2 s, so that its value text ends inside the effects view's 62 s bar.
  t.master = {e - 72.0f * s, y + 2.0f * s, 58.0f * s, 30.0f * s};
  t.meters = {e - 8.0f * s, y + 10.0f * s, 7.0f * s, 42.0f * s};
  return t;
}

// Keeps the knob's top and width and adds a 2 s gap, the label line, 1 s and the value line below
// it.
CardRect KnobArea(const CardRect& knob, float s, float label_size, float small_size) {
  return {knob.x, knob.y, knob.w, knob.h + 2.0f * s + label_size + s + small_size};
}

CardKnobs LayoutCardKnobs(float width, int count, float s, float label_size, float small_size) {
  // "THRESHOLD" in the caption font, with a pixel to spare.
  constexpr float kWidestCaption = 48.0f;
  CardKnobs knobs;
  // A count below 1 is shared as 1, so no division by zero. Two rows come only with more than two
  // knobs whose shares are under 48 s; four knobs over 180 px at s 1 give 45 each, so two rows.
  const float share = width / static_cast<float>(std::max(count, 1));
  knobs.rows = count > 2 && share < kWidestCaption * s ? 2 : 1;
  const float row = 34.0f * s + label_size + small_size + 6.0f * s;
  // Each row is a 34 s knob, its captions and 6 s, with 6 s between rows, so a single row has no
  // gap.
  knobs.height = static_cast<float>(knobs.rows) * row + static_cast<float>(knobs.rows - 1) * 6.0f * s;
  return knobs;
}

// With two rows the first takes the larger half: 5 knobs give 3 per row, so index 3 is row 1,
// column 0. The pitch is LayoutCardKnobs' row height plus its 6 s gap, so the rows match that
// height. The returned height is the knob's 34 s only; KnobArea adds the captions.
CardRect CardKnob(const CardKnobs& knobs, float x, float top, float width, int count, int index, float s,
                  float label_size, float small_size) {
  const int per_row = knobs.rows == 2 ? (count + 1) / 2 : std::max(count, 1);
  const float w = width / static_cast<float>(per_row);
  const int row = index / per_row;
  const float pitch = 34.0f * s + label_size + small_size + 12.0f * s;
  return {x + w * static_cast<float>(index % per_row), top + pitch * static_cast<float>(row), w, 34.0f * s};
}

// The selector and graph top are laid from the card's top. The knob rows are measured up from the
// 10 s foot margin, and the graph gets what lies between, which on a short card can be tiny.
FxSlotRows LayoutFxSlot(const CardRect& card, float s, float label_size, float knobs_height) {
  FxSlotRows rows;
  rows.segment_y = card.y + 9.0f * s + label_size + 5.0f * s;
  rows.graph_y = rows.segment_y + 34.0f * s;
  rows.graph_h = (card.y + card.h - 10.0f * s) - knobs_height - 6.0f * s - rows.graph_y;
  rows.knob_y = rows.graph_y + rows.graph_h + 6.0f * s;
  return rows;
}

// Uses the same foot-up rule as LayoutFxSlot but has no selector. The plot starts 8 s under the
// label and is inset 10 s on each side.
CardRect MasterCardPlot(const CardRect& card, float s, float label_size, float knobs_height) {
  const float top = card.y + 9.0f * s + label_size + 8.0f * s;
  return {card.x + 10.0f * s, top, card.w - 20.0f * s, (card.y + card.h - 10.0f * s) - knobs_height - 6.0f * s - top};
}

// The rows are placed twice. The first pass uses the full 96 s waveform to measure how far the
// envelope overruns bottom. The second pass shrinks the waveform by that overrun. place_rows
// writes into p, so the second pass's values are the ones returned.
PanelLayout LayoutPanel(float x, float y, float width, float height, float s, float label_size, float small_size) {
  PanelLayout p;
  p.g = x + 12.0f * s;
  p.w = width - 24.0f * s;
  p.info = {p.g, y + 12.0f * s, p.w, 92.0f * s};
  // The rows under a waveform of the given height, down to the envelope label; gives the graph's top.
  const auto place_rows = [&](float waveform_h) {
    p.waveform = {p.g, y + 112.0f * s, p.w, waveform_h};
    p.buttons_y = p.waveform.y + waveform_h + 8.0f * s;
    p.note_label_y = p.buttons_y + 36.0f * s;
    p.note_y = p.note_label_y + label_size + 3.0f * s;
    p.choke_label_y = p.note_y + 38.0f * s;
    p.choke_y = p.choke_label_y + label_size + 3.0f * s;
    p.knobs_y = p.choke_y + 24.0f * s + 10.0f * s;
    p.sync_label_y = p.knobs_y + 36.0f * s + label_size + small_size + 14.0f * s;
    p.sync_y = p.sync_label_y + label_size + 3.0f * s;
    p.tempo_line_y = p.sync_y + 30.0f * s;
    p.envelope_label_y = p.tempo_line_y + small_size + 10.0f * s;
    return p.envelope_label_y + label_size + 3.0f * s;
  };
  const float bottom = y + height - 12.0f * s;
  const float envelope_knobs_h = 32.0f * s + label_size + small_size + 6.0f * s;
  // The waveform gives up to 56 s of its 96 s when the envelope, with the graph at its 40 s, would not fit.
  const float overflow = place_rows(96.0f * s) + 40.0f * s + 8.0f * s + envelope_knobs_h - bottom;
  const float waveform_h = 96.0f * s - std::clamp(overflow, 0.0f, 56.0f * s);
  const float graph_y = place_rows(waveform_h);
  // The graph takes what is left, but not less than 40 s, or 24 s once the waveform has shrunk. An
  // overrun of 70 s takes 56 s from the waveform and leaves the graph 26 s.
  const float graph_h = std::max(bottom - graph_y - envelope_knobs_h - 8.0f * s, (waveform_h < 96.0f * s ? 24.0f : 40.0f) * s);
  p.graph = {p.g, graph_y, p.w, graph_h};
  p.envelope_knobs_y = graph_y + graph_h + 8.0f * s;
  return p;
}

// Below the 62 s header and within 12 s margins, four tiles and three gaps fit. The side is the
// floored smaller share, and the grid is centred with whole-pixel offsets.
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
  // The rows are counted upward: positions 0..3 sit three steps down (the bottom row) and 12..15
  // sit at the top.
  return grid.top + static_cast<float>(3 - position / 4) * (grid.size + grid.gap);
}

int PadVelocity(float click_y, float tile_y, float size) {
  // t is the click's fraction down the tile, held to 0..1. The velocity falls by up to 50, so a
  // click midway gives lround(102) = 102.
  const float t = std::clamp((click_y - tile_y) / size, 0.0f, 1.0f);
  return std::clamp(static_cast<int>(std::lroundf(127.0f - 50.0f * t)), 1, 127);
}

float MeterHold(float hold, float peak, float dt) {
  // dt is held to 0..0.2 s, so even a long stall only decays the hold to about 0.30 of itself. A
  // new peak above the decayed hold replaces it.
  const float decay = std::exp(-6.0f * std::clamp(dt, 0.0f, 0.2f));
  return std::max(decay * hold, peak);
}

// The floor of 1e-5 (-100 dB) keeps zero out of log10.
float MeterDb(float hold) { return 20.0f * std::log10(std::max(hold, 0.00001f)); }

// -48 dB is empty and 0 dB is full; -12 dB fills 0.75.
float MeterFill(float hold) { return std::clamp((MeterDb(hold) + 48.0f) / 48.0f, 0.0f, 1.0f); }

std::vector<DelayEcho> DelayEchoes(double division_quarters, float feedback_gain, float wet) {
  std::vector<DelayEcho> echoes;
  float level = wet;
  // Division 1, feedback 0.5 and wet 0.8 give 0.8, 0.4 … 0.0125 at quarters 1..7, after which
  // 0.00625 stops the loop. The cap of 63 ends the loop when the division is 0 or below and the
  // level stays at or above 0.01.
  for (int k = 1; k <= 63; ++k) {
    const double t = k * division_quarters;
    if (t > 8.0 || level < 0.01f) break;
    echoes.push_back({t, level});
    level *= feedback_gain;
  }
  return echoes;
}

FooterLine ChooseFooterLine(const std::string& notice, double notice_age, const std::string& kit_status,
                            double kit_status_age, const std::string& plugin_status, const std::string& account_error,
                            bool signing_in) {
  // A kit status given after the notice (a save started since) is the newer news.
  const bool superseded = !kit_status.empty() && kit_status_age < notice_age;
  // The order of these checks is the priority; only the final hint sets the hint flag.
  if (!notice.empty() && notice_age < 8.0 && !superseded) return {notice, kTextColour};
  if (!kit_status.empty()) return {kit_status, kTextColour};
  if (!plugin_status.empty()) return {plugin_status, kDimGrey};
  if (!account_error.empty() && !signing_in) return {account_error, kDimGrey};
  return {"Play the pads with the mouse, the keys Z-V, A-F, Q-R, 1-4, or MIDI notes. Drag sounds and files onto "
          "pads.",
          kDimGrey, true};
}

// Quadratic in size: 0 gives 300 ms, 0.5 gives 1175 ms and 1 gives 3800 ms.
float ReverbDecayMs(float size) { return 300.0f + 3500.0f * size * size; }

const char* CompressorTitle(float ratio) { return ratio <= 0.0f ? "LIMITER" : "COMPRESSOR"; }

// More than 0.5 dB of reduction shows the warning colour.
uint32_t GainReductionColour(float gr_db) { return gr_db > 0.5f ? kWarning : kDimGrey; }

// 24 dB fills the meter, so 6 dB fills a quarter.
float GainReductionFill(float gr_db) { return std::clamp(gr_db / 24.0f, 0.0f, 1.0f); }

}  // namespace padloom
