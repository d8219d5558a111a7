/*
 * Finds which 16-pixel cells of the display changed since the last frame by hashing the triangles
 * that cover each cell, then merges the changed cells into rectangles. Update records each
 * drawable triangle's command, first index and padded box, each command's scissor, and the
 * rectangle each cell belongs to. Restricted reads that state to build draw data holding only the
 * triangles that reach the rectangles, each clipped to one, so it must follow Update on the same
 * ImDrawData. Clear empties the previous hashes, which makes the next Update cover the whole
 * frame.
 */
#include "editor/frame_damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace padloom {
namespace {

// Cell side in pixels: a 100 by 40 display has 7 columns and 3 rows.
constexpr int kCell = 16;
// Beyond this a coordinate is not turned into an int; such data is drawn whole.
constexpr float kLargest = 1e7f;
// Starting value of every cell and command hash; a cell covered by no triangle keeps it in both
// frames.
constexpr std::uint64_t kSeed = 0x6A09E667F3BCC908ull;

// Folds one value into a running hash. The result depends on the order values are folded in, so
// drawing the same triangles in another order changes a cell.
std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
  return hash ^ (hash >> 29);
}

// Raw bit patterns are used, so any change in a float's bits, including 0 to -0, changes the hash.
std::uint64_t Bits(float a, float b) {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return (static_cast<std::uint64_t>(x) << 32) | y;
}

bool Empty(const PixelRect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Rejects NaN, infinities and magnitudes of 1e7 or more.
bool Finite(float v) { return std::isfinite(v) && std::fabs(v) < kLargest; }

// The pixels Dear ImGui's OpenGL back end lets a command draw: its scissor box, worked out with the same
// truncations, turned to rows from the top. Empty for a command the back end skips.
PixelRect ScissorOf(const ImVec4& clip, int height) {
  if (!(clip.z > clip.x) || !(clip.w > clip.y)) return {};
  const int x = static_cast<int>(clip.x);
  // The box goes to a bottom-left origin with the back end's truncations and back again. Height
  // 100 with clip (10.5, 20.5, 50.7, 60.2) gives x 10, y int(39.8) = 39, w 40, h 39, so the result
  // is {10, 22, 50, 61}, not simply the clip rounded.
  const int y = static_cast<int>(static_cast<float>(height) - clip.w);
  const int w = static_cast<int>(clip.z - clip.x);
  const int h = static_cast<int>(clip.w - clip.y);
  return {x, height - y - h, x + w, height - y};
}

}  // namespace

FrameDamage::FrameDamage() = default;
FrameDamage::~FrameDamage() = default;

void FrameDamage::Clear() {
  previous_.clear();
  width_ = 0;
  height_ = 0;
}

