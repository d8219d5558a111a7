#pragma once

#include <cstddef>
#include <vector>

struct ImDrawData;

namespace padloom {

// What one frame handed the renderer (vertices, indices, commands with their clip rectangles and
// textures), kept to tell whether the next frame would draw the same picture again.
class DrawDataRecord {
 public:
  // Records data; true when it differs from the data recorded before (or nothing was recorded yet).
  bool Changed(const ImDrawData& data);
  // Forgets the recorded data, so the next frame counts as changed.
  void Clear() { previous_.clear(); }

 private:
  std::vector<std::byte> previous_;
  std::vector<std::byte> current_;
};

}  // namespace padloom
