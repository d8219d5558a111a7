// The frame's layout from the minimum size to 4K at scales 1, 1.5 and 2, in both views: every control
// lies inside the window and clear of every other, and captions and choices fit their controls.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor/frame_layout.h"
#include "editor/tests/headless_editor.h"
#include "editor/widgets.h"

namespace padloom::test {
namespace {

// Pairs a control's rectangle with a name, so a failed check names the control.
struct Named {
  std::string name;
  CardRect r;
};

// Neighbours that share an edge touch; a hundredth of a pixel is rounding, not overlap.
bool Overlap(const CardRect& a, const CardRect& b) {
  constexpr float kRounding = 0.01f;
  // Example: a ends at x = 100 and b starts at 100, so 100 + 0.01 < 100 is false and the two only
  // touch.
  return a.x + kRounding < b.x + b.w && b.x + kRounding < a.x + a.w && a.y + kRounding < b.y + b.h &&
         b.y + kRounding < a.y + a.h;
}

class FrameLayoutTest : public HeadlessEditorTest {
 protected:
  // Fetching the texture data builds the font atlas, so the fonts set up for scale s can be
  // measured by Caps, Small and TextWidth.
  void UseScale(float s) {
    ui_->ApplyScale(s, 1.0f);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  float Caps() const { return ui_->font_caps->FontSize; }
  float Small() const { return ui_->font_small->FontSize; }

  // A knob's caption, its label and a value text as wide as any it shows, fits its share of the row.
  void ExpectCaptionFits(const std::string& where, const CardRect& knob, const char* label) {
    EXPECT_LE(TextWidth(ui_->font_caps, label), knob.w) << where << " " << label;
    EXPECT_LE(TextWidth(ui_->font_small, "-00.0 dB"), knob.w) << where << " " << label;
  }
  // Each choice's label fits its segment.
  void ExpectChoicesFit(const std::string& where, const CardRect& box, const std::vector<const char*>& labels) {
    for (const char* label : labels) {
      // Each of n choices gets an equal share of the box: a 200-pixel box with four labels leaves
      // 50 pixels for each label.
      EXPECT_LE(TextWidth(ui_->font_small, label), box.w / static_cast<float>(labels.size())) << where << " " << label;
    }
  }
};

TEST_F(FrameLayoutTest, NothingOverlapsOrLeavesTheWindowFromTheMinimumSizeTo4K) {
  struct Size {
    float w, h;
    bool scaled;
  } const sizes[] = {{1100, 660, true}, {1280, 760, true}, {3840, 2160, false}};
  for (const float s : {1.0f, 1.5f, 2.0f}) {
    UseScale(s);
    for (const Size& size : sizes) {
      // The two smaller sizes are logical and multiplied by the scale, so at 2.0 the minimum 1100
      // x 660 becomes 2200 x 1320. The 4K size is taken in physical pixels at every scale.
      const float width = size.scaled ? size.w * s : size.w;
      const float height = size.scaled ? size.h * s : size.h;
      // false lays out the pad view with its grid and panel; true lays out the effects view with
      // its eight cards.
      for (const bool fx : {false, true}) {
        const std::string where = std::to_string(static_cast<int>(width)) + "x" +
                                  std::to_string(static_cast<int>(height)) + " scale " + std::to_string(s) +
                                  (fx ? " effects" : " pads");
        std::vector<Named> controls;
        const auto add = [&](const std::string& name, const CardRect& r) { controls.push_back({name, r}); };
        const FrameLayout l = LayoutFrame(width, height, s);
        add("browser", {l.browser_x, l.top, l.browser_width, l.main_height});

        const TopBarLayout bar = LayoutTopBar(l.pad, l.top, l.grid_width, s);
        for (int i = 0; i < 4; ++i) add("bank " + std::to_string(i), bar.banks[i]);
        add("view", bar.view);
        add("stop", bar.stop);
        add("help", bar.help);
        // The knob is added through KnobArea, so the space its caption and value take, not only
        // its slot, must stay clear of other controls.
        add("master", KnobArea(bar.master, s, Caps(), Small()));
        add("meters", bar.meters);
        ExpectCaptionFits(where, bar.master, "MASTER");
        ExpectChoicesFit(where, bar.view, {"Pads", "FX"});
        // The effects view's top bar is 62 s high: the master knob's caption ends inside it.
        EXPECT_LE(bar.master.y + KnobArea(bar.master, s, Caps(), Small()).h, l.top + 62.0f * s) << where;

        if (!fx) {
          const GridLayout grid = LayoutPadGrid(l.pad, l.top, l.grid_width, l.main_height, s);
          for (int i = 0; i < 16; ++i) add("pad " + std::to_string(i), {PadTileX(grid, i), PadTileY(grid, i), grid.size, grid.size});
          // The panel runs from panel_x up to the browser and leaves one pad of gap before it.
          const float panel_w = l.browser_x - l.pad - l.panel_x;
          const PanelLayout p = LayoutPanel(l.panel_x, l.top, panel_w, l.main_height, s, Caps(), Small());
          // The panel's own rectangle holds all its controls.
          const CardRect panel{l.panel_x, l.top, panel_w, l.main_height};
          const float g = p.g;
          // Four knobs share each row, each getting a quarter of the panel's width.
          const float L = p.w / 4.0f;
          std::vector<Named> inside = {
              {"info", p.info},
              {"waveform", p.waveform},
              {"load", {g, p.buttons_y, 92.0f * s, 26.0f * s}},
              {"clear", {g + 98.0f * s, p.buttons_y, 60.0f * s, 26.0f * s}},
              {"sound page", {g + 164.0f * s, p.buttons_y, 90.0f * s, 26.0f * s}},
              {"note-", {g, p.note_y, 24.0f * s, 28.0f * s}},
              {"note", {g + 26.0f * s, p.note_y, 50.0f * s, 28.0f * s}},
              {"note+", {g + 78.0f * s, p.note_y, 24.0f * s, 28.0f * s}},
              {"learn", {g + 106.0f * s, p.note_y, 38.0f * s, 28.0f * s}},
              {"mode", {g + 150.0f * s, p.note_y, p.w - 150.0f * s, 28.0f * s}},
              {"choke", {g, p.choke_y, p.w, 24.0f * s}},
              {"sync", {g, p.sync_y, p.w, 26.0f * s}},
              {"tempo line", {g, p.tempo_line_y, p.w, Small()}},
              {"envelope", p.graph},
          };
          const char* const knob_labels[] = {"LEVEL", "PAN", "TUNE", "VELOCITY"};
          const char* const env_labels[] = {"ATTACK", "DECAY", "SUSTAIN", "RELEASE"};
          for (int i = 0; i < 4; ++i) {
            const CardRect knob{g + L * static_cast<float>(i), p.knobs_y, L, 36.0f * s};
            const CardRect env{g + L * static_cast<float>(i), p.envelope_knobs_y, L, 32.0f * s};
            inside.push_back({knob_labels[i], KnobArea(knob, s, Caps(), Small())});
            inside.push_back({env_labels[i], KnobArea(env, s, Caps(), Small())});
            ExpectCaptionFits(where, knob, knob_labels[i]);
            ExpectCaptionFits(where, env, env_labels[i]);
          }
          // inside[9] is the mode segment and inside[11] the sync row, by their place in the list
          // above; adding entries before them shifts these indices.
          ExpectChoicesFit(where, inside[9].r, {"One shot", "Mono", "Gate", "Loop"});
          ExpectChoicesFit(where, inside[11].r, {"Off", "Pitch", "Slice", "Stretch"});
          // Each panel control must lie inside the panel. It then joins the window-wide list, so
          // it is also checked against the grid, the browser and the top bar.
          for (const Named& c : inside) {
            EXPECT_TRUE(c.r.x >= panel.x && c.r.y >= panel.y && c.r.x + c.r.w <= panel.x + panel.w &&
                        c.r.y + c.r.h <= panel.y + panel.h)
                << where << ": " << c.name << " leaves the pad panel";
            controls.push_back(c);
          }
        } else {
          for (int card = 0; card < 8; ++card) {
            const CardRect c = FxCardRect(l, s, card);
            const std::string name = "card " + std::to_string(card);
            // The card's contents are inset 10 s on each side, so their width is the card's width
            // less 20 s.
            const float g = c.x + 10.0f * s;
            const float w = c.w - 20.0f * s;
            const CardKnobs knobs = LayoutCardKnobs(w, 4, s, Caps(), Small());
            float knob_top = 0;
            if (card < 5) {
              const FxSlotRows rows = LayoutFxSlot(c, s, Caps(), knobs.height);
              add(name + " type", {g, rows.segment_y, w, 26.0f * s});
              add(name + " picture", {g, rows.graph_y, w, rows.graph_h});
              // At least 10 s must be left for the slot's picture after the segment and the knobs
              // take their rows.
              EXPECT_GE(rows.graph_h, 10.0f * s) << where << " " << name;
              ExpectChoicesFit(where, {g, rows.segment_y, w, 26.0f * s}, {"Off", "Distort", "Crush", "Flanger"});
              knob_top = rows.knob_y;
            } else {
              const CardRect plot = MasterCardPlot(c, s, Caps(), knobs.height);
              add(name + " plot", plot);
              EXPECT_GE(plot.h, 30.0f * s) << where << " " << name;
              // The knob row begins 6 s below the plot.
              knob_top = plot.y + plot.h + 6.0f * s;
            }
            for (int i = 0; i < 4; ++i) {
              const CardRect knob = CardKnob(knobs, g, knob_top, w, 4, i, s, Caps(), Small());
              add(name + " knob " + std::to_string(i), KnobArea(knob, s, Caps(), Small()));
              // Every knob is checked against these labels, whatever it actually shows.
              for (const char* label : {"THRESHOLD", "PRE-DELAY", "FEEDBACK"}) ExpectCaptionFits(where, knob, label);
            }
            // Knob 3 is checked because its caption and value must end inside the card.
            const CardRect area = KnobArea(CardKnob(knobs, g, knob_top, w, 4, 3, s, Caps(), Small()), s, Caps(), Small());
            EXPECT_LE(area.y + area.h, c.y + c.h) << where << " " << name;
          }
        }

        // Each pair is compared once (j > i), and every control is also checked against the
        // window's edges.
        for (size_t i = 0; i < controls.size(); ++i) {
          const CardRect& a = controls[i].r;
          EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.w <= width && a.y + a.h <= height)
              << where << ": " << controls[i].name << " leaves the window";
          for (size_t j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(Overlap(a, controls[j].r)) << where << ": " << controls[i].name << " overlaps " << controls[j].name;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace padloom::test
