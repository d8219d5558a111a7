/*
 * Works out the desktop's scale factor. The two setting texts are tried in order, and the first
 * that parses within [kMinScale, kMaxScale] wins. Failing both, an Xft.dpi resource line divided
 * by 96 is used, and failing that, 1.0.
 */
#include "modules/standalone/desktop_scale.h"

#include <charconv>
#include <cmath>

namespace padloom::standalone {
namespace {

constexpr double kBaseDpi = 96.0;
constexpr std::string_view kDpiResource = "Xft.dpi:";

// The back is also stripped of '\r', so lines ending in CRLF parse.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A plain decimal number, whole text, without the locale.
std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<double> ParseScale(std::string_view text) {
  const std::optional<double> value = ParseNumber(text);
  if (!value || *value < kMinScale || *value > kMaxScale) return std::nullopt;
  return value;
}

// Only the first Xft.dpi line counts: "Xft.dpi:\t144" gives 1.5, and a bad value there ends the
// search.
std::optional<double> ScaleFromResources(std::string_view resources) {
  while (!resources.empty()) {
    const size_t end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    if (line.substr(0, kDpiResource.size()) != kDpiResource) continue;
    const std::optional<double> dpi = ParseNumber(line.substr(kDpiResource.size()));
    if (!dpi || *dpi <= 0.0) return std::nullopt;
    const double scale = *dpi / kBaseDpi;
    if (scale < kMinScale || scale > kMaxScale) return std::nullopt;
    return scale;
  }
  return std::nullopt;
}

// An unset, empty or out-of-range setting falls through to the next source.
double DesktopScale(const char* gdk_scale, const char* qt_scale_factor, std::string_view resources) {
  for (const char* setting : {gdk_scale, qt_scale_factor}) {
    if (setting == nullptr || setting[0] == '\0') continue;
    if (const std::optional<double> scale = ParseScale(setting)) return *scale;
  }
  return ScaleFromResources(resources).value_or(1.0);
}

}  // namespace padloom::standalone
