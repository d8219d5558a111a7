/*
 * Drawing helpers, text formatters and the EditorUi controls that Dear ImGui windows of the editor
 * are built from. Colours travel as 0xRRGGBB and become packed ImU32 through Rgb. The gradient
 * fills are drawn white and then shaded, and FillAround redraws a fill's triangles clipped to the
 * pieces outside given holes. Each EditorUi control places an invisible item at screen coordinates
 * for input, then draws on the window draw list with these helpers, with sizes multiplied by the
 * member scale. The text helpers measure with the font, cut on UTF-8 boundaries, and format
 * numbers under the C locale so the decimal mark stays a point.
 */
#include "editor/widgets.h"

#include <locale.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "editor/editor_ui.h"

namespace padloom {
namespace {

// Indexed by pad / 16 in PadName: four banks of sixteen pads are what its clamp to 0..63 allows.
constexpr const char* kBankLetters[] = {"A", "B", "C", "D"};

// Length of the UTF-8 character that ends at text[end - 1]: the lead byte and its continuation bytes.
size_t LastCharacterLength(std::string_view text, size_t end) {
  // Steps back over at most three continuation bytes (10xxxxxx) and never below index 0; the
  // caller must pass end >= 1. Example: for two-byte "é" (C3 A9) with end 2, start moves from 1 to
  // 0 and the length is 2.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

// Text origins go to whole pixels so glyphs land on the pixel grid.
ImVec2 Rounded(ImVec2 p) { return ImVec2(std::round(p.x), std::round(p.y)); }

// Segments for an arc of the given span whose chords stay within a tenth of a pixel of the true arc, at most
// `most`: finer than that changes no pixel, and every segment of a thick smoothed stroke costs six triangles.
int ArcSegments(float radius, float span, int most) {
  constexpr float kMaxError = 0.1f;
  // Covers tiny, zero, negative and NaN radii, where the acos below would be undefined or divide
  // by zero.
  if (!(radius > kMaxError)) return 1;
  // A chord over angle θ strays r(1 - cos(θ/2)) from the arc; setting that to kMaxError gives this
  // step. Example: radius 20 gives a step of about 0.2 rad, so a 1.5π span needs ceil(23.56) = 24
  // segments.
  const float step = 2.0f * std::acos(1.0f - kMaxError / radius);
  return std::clamp(static_cast<int>(std::ceil(span / step)), 1, most);
}

}  // namespace

ImU32 Rgb(uint32_t rgb, float alpha) {
  // The clamp would pass NaN through, so NaN is made fully transparent here. Adding 0.5 rounds to
  // the nearest byte: 0.5 gives 127.5 + 0.5, so 128.
  const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
  const auto alpha_byte = static_cast<ImU32>(a * 255.0f + 0.5f);
  // IM_COL32 packs in Dear ImGui's channel order, so the result is not the input bytes plus an
  // alpha byte.
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha_byte);
}

uint32_t LerpRgb(uint32_t a, uint32_t b, float t) {
  uint32_t out = 0;
  // Red, green and blue in turn. A t outside 0..1 extrapolates, and the clamp keeps each channel a
  // byte.
  for (int shift : {16, 8, 0}) {
    const float ca = static_cast<float>((a >> shift) & 0xFF);
    const float cb = static_cast<float>((b >> shift) & 0xFF);
    // Example: a channel going from 0 to 255 at t = 0.5 gives 127.5, which lround makes 128.
    const long c = std::clamp(std::lround(ca + (cb - ca) * t), 0L, 255L);
    out |= static_cast<uint32_t>(c) << shift;
  }
  return out;
}

void GradientRect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, uint32_t rgb_top, uint32_t rgb_bottom, float radius,
                  float alpha) {
  // Only vertices from here on belong to this rectangle, so only they get shaded.
  const int first = draw_list->VtxBuffer.Size;
  // White is a placeholder: the shading call replaces each vertex's RGB by position between min.y
  // and max.y and keeps its alpha, which carries `alpha`.
  draw_list->AddRectFilled(min, max, Rgb(0xFFFFFF, alpha), radius);
  ImGui::ShadeVertsLinearColorGradientKeepAlpha(draw_list, first, draw_list->VtxBuffer.Size, ImVec2(min.x, min.y),
                                                ImVec2(min.x, max.y), Rgb(rgb_top), Rgb(rgb_bottom));
}

