/*
 * Hands out the three embedded font blobs as EmbeddedFont views and checks one before use.
 * IsUsableFont needs non-null data of at least 12 bytes whose size fits in an int, a first-font
 * offset that lies inside the data, and stb_truetype's InitFont accepting the font at that offset.
 */
#include "editor/fonts.h"

#include <climits>

#include <stb_truetype.h>

// Generated from the TTF files at build time.
extern "C" {
extern unsigned char padloom_font_regular[];
extern unsigned int padloom_font_regular_len;
extern unsigned char padloom_font_medium[];
extern unsigned int padloom_font_medium_len;
extern unsigned char padloom_font_semibold[];
extern unsigned int padloom_font_semibold_len;
}

namespace padloom {

EmbeddedFont FontRegular() { return {padloom_font_regular, padloom_font_regular_len}; }
EmbeddedFont FontMedium() { return {padloom_font_medium, padloom_font_medium_len}; }
EmbeddedFont FontSemiBold() { return {padloom_font_semibold, padloom_font_semibold_len}; }

bool IsUsableFont(EmbeddedFont font) {
  if (font.data == nullptr || font.size < 12 || font.size > INT_MAX) return false;
  const int offset = stbtt_GetFontOffsetForIndex(font.data, 0);
  // A negative offset means no font was found at index 0.
  if (offset < 0 || static_cast<std::size_t>(offset) >= font.size) return false;
  stbtt_fontinfo info{};
  return stbtt_InitFont(&info, font.data, offset) != 0;
}

}  // namespace padloom