const std::vector<PixelRect>& FrameDamage::Update(const ImDrawData& data, bool whole) {
  const float display_w = data.DisplaySize.x;
  const float display_h = data.DisplaySize.y;
  // A negative or non-finite size becomes 0 by 0 and forces a whole-frame result.
  const bool size_known = Finite(display_w) && Finite(display_h) && display_w >= 0.0f && display_h >= 0.0f;
  const int width = size_known ? static_cast<int>(display_w) : 0;
  const int height = size_known ? static_cast<int>(display_h) : 0;
  // The cell grid works in display units starting at the origin, and the output rectangles are
  // pixels, so an offset origin or a framebuffer scale other than 1 covers the whole frame.
  bool everything = whole || !size_known || previous_.empty() || width != width_ || height != height_ ||
                    data.DisplayPos.x != 0.0f || data.DisplayPos.y != 0.0f || data.FramebufferScale.x != 1.0f ||
                    data.FramebufferScale.y != 1.0f;
  // Rounds up, so a partial cell at the edge counts: 100 pixels gives 7 columns.
  const int columns = (width + kCell - 1) / kCell;
  const int rows = (height + kCell - 1) / kCell;
  current_.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), kSeed);
  const PixelRect frame{0, 0, width, height};

  const int list_count = std::max(data.CmdListsCount, 0);
  // Per-list storage is kept between frames so its capacity is reused.
  triangles_.resize(static_cast<size_t>(list_count));
  scissors_.resize(static_cast<size_t>(list_count));
  for (int l = 0; l < list_count; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    auto& triangles = triangles_[static_cast<size_t>(l)];
    auto& scissors = scissors_[static_cast<size_t>(l)];
    triangles.clear();
    scissors.clear();
    // One hash per vertex of this list, over position, uv and colour, reused by every triangle
    // that indexes it.
    vertex_hashes_.resize(static_cast<size_t>(list.VtxBuffer.Size));
    for (int v = 0; v < list.VtxBuffer.Size; ++v) {
      const ImDrawVert& vertex = list.VtxBuffer[v];
      vertex_hashes_[static_cast<size_t>(v)] =
          Mix(Mix(Mix(kSeed, Bits(vertex.pos.x, vertex.pos.y)), Bits(vertex.uv.x, vertex.uv.y)), vertex.col);
    }
    for (int c = 0; c < list.CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = list.CmdBuffer[c];
      // A callback can draw anything, so the whole frame is redrawn.
      if (cmd.UserCallback != nullptr) everything = true;
      const ImVec4& clip = cmd.ClipRect;
      PixelRect scissor;
      if (Finite(clip.x) && Finite(clip.y) && Finite(clip.z) && Finite(clip.w)) {
        scissor = Intersect(ScissorOf(clip, height), frame);
      } else {
        everything = true;
      }
      scissors.push_back(scissor);
      // The scissor is pushed even for skipped commands so that scissors stays indexed by command
      // number, which Restricted relies on.
      if (Empty(scissor) || cmd.UserCallback != nullptr) continue;
      std::uint64_t texture = 0;
      const ImTextureID id = cmd.TextureId;
      std::memcpy(&texture, &id, std::min(sizeof texture, sizeof id));
      // Folding in the scissor and texture means a moved clip or a changed texture marks cells
      // even when the vertices are identical.
      const std::uint64_t command_hash =
          Mix(Mix(Mix(kSeed, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scissor.x0)) << 32) |
                                 static_cast<std::uint32_t>(scissor.y0)),
                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scissor.x1)) << 32) |
                      static_cast<std::uint32_t>(scissor.y1)),
              texture);
      // Only whole triangles are taken; a remainder of one or two indices is ignored.
      for (unsigned t = 0; t + 3 <= cmd.ElemCount; t += 3) {
        const int first = static_cast<int>(cmd.IdxOffset + t);
        // An index range past the buffer ends this command's triangles.
        if (first + 3 > list.IdxBuffer.Size) break;
        std::uint64_t hash = command_hash;
        float min_x = kLargest;
        float min_y = kLargest;
        float max_x = -kLargest;
        float max_y = -kLargest;
        bool finite = true;
        for (int corner = 0; corner < 3; ++corner) {
          // VtxOffset is added as the back end adds it; an index past the vertex buffer forces a
          // whole-frame result.
          const unsigned index = list.IdxBuffer[first + corner] + cmd.VtxOffset;
          if (index >= static_cast<unsigned>(list.VtxBuffer.Size)) {
            finite = false;
            break;
          }
          hash = Mix(hash, vertex_hashes_[index]);
          const ImVec2 p = list.VtxBuffer[static_cast<int>(index)].pos;
          finite = finite && Finite(p.x) && Finite(p.y);
          min_x = std::min(min_x, p.x);
          min_y = std::min(min_y, p.y);
          max_x = std::max(max_x, p.x);
          max_y = std::max(max_y, p.y);
        }
        // The remaining triangles are still hashed, so the cell hashes stay valid for the next
        // frame.
        if (!finite) {
          everything = true;
          continue;
        }
        // A pixel or more to spare on every side: only ever more is redrawn than is touched.
        const PixelRect box = Intersect(
            {static_cast<int>(std::floor(min_x)) - 1, static_cast<int>(std::floor(min_y)) - 1,
             static_cast<int>(std::floor(max_x)) + 2, static_cast<int>(std::floor(max_y)) + 2},
            scissor);
        if (Empty(box)) continue;
        triangles.push_back({c, first, box});
        // Each cell the box reaches mixes in the triangle's hash, so a moved, recoloured or
        // reordered triangle changes all those cells.
        for (int row = box.y0 / kCell; row <= (box.y1 - 1) / kCell; ++row) {
          for (int column = box.x0 / kCell; column <= (box.x1 - 1) / kCell; ++column) {
            auto& cell = current_[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)];
            cell = Mix(cell, hash);
          }
        }
      }
    }
  }

  rects_.clear();
  // -1 marks a cell that belongs to no rectangle.
  cell_rect_.assign(current_.size(), -1);
  if (everything) {
    if (!Empty(frame)) rects_.push_back(frame);
    // Every cell maps to rectangle 0, the full frame.
    std::fill(cell_rect_.begin(), cell_rect_.end(), 0);
  } else {
    // Runs of differing cells along each row, a run joined to the one just above when both span the same columns.
    for (int row = 0; row < rows; ++row) {
      int column = 0;
      while (column < columns) {
        const size_t at = static_cast<size_t>(row) * static_cast<size_t>(columns);
        // This is safe because a partial result implies previous_ is non-empty and has the same
        // width, height and cell count.
        if (current_[at + static_cast<size_t>(column)] == previous_[at + static_cast<size_t>(column)]) {
          ++column;
          continue;
        }
        const int start = column;
        while (column < columns &&
               current_[at + static_cast<size_t>(column)] != previous_[at + static_cast<size_t>(column)]) {
          ++column;
        }
        // Runs are clipped at the display edge: with width 100, columns 6 and 7 give x 96 to 100.
        const PixelRect run{start * kCell, row * kCell, std::min(column * kCell, width),
                            std::min((row + 1) * kCell, height)};
        // The candidate is the rectangle of the cell above the run's start. It is extended only if
        // it spans exactly the same columns and ends where this row begins, so the rectangles
        // never overlap.
        int rect = row > 0 ? cell_rect_[at - static_cast<size_t>(columns) + static_cast<size_t>(start)] : -1;
        if (rect >= 0 && (rects_[static_cast<size_t>(rect)].x0 != run.x0 ||
                          rects_[static_cast<size_t>(rect)].x1 != run.x1 ||
                          rects_[static_cast<size_t>(rect)].y1 != run.y0)) {
          rect = -1;
        }
        if (rect >= 0) {
          rects_[static_cast<size_t>(rect)].y1 = run.y1;
        } else {
          rect = static_cast<int>(rects_.size());
          rects_.push_back(run);
        }
        // Each cell belongs to at most one rectangle, which Restricted uses to sort triangles.
        for (int c = start; c < column; ++c) cell_rect_[at + static_cast<size_t>(c)] = rect;
      }
    }
  }
  // Swapping keeps both buffers' capacity; previous_ now holds this frame's hashes.
  previous_.swap(current_);
  width_ = width;
  height_ = height;
  columns_ = columns;
  rows_ = rows;
  whole_ = everything;
  return rects_;
}