void BlendVertexColours(ImDrawList* draw_list, int first, ImU32 overlay) {
  // Zero overlay opacity leaves every vertex as it is.
  const float a = static_cast<float>((overlay >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
  if (a <= 0.0f) return;
  for (int i = first; i < draw_list->VtxBuffer.Size; ++i) {
    ImU32& col = draw_list->VtxBuffer[i].col;
    // Each vertex keeps its own alpha; only RGB is mixed. Example: overlay 255 over 0 at half
    // opacity gives 127.5 + 0.5, so 128.
    ImU32 blended = col & IM_COL32_A_MASK;
    for (const int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT}) {
      const auto over = static_cast<float>((overlay >> shift) & 0xFF);
      const auto under = static_cast<float>((col >> shift) & 0xFF);
      blended |= static_cast<ImU32>(over * a + under * (1.0f - a) + 0.5f) << shift;
    }
    col = blended;
  }
}

void StackedDiscs(ImDrawList* draw_list, ImVec2 centre, float step, int count, uint32_t rgb, float alpha,
                  int segments) {
  constexpr int kMaxSegments = 64;
  // Taken through Rgb so the byte is the one a single disc would get: clamped, with NaN as 0.
  const int alpha_byte = static_cast<int>((Rgb(rgb, alpha) >> IM_COL32_A_SHIFT) & 0xFF);
  // Nothing is drawn when transparent, when step is zero, negative or NaN, or with no discs.
  if (alpha_byte == 0 || !(step > 0.0f) || count <= 0) return;
  // The point arrays below hold kMaxSegments points, so more cannot be taken.
  segments = std::clamp(segments, 3, kMaxSegments);
  // The opacity where k discs reach: 1 - (1 - a)^k.
  const auto stacked = [&](int k) {
    // Example: alpha byte 128 (about 0.502) and k = 2 give 1 - 0.498², about 0.752.
    return Rgb(rgb, 1.0f - std::pow(1.0f - static_cast<float>(alpha_byte) / 255.0f, static_cast<float>(k)));
  };
  // The innermost disc lies inside all `count` discs.
  draw_list->AddCircleFilled(centre, step, stacked(count), segments);
  // The points of each circle as AddCircleFilled makes them, so rings and disc meet without gap or overlap.
  std::array<ImVec2, kMaxSegments> inner{};
  std::array<ImVec2, kMaxSegments> outer{};
  const auto points = [&](float radius, std::array<ImVec2, kMaxSegments>& out) {
    // PathArcTo with segments - 1 steps up to this angle makes exactly `segments` points, at
    // 2π·i/segments, the ones AddCircleFilled uses; the path is copied out and cleared so it never
    // reaches a later stroke.
    const float a_max = (IM_PI * 2.0f) * (static_cast<float>(segments) - 1.0f) / static_cast<float>(segments);
    draw_list->PathArcTo(centre, radius, 0.0f, a_max, segments - 1);
    std::copy_n(draw_list->_Path.Data, segments, out.begin());
    draw_list->PathClear();
  };
  // Ring n lies between radius (n - 1)·step and n·step, so the first ring's inner edge is the
  // disc's edge.
  points(step, inner);
  const ImVec2 uv = draw_list->_Data->TexUvWhitePixel;
  for (int n = 2; n <= count; ++n) {
    points(step * static_cast<float>(n), outer);
    // Ring n is inside discs n..count, that is count - n + 1 of them. Example: count 3 gives the
    // disc stacked(3), ring 2 stacked(2), ring 3 stacked(1).
    const ImU32 col = stacked(count - n + 1);
    // Two vertices per point and two triangles per quad between the circles.
    draw_list->PrimReserve(segments * 6, segments * 2);
    // Indices count from the list's current vertex index, so it is read before any vertex is
    // written.
    const auto base = static_cast<ImDrawIdx>(draw_list->_VtxCurrentIdx);
    for (int i = 0; i < segments; ++i) {
      draw_list->PrimWriteVtx(inner[static_cast<size_t>(i)], uv, col);
      draw_list->PrimWriteVtx(outer[static_cast<size_t>(i)], uv, col);
    }
    for (int i = 0; i < segments; ++i) {
      const auto in = static_cast<ImDrawIdx>(base + 2 * i);
      const auto out = static_cast<ImDrawIdx>(in + 1);
      // The modulo joins the last quad back to point 0, closing the ring.
      const auto next_in = static_cast<ImDrawIdx>(base + 2 * ((i + 1) % segments));
      const auto next_out = static_cast<ImDrawIdx>(next_in + 1);
      draw_list->PrimWriteIdx(in);
      draw_list->PrimWriteIdx(out);
      draw_list->PrimWriteIdx(next_out);
      draw_list->PrimWriteIdx(in);
      draw_list->PrimWriteIdx(next_out);
      draw_list->PrimWriteIdx(next_in);
    }
    // This ring's outer points become the next ring's inner points, so neighbouring rings share
    // identical edges.
    inner = outer;
  }
}

void OutlinedGradientRect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, uint32_t rgb_top, uint32_t rgb_bottom,
                          float radius, float alpha, ImU32 outline, std::span<const ImVec4> covered) {
  // The outline covers the fill's edge: smoothing it would triple its triangles for nothing to see.
  const ImDrawListFlags flags = draw_list->Flags;
  draw_list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  // Without covered pixels the fill is drawn plainly; with them FillAround leaves those pixels
  // out.
  if (covered.empty()) {
    GradientRect(draw_list, min, max, rgb_top, rgb_bottom, radius, alpha);
  } else {
    FillAround(draw_list, covered,
               [&](ImDrawList& fill) { GradientRect(&fill, min, max, rgb_top, rgb_bottom, radius, alpha); });
  }
  // Flags are restored before the outline so the outline keeps its smoothing.
  draw_list->Flags = flags;
  // Drawn after the fill so it lies on top of the fill's edge.
  draw_list->AddRect(min, max, outline, radius, 0, 1.0f);
}

