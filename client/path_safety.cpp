/*
 * Turns names and relative paths from an untrusted source into ones fit for the disk and kept
 * inside a target folder. SanitizeName replaces forbidden characters, trims blanks and trailing
 * dots, guards device names, and cuts the name to a UTF-16 limit and a byte limit.
 * ValidateRelativePath rejects empty, absolute, backslash and dot segments, then sanitizes each
 * segment. ResolveUnder joins a path onto an absolute folder and refuses it when it leaves the
 * folder, first by a lexical check and then with links followed.
 */
#include "client/path_safety.h"

#include <deque>
#include <vector>

#include "client/text.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// A cut name must fit both this count of UTF-16 units and kMaxNameBytes of UTF-8.
constexpr size_t kMaxNameUtf16Units = 150;
constexpr size_t kMaxExtensionUtf16Units = 10;

// Unicode white space, including the no-break spaces and U+FEFF; it is trimmed from both ends of a
// name.
bool IsBlank(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Control characters, DEL and the characters some file systems refuse in names; each one becomes
// '_'.
bool IsReplacedCharacter(char32_t c) {
  return c < 32 || c == 127 || c == U'"' || c == U'\\' || c == U'/' || c == U':' || c == U'<' ||
         c == U'>' || c == U'?' || c == U'|' || c == U'*';
}

// A code point above U+FFFF takes a surrogate pair.
size_t Utf16Units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

size_t Utf8Bytes(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c <= 0xFFFF) return 3;
  return 4;
}

template <typename Measure>
size_t Measured(std::u32string_view text, Measure measure) {
  size_t total = 0;
  for (const char32_t c : text) total += measure(c);
  return total;
}

void TrimTrailingBlanks(std::u32string& text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
}

// Cuts a name over `limit` (as counted by `measure`) on whole code points, keeping a short extension.
template <typename Measure>
void CutToLimit(std::u32string& name, size_t limit, Measure measure) {
  // Example with a limit of 10 UTF-16 units: "abcdefghijk.wav" measures 15 and the extension
  // ".wav" costs 4, so six characters stay and the result is "abcdef.wav".
  if (Measured(name, measure) <= limit) return;
  std::u32string extension;
  const size_t dot = name.rfind(U'.');
  // A dot at the start marks a hidden name, not an extension. An extension over 10 units is
  // treated as part of the name.
  if (dot != std::u32string::npos && dot != 0) {
    extension = name.substr(dot);
    if (Measured(extension, Utf16Units) > kMaxExtensionUtf16Units) extension.clear();
  }
  const size_t budget = limit - Measured(extension, measure);
  size_t used = 0;
  size_t keep = 0;
  while (keep < name.size() && used + measure(name[keep]) <= budget) used += measure(name[keep++]);
  name.resize(keep);
  TrimTrailingBlanks(name);
  name += extension;
}

// The physical path of an absolute path: every link along it is followed, a dangling one too, so the
// result names where a write would land. Empty after too many links or an unreadable one.
fs::path PhysicalPath(const fs::path& absolute) {
  constexpr int kMaxLinks = 40;
  const fs::path start = absolute.relative_path();
  std::deque<fs::path> parts(start.begin(), start.end());
  fs::path current = absolute.root_path();
  int links = 0;
  while (!parts.empty()) {
    const fs::path part = parts.front();
    parts.pop_front();
    // ".." drops the last part of the path as resolved so far, so it leaves a link's target the
    // way the system would.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      current = next;
      continue;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec || ++links > kMaxLinks) return {};
    // An absolute target restarts at its root, and a relative one continues in the link's folder.
    // Its parts go first, so links within it are followed too.
    if (target.is_absolute()) current = target.root_path();
    const fs::path relative = target.relative_path();
    parts.insert(parts.begin(), relative.begin(), relative.end());
  }
  return current;
}

// The folder itself counts as escaping ("."), and so does a path with no relative form (an empty
// result, such as one on another root).
bool Escapes(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_relative(outer);
  return rel.empty() || rel == "." || rel.is_absolute() || *rel.begin() == "..";
}

}  // namespace

