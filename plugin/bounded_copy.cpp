#include "plugin/bounded_copy.h"

#include <cstring>

namespace padloom {

void CopyTerminated(char* out, size_t capacity, std::string_view text) {
  if (out == nullptr || capacity == 0) return;
  size_t n = text.size();
  if (n > capacity - 1) {
    n = capacity - 1;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace padloom