std::array<ImVec4, 2> CoveredPixels(ImVec2 min, ImVec2 max, float radius) {
  // Radii below a pixel count as one, so both bands still step a pixel in.
  const float r = std::max(radius, 1.0f);
  // Ceil on the minimum and floor on the maximum keep bands on whole pixels inside the shape.
  // Example: min (10, 10), max (50, 30), radius 4 give (11, 14, 49, 26) and (14, 11, 46, 29).
  return {ImVec4(std::ceil(min.x + 1.0f), std::ceil(min.y + r), std::floor(max.x - 1.0f), std::floor(max.y - r)),
          ImVec4(std::ceil(min.x + r), std::ceil(min.y + 1.0f), std::floor(max.x - r), std::floor(max.y - 1.0f))};
}

void FillAround(ImDrawList* draw_list, std::span<const ImVec4> holes, const std::function<void(ImDrawList&)>& fill) {
  const ImVec2 clip_min = draw_list->GetClipRectMin();
  const ImVec2 clip_max = draw_list->GetClipRectMax();
  // Pieces cut on whole pixels add up to the clip rectangle only when it lies on whole pixels itself.
  if (clip_min.x != std::floor(clip_min.x) || clip_min.y != std::floor(clip_min.y) ||
      clip_max.x != std::floor(clip_max.x) || clip_max.y != std::floor(clip_max.y) || !(clip_max.x > clip_min.x) ||
      !(clip_max.y > clip_min.y) || clip_max.x - clip_min.x > 1e6f || clip_max.y - clip_min.y > 1e6f) {
    // Without whole-pixel clip edges the fill is drawn unchanged, holes included.
    fill(*draw_list);
    return;
  }
  // The fill is made once in a list of its own; each piece then gets the triangles that reach into it,
  // unchanged. Kept from call to call: the editor draws on one thread, and nothing here is allocated once
  // they have grown.
  thread_local std::unique_ptr<ImDrawList> scratch;
  thread_local std::vector<ImVec4> boxes;
  thread_local std::vector<float> edges;
  thread_local std::vector<ImVec4> pieces;
  thread_local std::vector<ImVec2> spans;
  // Made once per thread; the shared data is set again on each call because the target list may
  // use other data.
  if (scratch == nullptr) scratch = std::make_unique<ImDrawList>(draw_list->_Data);
  scratch->_Data = draw_list->_Data;
  // Clears the previous call's triangles.
  scratch->_ResetForNewFrame();
  // Same flags and fringe scale as the target, so the fill is tessellated as it would be there.
  scratch->Flags = draw_list->Flags;
  scratch->_FringeScale = draw_list->_FringeScale;
  fill(*scratch);
  const ImDrawVert* vertices = scratch->VtxBuffer.Data;
  const ImDrawIdx* indices = scratch->IdxBuffer.Data;
  // Trailing indices that form no whole triangle are ignored.
  const int index_count = scratch->IdxBuffer.Size - scratch->IdxBuffer.Size % 3;
  // Each triangle's box, a pixel wider on every side than its corners; all of them together.
  boxes.clear();
  ImVec4 area(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (int i = 0; i < index_count; i += 3) {
    ImVec4 box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (int corner = 0; corner < 3; ++corner) {
      const ImVec2 p = vertices[indices[i + corner]].pos;
      box = ImVec4(std::min(box.x, p.x), std::min(box.y, p.y), std::max(box.z, p.x), std::max(box.w, p.y));
    }
    // The overlap test below uses this widened box; a triangle kept for a piece it barely misses
    // is trimmed by the piece's clip rectangle.
    box = ImVec4(box.x - 1.0f, box.y - 1.0f, box.z + 1.0f, box.w + 1.0f);
    boxes.push_back(box);
    area = ImVec4(std::min(area.x, box.x), std::min(area.y, box.y), std::max(area.z, box.z), std::max(area.w, box.w));
  }
  // The fill drew nothing.
  if (boxes.empty()) return;
  // Not a number anywhere: the triangles go in whole, under the clip rectangle as it is.
  if (!(area.z - area.x < 1e6f) || !(area.w - area.y < 1e6f)) {
    // Each index gets a vertex of its own, so triangles share no vertices.
    for (int i = 0; i < index_count; ++i) {
      draw_list->PrimReserve(1, 1);
      draw_list->PrimWriteIdx(static_cast<ImDrawIdx>(draw_list->_VtxCurrentIdx));
      draw_list->PrimWriteVtx(vertices[indices[i]].pos, vertices[indices[i]].uv, vertices[indices[i]].col);
    }
    return;
  }
  // The working region is the triangles' extent snapped outward to whole pixels and cut to the
  // clip rectangle.
  const ImVec2 low(std::max(clip_min.x, std::floor(area.x)), std::max(clip_min.y, std::floor(area.y)));
  const ImVec2 high(std::min(clip_max.x, std::ceil(area.z)), std::min(clip_max.y, std::ceil(area.w)));
  // Nothing of the fill lies inside the clip rectangle.
  if (!(high.x > low.x) || !(high.y > low.y)) return;
  // Band edges: the region's top and bottom, plus every valid hole's top and bottom clamped into
  // the region.
  edges.assign({low.y, high.y});
  pieces.clear();
  for (const ImVec4& h : holes) {
    // Empty or NaN holes are skipped here and in the band scan below.
    if (!(h.z > h.x) || !(h.w > h.y)) continue;
    edges.push_back(std::clamp(h.y, low.y, high.y));
    edges.push_back(std::clamp(h.w, low.y, high.y));
  }
  std::sort(edges.begin(), edges.end());
  // Sorted without duplicates, so every band has positive height.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Each band between two edges: the runs between the holes that span it, joined to an equal run just above.
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const float top = edges[e];
    const float bottom = edges[e + 1];
    spans.clear();
    for (const ImVec4& h : holes) {
      // Since every hole's edges are band edges, a hole covers a band entirely or not at all.
      if (h.z > h.x && h.w > h.y && h.y <= top && h.w >= bottom) spans.emplace_back(h.x, h.z);
    }
    // Left to right, so the runs between holes are produced in order.
    std::sort(spans.begin(), spans.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; });
    float x = low.x;
    // A run of the same x range ending at this band's top is lengthened instead of adding a piece,
    // cutting the clip rectangles pushed.
    const auto add = [&](float from, float to) {
      if (!(to > from)) return;
      for (ImVec4& p : pieces) {
        if (p.x == from && p.z == to && p.w == top) {
          p.w = bottom;
          return;
        }
      }
      pieces.emplace_back(from, top, to, bottom);
    };
    for (const ImVec2& span : spans) {
      // Example: region 0..100 with holes 20..40 and 30..60 gives 0..20; x becomes 40, add(40, 30)
      // is empty, x becomes 60, and 60..100 follows. max keeps x from moving back over overlapping
      // holes.
      add(x, std::min(span.x, high.x));
      x = std::max(x, std::min(span.y, high.x));
    }
    add(x, high.x);
  }
  for (const ImVec4& piece : pieces) {
    // Pieces lie on whole pixels and only touch, so each pixel outside the holes falls in exactly
    // one; the clip is also cut to the current one.
    draw_list->PushClipRect(ImVec2(piece.x, piece.y), ImVec2(piece.z, piece.w), true);
    for (int i = 0; i < index_count; i += 3) {
      const ImVec4& box = boxes[static_cast<size_t>(i / 3)];
      // A triangle crossing several pieces is written once for each of them.
      if (box.x >= piece.z || box.z <= piece.x || box.y >= piece.w || box.w <= piece.y) continue;
      // Three new vertices and indices, copied from the scratch list unchanged.
      draw_list->PrimReserve(3, 3);
      const auto first = static_cast<ImDrawIdx>(draw_list->_VtxCurrentIdx);
      draw_list->PrimWriteIdx(first);
      draw_list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 1));
      draw_list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 2));
      for (int corner = 0; corner < 3; ++corner) {
        const ImDrawVert& v = vertices[indices[i + corner]];
        draw_list->PrimWriteVtx(v.pos, v.uv, v.col);
      }
    }
    draw_list->PopClipRect();
  }
}

