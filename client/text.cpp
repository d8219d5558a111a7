/*
 * Text helpers for the client: repairing and NFC-normalising UTF-8, converting between UTF-8 and
 * UTF-32, ASCII-only case handling, and percent and form encoding. ReplaceIllFormedUtf8 walks the
 * input with WellFormedLength and writes U+FFFD through AppendUtf8 wherever no valid sequence
 * starts. NormalizeNfc needs that repair before it hands text to utf8proc. Utf8ToUtf32 decodes
 * with its own, looser checks, and FormEncode builds on PercentEncode.
 */
#include "client/text.h"

#include <cstdint>
#include <cstdlib>

#include <utf8proc.h>

namespace kelvara {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the top two bits 10, for example 0xA9 & 0xC0 is 0x80.
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Picks the 1 to 4 byte form from the code point's range. For example, U+00E9 becomes
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9, giving C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed sequence at `pos` (overlongs, surrogates and values above U+10FFFF
// are ill-formed), or 0.
size_t WellFormedLength(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Narrowing the second byte's range is what rejects the bad forms. For example, ED A0 80 would
  // encode the surrogate U+D800, and A0 is above the 0x9F limit for ED, so it gives 0.
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. Bare
  // continuation bytes and 0xF5 to 0xFF fall through to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed, and this check comes before
  // any byte past the end is read.
  if (pos + length > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[pos + 1]);
  if (second < low || second > high) return 0;
  // The second byte was range-checked above, so the later bytes only need the continuation
  // pattern.
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[pos + i]))) return 0;
  }
  return length;
}

}  // namespace

// Each failing position yields one U+FFFD and the scan resumes at the very next byte. So a
// trailing E2 82 gives two replacements: E2 lacks room for three bytes, and 82 cannot lead.
std::string ReplaceIllFormedUtf8(std::string_view text) {
  std::string out;
  // Replacements turn one byte into three, so this is only a starting size.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t length = WellFormedLength(text, pos);
    if (length == 0) {
      AppendUtf8(out, kReplacement);
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string NormalizeNfc(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII is already in NFC, so such input is returned untouched without a call into utf8proc.
  if (ascii) return std::string(text);

  const std::string wellFormed = ReplaceIllFormedUtf8(text);
  utf8proc_uint8_t* normalised = nullptr;
  // STABLE with COMPOSE asks utf8proc for NFC. The library allocates the result with malloc, which
  // is why it is released with std::free below.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(wellFormed.data()),
                   static_cast<utf8proc_ssize_t>(wellFormed.size()), &normalised,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // On failure the original text is returned, not the repaired copy.
  if (length < 0 || normalised == nullptr) return std::string(text);
  std::string result(reinterpret_cast<const char*>(normalised), static_cast<size_t>(length));
  std::free(normalised);
  return result;
}

// The lead byte's bit pattern sets the length and its payload bits, and each continuation byte
// shifts in six more. For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
std::u32string Utf8ToUtf32(std::string_view text) {
  std::u32string out;
  // A code point never takes fewer than one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    }
    bool valid = length != 0 && pos + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[pos + i]);
      valid = IsContinuation(byte);
      cp = (cp << 6) | (byte & 0x3F);
    }
    // On failure only the lead byte is consumed, so the bytes after it are examined again as
    // possible leads.
    if (valid) {
      out += cp;
      pos += length;
    } else {
      out += kReplacement;
      ++pos;
    }
  }
  return out;
}

std::string Utf32ToUtf8(std::u32string_view codePoints) {
  std::string out;
  // The code point count is a lower bound on the bytes needed.
  out.reserve(codePoints.size());
  for (const char32_t cp : codePoints) AppendUtf8(out, cp);
  return out;
}

std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Compares in place without allocating. Bytes outside A to Z, including all bytes from 0x80 up,
// must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Pairs keep vector order, with & before every pair but the first. For example, {"a b","1"} and
// {"x","~"} give a%20b=1&x=~, and no pairs give an empty string.
std::string FormEncode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

}  // namespace kelvara
