#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <imgui.h>

namespace padloom {

// A rectangle of framebuffer pixels, rows counted from the top: [x0, x1) x [y0, y1).
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
};

// Where a frame's picture can differ from the one drawn before, so that a renderer whose back buffer keeps its
// contents redraws only there. The picture is cut into cells; a cell differs when the ordered triangles drawn
// over it (vertices, texture, scissor) differ, so what is left alone is exactly what a full redraw would draw.
class FrameDamage {
 public:
  FrameDamage();
  ~FrameDamage();
  FrameDamage(const FrameDamage&) = delete;
  FrameDamage& operator=(const FrameDamage&) = delete;

  // Records `data` as drawn and gives the disjoint rectangles where it differs from the data recorded before:
  // the whole picture when nothing was recorded, the size changed, `whole` is set or the data holds what cannot
  // be told apart (callbacks, a display offset or scale, coordinates that are not numbers).
  const std::vector<PixelRect>& Update(const ImDrawData& data, bool whole);
  // True when the last Update gave the whole picture.
  bool Whole() const { return whole_; }
  // The triangles of the data last given to Update that touch its rectangles, each command's scissor cut to each
  // rectangle: drawn after clearing the rectangles, they give there what drawing all of the data gives.
  ImDrawData& Restricted(const ImDrawData& data);
  // Forgets the recorded data, so the next Update gives the whole picture.
  void Clear();

 private:
  struct Triangle {
    int cmd = 0;
    int first = 0;  // where its three indices start in the list's index buffer
    PixelRect box;  // the pixels it may touch, within its command's scissor
  };
  struct Piece {
    int cmd = 0;
    int triangle = 0;
  };

  int width_ = 0;
  int height_ = 0;
  int columns_ = 0;
  int rows_ = 0;
  bool whole_ = true;
  std::vector<std::uint64_t> previous_;
  std::vector<std::uint64_t> current_;
  std::vector<std::uint64_t> vertex_hashes_;
  std::vector<std::vector<Triangle>> triangles_;  // by draw list, in drawing order
  std::vector<std::vector<PixelRect>> scissors_;  // by draw list and command
  std::vector<PixelRect> rects_;
  std::vector<int> cell_rect_;  // rectangle of each damaged cell, -1 elsewhere
  std::vector<std::vector<Piece>> pieces_;  // by rectangle: the triangles touching it, in drawing order
  std::vector<std::uint32_t> stamps_;
  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> list_pointers_;
  ImDrawData restricted_;
};

}  // namespace padloom