bool TextFieldHasKeys() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // ActiveId 0 means no active item, so an empty InputTextState ID cannot match.
  return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

float TextWidth(const ImFont* font, std::string_view text) {
  if (font == nullptr || text.empty()) return 0.0f;
  // A wrap width of 0 turns wrapping off; the width is the widest line.
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

std::string EllipsisFit(const ImFont* font, std::string_view text, float max_width) {
  // No room gives empty text, which EllipsisText then skips drawing.
  if (max_width <= 0.0f) return {};
  // Without a font nothing can be measured, so the text is returned as it is.
  if (font == nullptr) return std::string(text);
  // One line only: a line break in a title from outside would draw over the rows below and make every
  // line count as fitting.
  const size_t line_end = text.find_first_of("\r\n");
  // With no line break, npos keeps the whole text.
  const std::string_view line = text.substr(0, line_end);
  // Dear ImGui stops measuring where a line passes its limit, so only the part that can show is read:
  // a text of any length costs about one measurement of what fits.
  const auto fitting_end = [font, &line](float limit) {
    const char* end = line.data();
    // Dear ImGui treats a width that reaches the limit as not fitting, so the limit is raised to
    // the next float and text exactly max_width wide fits.
    font->CalcTextSizeA(font->FontSize, std::nextafter(limit, FLT_MAX), 0.0f, line.data(), line.data() + line.size(),
                        &end);
    return static_cast<size_t>(end - line.data());
  };
  // A first line that fits is returned whole only when nothing followed it; otherwise "..." marks
  // the lines that were dropped.
  if (line_end == std::string_view::npos && fitting_end(max_width) == line.size()) return std::string(line);
  // Room is left for the ellipsis first.
  size_t end = fitting_end(max_width - TextWidth(font, "..."));
  std::string candidate(line.substr(0, end));
  candidate += "...";
  // Sums of advances may round the other way once "..." is added.
  while (end > 0 && TextWidth(font, candidate) > max_width) {
    end -= LastCharacterLength(line, end);
    candidate.assign(line.substr(0, end));
    candidate += "...";
  }
  return candidate;
}

std::string PadName(int pad) {
  // Out-of-range pads clamp to the first or last. Example: pad 17 gives bank index 1 and number 17
  // % 16 + 1 = 2, so "B02".
  const int index = std::clamp(pad, 0, 63);
  char text[8];
  std::snprintf(text, sizeof text, "%s%02d", kBankLetters[index / 16], index % 16 + 1);
  return text;
}

std::string FormatNumber(const char* format, double value) {
  // The host may run with a decimal-comma locale; the editor's numbers always use a point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // uselocale changes only the calling thread's locale and returns the one to restore.
  const locale_t previous = c_locale != nullptr ? uselocale(c_locale) : static_cast<locale_t>(nullptr);
  char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format must take exactly one double; output past 63 characters is cut off.
  const int length = std::snprintf(text, sizeof text, format, value);
#pragma GCC diagnostic pop
  if (previous != nullptr) uselocale(previous);
  // A negative length is a formatting error and gives empty text.
  return length < 0 ? std::string() : std::string(text);
}

std::string DurationText(int64_t milliseconds) {
  if (milliseconds <= 0) return {};
  // Example: 1500 gives "1.5 s"; 9999 gives "10.0 s", as %.1f rounds 9.999.
  if (milliseconds <= 9999) return FormatNumber("%.1f s", static_cast<double>(milliseconds) / 1000.0);
  const int64_t seconds = milliseconds / 1000;
  char text[32];
  // Whole seconds only. Example: 125000 gives "2:05".
  std::snprintf(text, sizeof text, "%lld:%02d", static_cast<long long>(seconds / 60), static_cast<int>(seconds % 60));
  return text;
}

std::string BpmText(double bpm) {
  const std::string tenths = FormatNumber("%.1f", bpm);
  // Example: 120.04 prints "120.0" and becomes "120 BPM"; 90.5 stays "90.5 BPM".
  const bool whole = tenths.size() > 2 && tenths.compare(tenths.size() - 2, 2, ".0") == 0;
  return (whole ? tenths.substr(0, tenths.size() - 2) : tenths) + " BPM";
}

std::string SecondsText(double seconds) {
  // Example: 0.25 gives "250 ms"; 0.9996 gives "1000 ms", since %.0f rounds 999.6.
  if (seconds < 1.0) return FormatNumber("%.0f ms", seconds * 1000.0);
  return FormatNumber("%.2f s", seconds);
}

// Cubic, so most of the knob's travel goes to short times. Example: knob 0.5 gives 10 × 0.125 =
// 1.25 s; rounding to thousandths gives whole milliseconds.
double EnvKnobToSeconds(double knob) { return std::round(10.0 * knob * knob * knob * 1000.0) / 1000.0; }

// Inverse of EnvKnobToSeconds: 1.25 s gives cbrt(0.125) = 0.5. The clamp keeps any input on the
// knob's 0..1.
double SecondsToEnvKnob(double seconds) { return std::cbrt(std::clamp(seconds, 0.0, 10.0) / 10.0); }

void ItemTooltip(const char* text) {
  // The text goes through "%s", so percent signs in it show as they are.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    // ASCII bytes stand alone.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, minimum = 0x10000;
    } else {
      // A continuation byte in lead position, or a byte 0xF8 or above, starts no character.
      return false;
    }
    // The sequence runs past the end of the text.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
    // U+10FFFF.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// ---- EditorUi controls ----

bool EditorUi::Button(const char* id, const char* label, float x, float y, float w, float h, bool accent,
                      bool enabled) {
  const float s = scale;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  ImGui::PushID(id);
  // The invisible item takes the input; sizes are kept at least one because Dear ImGui rejects a
  // zero size.
  const bool pressed = ImGui::InvisibleButton("##b", ImVec2(std::max(w, 1.0f), std::max(h, 1.0f)));
  // A disabled button still takes the press as an item but reports no click and shows no hover or
  // hold shading.
  const bool clicked = pressed && enabled;
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool held = enabled && ImGui::IsItemActive();
  ImGui::PopID();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  uint32_t top = kButtonTop;
  uint32_t bottom = 0x26282C;
  if (held) {
    top = 0x26282C;
    bottom = 0x303338;
  } else if (hovered) {
    top = kButtonHoveredTop;
    bottom = 0x2D3034;
  }
  // A disabled button is dimmed through the fill's opacity; accent buttons get an accent outline.
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + w, y + h), top, bottom, 5.0f * s, enabled ? 1.0f : 0.55f,
                       accent ? Rgb(kAccent, 204.0f / 255.0f) : Rgb(0, 179.0f / 255.0f));
  const ImFont* font = font_body != nullptr ? font_body : ImGui::GetFont();
  const uint32_t colour = !enabled ? kDimGrey : accent ? kAccent : kTextColour;
  // The label is centred on the button and snapped to whole pixels.
  const ImVec2 at = Rounded(ImVec2(x + (w - TextWidth(font, label)) / 2.0f, y + (h - font->FontSize) / 2.0f));
  draw->AddText(font, font->FontSize, at, Rgb(colour), label);
  return clicked;
}

