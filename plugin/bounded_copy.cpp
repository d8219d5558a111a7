#include "plugin/bounded_copy.h"

#include <cstring>

namespace padloom {

std::string_view CutOnCharacter(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // Step back over continuation bytes so a multi-byte character is never split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void CopyTerminated(char* out, size_t capacity, std::string_view text) {
  if (out == nullptr || capacity == 0) return;
  const std::string_view kept = CutOnCharacter(text, capacity - 1);
  std::memcpy(out, kept.data(), kept.size());
  out[kept.size()] = '\0';
}

}  // namespace padloom