ImDrawData& FrameDamage::Restricted(const ImDrawData& data) {
  restricted_ = data;
  // Limited to the lists Update saw, since triangles_ and scissors_ describe only those.
  const int list_count = std::min(std::max(data.CmdListsCount, 0), static_cast<int>(triangles_.size()));
  while (static_cast<int>(lists_.size()) < list_count) lists_.push_back(std::make_unique<ImDrawList>(nullptr));
  list_pointers_.clear();
  pieces_.resize(rects_.size());
  // A stamp equal to the current triangle's serial means that triangle is already listed for that
  // rectangle, even if it covers several of its cells.
  stamps_.assign(rects_.size(), 0);
  std::uint32_t serial = 0;
  int total_indices = 0;
  int total_vertices = 0;
  for (int l = 0; l < list_count; ++l) {
    const ImDrawList& source = *data.CmdLists[l];
    ImDrawList& out = *lists_[static_cast<size_t>(l)];
    out.VtxBuffer = source.VtxBuffer;
    out.IdxBuffer.resize(0);
    out.CmdBuffer.resize(0);
    for (auto& pieces : pieces_) pieces.clear();
    const auto& triangles = triangles_[static_cast<size_t>(l)];
    // Triangles are taken in draw order, so each rectangle's pieces keep the original order.
    for (size_t t = 0; t < triangles.size(); ++t) {
      const PixelRect& box = triangles[t].box;
      ++serial;
      for (int row = box.y0 / kCell; row <= (box.y1 - 1) / kCell; ++row) {
        for (int column = box.x0 / kCell; column <= (box.x1 - 1) / kCell; ++column) {
          const int rect = cell_rect_[static_cast<size_t>(row) * static_cast<size_t>(columns_) + static_cast<size_t>(column)];
          if (rect < 0 || stamps_[static_cast<size_t>(rect)] == serial) continue;
          stamps_[static_cast<size_t>(rect)] = serial;
          pieces_[static_cast<size_t>(rect)].push_back({triangles[t].cmd, static_cast<int>(t)});
        }
      }
    }
    // The rectangles are disjoint, and a triangle reaching two of them is emitted twice, each copy
    // clipped to one rectangle, so no pixel receives it twice.
    for (size_t r = 0; r < rects_.size(); ++r) {
      int command = -1;
      for (const Piece& piece : pieces_[r]) {
        // Consecutive pieces from the same source command share one new command.
        if (piece.cmd != command) {
          command = piece.cmd;
          const ImDrawCmd& from = source.CmdBuffer[command];
          // The clip is the intersection of the original scissor and the damage rectangle.
          const PixelRect cut = Intersect(scissors_[static_cast<size_t>(l)][static_cast<size_t>(command)], rects_[r]);
          ImDrawCmd cmd;
          cmd.ClipRect = ImVec4(static_cast<float>(cut.x0), static_cast<float>(cut.y0), static_cast<float>(cut.x1),
                                static_cast<float>(cut.y1));
          cmd.TextureId = from.TextureId;
          cmd.VtxOffset = from.VtxOffset;
          // Indices are copied unchanged into a full copy of the vertices, so VtxOffset stays as
          // it was and only IdxOffset is new.
          cmd.IdxOffset = static_cast<unsigned>(out.IdxBuffer.Size);
          out.CmdBuffer.push_back(cmd);
        }
        const int first = triangles[static_cast<size_t>(piece.triangle)].first;
        for (int corner = 0; corner < 3; ++corner) out.IdxBuffer.push_back(source.IdxBuffer[first + corner]);
        out.CmdBuffer.back().ElemCount += 3;
      }
    }
    total_indices += out.IdxBuffer.Size;
    total_vertices += out.VtxBuffer.Size;
    list_pointers_.push_back(&out);
  }
  // The returned data points into this object's lists and stays valid until the next Restricted
  // call or destruction.
  restricted_.CmdLists = list_pointers_.data();
  restricted_.CmdListsCount = static_cast<int>(list_pointers_.size());
  restricted_.TotalIdxCount = total_indices;
  restricted_.TotalVtxCount = total_vertices;
  return restricted_;
}

}  // namespace padloom