bool EditorUi::Knob(const char* id, float* value, float default_value, float x, float y, float w, float h,
                    const char* label, const std::string& value_text, bool* activated, bool* deactivated,
                    bool accent) {
  const float s = scale;
  const ImGuiIO& io = ImGui::GetIO();
  const ImFont* caps = font_caps != nullptr ? font_caps : ImGui::GetFont();
  const ImFont* small = font_small != nullptr ? font_small : ImGui::GetFont();
  // The centre is rounded so the arc and body sit on whole pixels.
  const ImVec2 c(std::round(x + w / 2.0f), std::round(y + h / 2.0f));
  // The hit area is centred on the knob, at least 0.7·w and h wide, and reaches down over the
  // label line.
  ImGui::SetCursorScreenPos(ImVec2(c.x - std::max(0.35f * w, h / 2.0f), y));
  const ImGuiID item = ImGui::GetID(id);
  ImGui::InvisibleButton(id, ImVec2(std::max(std::max(0.7f * w, h), 1.0f), std::max(h + caps->FontSize, 1.0f)));
  // Per-item storage holds the value at the press, so dragging is measured from the press point
  // and does not pile up frame by frame.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  bool changed = false;

  if (ImGui::IsItemActivated()) {
    storage->SetFloat(item, *value);
    if (activated != nullptr) *activated = true;
  }
  // A double click restores the default and also the stored start, so a drag that follows begins
  // from the default.
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    *value = default_value;
    storage->SetFloat(item, *value);
    changed = true;
  } else if (active) {
    const float start = storage->GetFloat(item, *value);
    // Upward movement since the press, in unscaled pixels. Example: 100 up at step 0.005 adds 0.5;
    // with Shift, 0.1.
    const float d = (io.MouseClickedPos[0].y - io.MousePos.y) / s;
    const float step = io.KeyShift ? 0.001f : 0.005f;
    const float next = std::clamp(start + d * step, 0.0f, 1.0f);
    if (next != *value) {
      *value = next;
      changed = true;
    }
  }
  // Every release ends what the press began, with or without a change in between.
  if (ImGui::IsItemDeactivated() && deactivated != nullptr) *deactivated = true;
  // The wheel works only while not dragging; each turn counts as a whole edit, reporting activated
  // and deactivated in the same frame. Example: one notch adds 0.025.
  if (hovered && !active && io.MouseWheel != 0.0f) {
    const float step = io.KeyShift ? 0.005f : 0.025f;
    *value = std::clamp(*value + io.MouseWheel * step, 0.0f, 1.0f);
    changed = true;
    if (activated != nullptr) *activated = true;
    if (deactivated != nullptr) *deactivated = true;
  }

  const bool highlight = hovered || active;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  constexpr float kPi = 3.14159265358979f;
  // Kept 1.5·s inside half the height so the thick track stays within the knob's box.
  const float radius = h / 2.0f - 1.5f * s;
  // The track sweeps 270 degrees from 0.75π to 2.25π; with screen y pointing down it starts lower
  // left, passes the top and ends lower right.
  draw->PathArcTo(c, radius, 0.75f * kPi, 2.25f * kPi, ArcSegments(radius, 1.5f * kPi, 40));
  draw->PathStroke(Rgb(0x0A0B0C), 0, 3.5f * s);
  const float v = std::clamp(*value, 0.0f, 1.0f);
  // Below 0.001 no value arc is drawn.
  if (v > 0.001f) {
    draw->PathArcTo(c, radius, 0.75f * kPi, 0.75f * kPi + v * 1.5f * kPi, ArcSegments(radius, v * 1.5f * kPi, 40));
    draw->PathStroke(Rgb(accent ? kAccent : 0x5C636B), 0, 3.0f * s);
  }
  // The body sits 5·s inside the track and is at least a pixel across.
  const float rb = std::max(h / 2.0f - 5.0f * s, 1.0f);
  // The body's edge lies under its outline: smoothing it would triple its triangles for nothing to see.
  const ImDrawListFlags flags = draw->Flags;
  draw->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  // Same white-then-shade pattern as GradientRect, with flags restored before the outline.
  const int first = draw->VtxBuffer.Size;
  const int body_segments = ArcSegments(rb, 2.0f * kPi, 32);
  draw->AddCircleFilled(c, rb, Rgb(0xFFFFFF), body_segments);
  draw->Flags = flags;
  ImGui::ShadeVertsLinearColorGradientKeepAlpha(draw, first, draw->VtxBuffer.Size, ImVec2(c.x, c.y - rb),
                                                ImVec2(c.x, c.y + rb), Rgb(highlight ? 0x50545A : 0x464A50),
                                                Rgb(0x232528));
  draw->AddCircle(c, rb, Rgb(0, 179.0f / 255.0f), body_segments, 1.0f);
  // The pointer uses the same angle mapping as the value arc's end and runs from a quarter of the
  // radius to just inside the edge.
  const float a = 0.75f * kPi + v * 1.5f * kPi;
  const ImVec2 direction(std::cos(a), std::sin(a));
  draw->AddLine(ImVec2(c.x + 0.25f * rb * direction.x, c.y + 0.25f * rb * direction.y),
                ImVec2(c.x + (rb - 1.5f * s) * direction.x, c.y + (rb - 1.5f * s) * direction.y), Rgb(0xF2F4F6),
                2.0f * s);
  const float centre_x = std::round(x + w / 2.0f);
  // The label goes under the knob and the value text under the label.
  const float label_y = y + h + 2.0f * s;
  draw->AddText(caps, caps->FontSize, ImVec2(std::round(centre_x - TextWidth(caps, label) / 2.0f), label_y),
                Rgb(kLabelGrey), label);
  draw->AddText(small, small->FontSize,
                ImVec2(std::round(centre_x - TextWidth(small, value_text) / 2.0f), label_y + caps->FontSize + s),
                Rgb(highlight ? kAccentLight : kKnobValue), value_text.c_str());
  return changed;
}

