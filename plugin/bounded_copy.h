#pragma once

#include <cstddef>
#include <string_view>

namespace padloom {

// The longest start of text that holds at most max_bytes and splits no UTF-8 character.
std::string_view CutOnCharacter(std::string_view text, size_t max_bytes);

// Copies text into a fixed field of capacity bytes, terminator included, cutting on a UTF-8
// character boundary. Nothing is written when capacity is 0.
void CopyTerminated(char* out, size_t capacity, std::string_view text);

}  // namespace padloom
