#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The editor's geometry and the small sums behind what it shows, apart from drawing so they can be
// checked alone. Lengths are pixels at the editor scale s.

namespace padloom {

// Where the areas of the frame go in a display of width x height.
struct FrameLayout {
  float pad = 0;       // outer margin
  float top = 0;       // top of the main row, under the header
  float footer_height = 0;
  float main_height = 0;
  float browser_x = 0;
  float browser_width = 0;
  float left_width = 0;  // the pads column and the panel together
  float grid_width = 0;  // the pads column
  float panel_x = 0;
};
FrameLayout LayoutFrame(float width, float height, float s);

// A rectangle of the frame: a card, a control, a knob with its caption.
struct CardRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

// The top bar's controls in its rectangle from (x, y), width wide. Below 460 s, where the master knob
// would cover the help button, the bank buttons, the view choice and Stop are narrower.
struct TopBarLayout {
  CardRect banks[4];
  float view_label_x = 0;
  CardRect view;
  CardRect stop;
  CardRect help;
  CardRect master;  // the knob; its caption is below it (KnobArea)
  CardRect meters;  // both bars: the left one at its left edge, the right one 4 s further, each 3 s wide
};
TopBarLayout LayoutTopBar(float x, float y, float width, float s);

// A knob of height h with its caption below it (label, then the value text): the rectangle both take.
CardRect KnobArea(const CardRect& knob, float s, float label_size, float small_size);

// The knob rows at the foot of a card: `count` knobs of height 34 s across `width` from x, in one row, or in
// two rows when a knob's share of the width is narrower than the widest caption the cards show
// ("THRESHOLD", "-24.0 dB") with a gap.
struct CardKnobs {
  int rows = 1;
  float height = 0;  // of all rows, captions included
};
CardKnobs LayoutCardKnobs(float width, int count, float s, float label_size, float small_size);
// Knob `index` of `count` in those rows, the first row's top at top.
CardRect CardKnob(const CardKnobs& knobs, float x, float top, float width, int count, int index, float s,
                  float label_size, float small_size);

// The eight cards of the effects view: 0..4 the effect slots (Bank A to D, Master), 5 delay, 6 reverb,
// 7 compressor.
CardRect FxCardRect(const FrameLayout& l, float s, int card);
// Inside an effect slot card, with the label and small font sizes and the knob rows' height: the type
// selector's top, the picture's top and height, the knob rows' top.
struct FxSlotRows {
  float segment_y = 0;
  float graph_y = 0;
  float graph_h = 0;
  float knob_y = 0;
};
FxSlotRows LayoutFxSlot(const CardRect& card, float s, float label_size, float knobs_height);
// A master card's plot (delay, reverb, compressor) above its knob rows.
CardRect MasterCardPlot(const CardRect& card, float s, float label_size, float knobs_height);

// The pad panel's rows in its rectangle. Where the panel is too short for the envelope graph's 40 s, the
// waveform gives up to 56 s of its height, and the graph keeps at least 24 s.
struct PanelLayout {
  float g = 0;  // content left
  float w = 0;  // content width
  CardRect info;
  CardRect waveform;
  float buttons_y = 0;
  float note_label_y = 0;
  float note_y = 0;
  float choke_label_y = 0;
  float choke_y = 0;
  float knobs_y = 0;
  float sync_label_y = 0;
  float sync_y = 0;
  float tempo_line_y = 0;
  float envelope_label_y = 0;
  CardRect graph;
  float envelope_knobs_y = 0;
};
PanelLayout LayoutPanel(float x, float y, float width, float height, float s, float label_size, float small_size);

// The 4 x 4 tiles inside the top bar's rectangle: side length and the top-left corner of the grid.
struct GridLayout {
  float size = 0;
  float left = 0;
  float top = 0;
  float gap = 0;
};
GridLayout LayoutPadGrid(float x, float y, float width, float height, float s);
// Top-left corner of position 0..15: position 0 bottom left, 15 top right.
float PadTileX(const GridLayout& grid, int position);
float PadTileY(const GridLayout& grid, int position);

// Velocity of a click at height click_y on a tile from tile_y of side size: 127 at the top, 77 at the
// bottom.
int PadVelocity(float click_y, float tile_y, float size);

// An output meter: the held peak after dt seconds with a new block peak, and the bar's fill 0..1 over
// the 48 dB it shows.
float MeterHold(float hold, float peak, float dt);
float MeterDb(float hold);
float MeterFill(float hold);

// The footer's latest status: what just happened, else what the kit, the sounds or the account say, else
// a hint. The notice counts only while younger than 8 s and than the kit status (ages in seconds); an
// account error is kept back while signing in. What the host program says of itself stands beside it.
struct FooterLine {
  std::string text;
  uint32_t rgb = 0;
  bool hint = false;
};
FooterLine ChooseFooterLine(const std::string& notice, double notice_age, const std::string& kit_status,
                            double kit_status_age, const std::string& plugin_status, const std::string& account_error,
                            bool signing_in);

// The delay card's echoes over its 8 quarter notes: one every division, starting at the wet level and
// falling by the feedback gain, until past 8 quarters or below 0.01 (at most 63).
struct DelayEcho {
  double quarters = 0;
  float level = 0;
};
std::vector<DelayEcho> DelayEchoes(double division_quarters, float feedback_gain, float wet);
// The reverb card's decay time in ms for a size 0..1.
float ReverbDecayMs(float size);
// The compressor card's title for a ratio (0 or below limits), and its gain-reduction text colour
// (0xRRGGBB) and meter fill 0..1 for a reduction in dB.
const char* CompressorTitle(float ratio);
uint32_t GainReductionColour(float gr_db);
float GainReductionFill(float gr_db);

}  // namespace padloom
