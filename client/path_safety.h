#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/error.h"

namespace kelvara {

// Longest file name written, in UTF-8 bytes: NAME_MAX (255) less room for a ".part" suffix.
inline constexpr size_t kMaxNameBytes = 250;

// Control characters as "\x00": a raw NUL would end the text wherever it is shown.
std::string EscapeControlCharacters(std::string_view text);
Error UnsafePathError(std::string_view path, std::string_view reason);

// Refuses empty, absolute, backslashed and dot-segment paths; cleans every segment.
Result<std::string> ValidateRelativePath(std::string_view path);

// One path segment that is a safe file name on every system, or `fallback` when nothing is left.
std::string SanitizeName(std::string_view name, std::string_view fallback);

bool IsReservedDeviceName(std::u32string_view name);

// The absolute, lexically normal path of `relative` strictly inside `folder`. A path that leaves the
// folder, textually or through a symbolic link that exists under it, is refused.
Result<std::filesystem::path> ResolveUnder(const std::filesystem::path& folder,
                                           std::string_view relative);

}  // namespace kelvara