int EditorUi::Segmented(const char* id, const char* const* labels, int count, int current, float x, float y, float w,
                        float h) {
  // -1 means no click, and also no segments.
  if (count <= 0) return -1;
  const float s = scale;
  // The segments are drawn on an inset background.
  Inset(x, y, w, h, 5.0f);
  const float segment = w / static_cast<float>(count);
  const ImFont* font = font_small != nullptr ? font_small : ImGui::GetFont();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  int clicked = -1;
  ImGui::PushID(id);
  for (int i = 0; i < count; ++i) {
    // Each segment's index is pushed so the identical "##s" items get distinct IDs.
    ImGui::PushID(i);
    const float sx = x + segment * static_cast<float>(i);
    ImGui::SetCursorScreenPos(ImVec2(sx, y));
    if (ImGui::InvisibleButton("##s", ImVec2(std::max(segment, 1.0f), std::max(h, 1.0f)))) clicked = i;
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min(sx + 2.0f * s, y + 2.0f * s);
    const ImVec2 max(sx + segment - 2.0f * s, y + h - 2.0f * s);
    if (i == current) {
      // The current segment gets a gradient with an accent outline; a hovered one gets a faint
      // wash instead.
      GradientRect(draw, min, max, kSegmentCurrentTop, 0x223E54, 4.0f * s, 1.0f);
      draw->AddRect(min, max, Rgb(kAccent, 115.0f / 255.0f), 4.0f * s);
    } else if (hovered) {
      draw->AddRectFilled(min, max, Rgb(0xFFFFFF, 13.0f / 255.0f), 4.0f * s);
    }
    const uint32_t colour = i == current ? kAccentLight : hovered ? kTextColour : kSegmentText;
    const ImVec2 at =
        Rounded(ImVec2(sx + (segment - TextWidth(font, labels[i])) / 2.0f, y + (h - font->FontSize) / 2.0f));
    draw->AddText(font, font->FontSize, at, Rgb(colour), labels[i]);
    ImGui::PopID();
  }
  ImGui::PopID();
  return clicked;
}