// Each control byte becomes \x and two lowercase hex digits, so 0x0A reads "\x0a". Bytes from 0x80
// up pass unchanged, which keeps UTF-8 intact.
std::string EscapeControlCharacters(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

Error UnsafePathError(std::string_view path, std::string_view reason) {
  std::string message = "unsafe path \"" + EscapeControlCharacters(path) + "\": ";
  message += reason;
  return Error(ErrorKind::UnsafePath, std::move(message), "unsafe_path");
}

// Only the part before the first dot counts, with ASCII case ignored: "COM1.txt" gives "com1" and
// is reserved. The superscripts ¹, ² and ³ count as digits.
bool IsReservedDeviceName(std::u32string_view name) {
  std::u32string stem(name.substr(0, name.find(U'.')));
  for (char32_t& c : stem) {
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  }
  if (stem == U"con" || stem == U"prn" || stem == U"aux" || stem == U"nul") return true;
  if (stem.size() != 4) return false;
  const std::u32string_view prefix = std::u32string_view(stem).substr(0, 3);
  const char32_t last = stem[3];
  const bool digit = (last >= U'0' && last <= U'9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
  return (prefix == U"com" || prefix == U"lpt") && digit;
}

// Example: "  CON. " loses its leading blanks, then its trailing blank and dot, leaving "CON",
// which becomes "_CON". A name left empty, such as "...", takes the fallback.
std::string SanitizeName(std::string_view name, std::string_view fallback) {
  std::u32string text = Utf8ToUtf32(NormalizeNfc(name));
  for (char32_t& c : text) {
    if (IsReplacedCharacter(c)) c = U'_';
  }
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  text.erase(0, begin);
  TrimTrailingBlanks(text);
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
  if (text.empty()) text = Utf8ToUtf32(fallback);
  if (IsReservedDeviceName(text)) text.insert(text.begin(), U'_');
  CutToLimit(text, kMaxNameUtf16Units, Utf16Units);
  CutToLimit(text, kMaxNameBytes, Utf8Bytes);
  return Utf32ToUtf8(text);
}

Result<std::string> ValidateRelativePath(std::string_view path) {
  if (path.empty()) return UnsafePathError(path, "empty");
  if (path.find('\0') != std::string_view::npos) return UnsafePathError(path, "NUL character");
  // Any path that starts with a drive letter and a colon is rejected, "C:x" as well.
  const bool driveLetter = path.size() >= 2 && path[1] == ':' &&
                           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (path.front() == '/' || driveLetter) return UnsafePathError(path, "absolute");
  if (path.find('\\') != std::string_view::npos) return UnsafePathError(path, "backslash");

  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // Empty segments are kept, so "a//b" or a trailing slash is rejected below.
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned;
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      return UnsafePathError(path, "empty, \".\" or \"..\" segment");
    }
  }
  for (const std::string_view segment : segments) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += SanitizeName(segment, "_");
  }
  return cleaned;
}

Result<fs::path> ResolveUnder(const fs::path& folder, std::string_view relative) {
  // The system reads a name only up to a NUL: "..\0x" would name the parent folder.
  if (relative.find('\0') != std::string_view::npos) return UnsafePathError(relative, "NUL character");
  if (folder.native().find('\0') != std::string::npos) {
    return Error(ErrorKind::Io, "cannot resolve the folder " + folder.string());
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return Error(ErrorKind::Io, "cannot resolve the folder " + folder.string());
  fs::path base = absolute.lexically_normal();
  // A trailing separator leaves an empty file name. Dropping it lets lexically_relative compare
  // plain folders, while a bare root is kept.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();

  fs::path joined = base;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > start) joined /= fs::path(std::string(relative.substr(start, slash - start)));
    start = slash + 1;
  }
  joined = joined.lexically_normal();

  // Catches ".." and an empty or "." path, which resolve above the folder or to the folder itself.
  if (Escapes(joined, base)) return UnsafePathError(relative, "escapes the target folder");

  // Links that already exist under the folder are followed, so a planted link cannot lead out.
  const fs::path physicalBase = PhysicalPath(base);
  const fs::path physicalJoined = PhysicalPath(joined);
  // A link loop or an unreadable link leaves an empty physical path, which is refused as well.
  if (physicalBase.empty() || physicalJoined.empty() || Escapes(physicalJoined, physicalBase)) {
    return UnsafePathError(relative, "escapes the target folder");
  }
  return joined;
}

}  // namespace kelvara
