#pragma once

#include <cstddef>

namespace padloom {

// One TrueType file of IBM Plex Sans Condensed embedded in the module; the data stays owned by the module.
// An empty font (size 0) when the build had no font files.
struct EmbeddedFont {
  const unsigned char* data;
  std::size_t size;
};

EmbeddedFont FontRegular();
EmbeddedFont FontMedium();
EmbeddedFont FontSemiBold();

// True when the data is a TrueType font that Dear ImGui can rasterise (its font atlas asserts otherwise).
bool IsUsableFont(EmbeddedFont font);

}  // namespace padloom