void EditorUi::Panel(float x, float y, float w, float h) {
  const float s = scale;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + w, y + h), kPanelTop, 0x1B1C1E, 10.0f * s, 1.0f,
                       Rgb(0, 153.0f / 255.0f));
  // A faint highlight a pixel below the top edge, kept out of the rounded corners.
  draw->AddLine(ImVec2(x + 10.0f * s, y + 1.0f), ImVec2(x + w - 10.0f * s, y + 1.0f), Rgb(0xFFFFFF, 15.0f / 255.0f));
}

void EditorUi::Inset(float x, float y, float w, float h, float radius) {
  const float r = radius * scale;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  OutlinedGradientRect(draw, ImVec2(x, y), ImVec2(x + w, y + h), kInsetFill, kInsetFill, r, 1.0f,
                       Rgb(0, 140.0f / 255.0f));
  // A faint line half a pixel below the bottom edge, between the rounded corners.
  draw->AddLine(ImVec2(x + r, y + h + 0.5f), ImVec2(x + w - r, y + h + 0.5f), Rgb(0xFFFFFF, 13.0f / 255.0f));
}

void EditorUi::EllipsisText(const ImFont* font, float x, float y, float max_width, uint32_t rgb,
                            const std::string& text) {
  // Falls back to the current Dear ImGui font.
  if (font == nullptr) font = ImGui::GetFont();
  const std::string shown = EllipsisFit(font, text, max_width);
  // Nothing fits, so nothing is drawn.
  if (shown.empty()) return;
  // Drawn as text, never as a format: titles and messages come from files and the service.
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(x, y), Rgb(rgb), shown.c_str());
}

void EditorUi::Label(float x, float y, const char* text) {
  const ImFont* font = font_caps != nullptr ? font_caps : ImGui::GetFont();
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(x, y), Rgb(kLabelGrey), text);
}

std::string EditorUi::SoundName(const std::string& sound_id) const {
  if (sound_id.empty()) return {};
  // A non-empty title from the port's state comes first.
  if (const SoundInfo* info = port.State().FindSoundInfo(sound_id); info != nullptr && !info->title.empty()) {
    return info->title;
  }
  // For local files, the first five characters are dropped and the name after the last slash or
  // backslash is kept.
  if (IsLocalFileId(sound_id)) {
    const std::string path = sound_id.substr(5);
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Otherwise the id itself is shown.
  return sound_id;
}

}  // namespace padloom
