/*
 * Turns a dropped URI list into local file paths. LocalPathsFromUriList splits the list into
 * lines, trims a trailing CR and skips blank and "#" lines. It passes each remaining line to
 * LocalPath, which matches the "file:" scheme case-insensitively and strips an authority that is
 * empty or "localhost". LocalPath then cuts off any query or fragment and percent-decodes the rest
 * with PercentDecoded, dropping lines that decode badly or not to an absolute path.
 */
#include "editor/uri_list.h"

#include <optional>

namespace padloom {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two more characters: in "ab%4" the "%" sits at 2 and 2 + 2 >= 4, so the whole
    // URI is rejected rather than reading past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only the text is lowered, so the prefix must be given in lowercase, as "file:" and
    // "localhost" are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> LocalPath(std::string_view uri) {
  if (!StartsWithNoCase(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !StartsWithNoCase(host, "localhost")) return std::nullopt;
    // The previous check only tests the start, so "localhost2" would pass it; capping the length
    // at the nine letters of "localhost" rejects such hosts.
    if (host.size() > 9) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // A query or fragment is no part of a file's name; a literal "#" in a name arrives as %23.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = PercentDecoded(rest);
  // The first "/" of the path comes from the kept slash after the host, or from "file:/path"
  // itself.
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> LocalPathsFromUriList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line with no "\n" empties the list, which ends the loop after that line.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (auto path = LocalPath(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace padloom
