#pragma once
// The standalone program's editor scale: from its command line, else from the desktop's settings.

#include <optional>
#include <string_view>

namespace padloom::standalone {

inline constexpr double kMinScale = 0.5;
inline constexpr double kMaxScale = 4.0;

// A scale written as a plain decimal number within kMinScale..kMaxScale, else nothing.
std::optional<double> ParseScale(std::string_view text);

// Xft.dpi / 96 from the X resource database's text (the root window's RESOURCE_MANAGER), else nothing.
std::optional<double> ScaleFromResources(std::string_view resources);

// The scale the desktop asks for: GDK_SCALE, else QT_SCALE_FACTOR, else Xft.dpi from `resources`, else 1.
double DesktopScale(const char* gdk_scale, const char* qt_scale_factor, std::string_view resources);

}  // namespace padloom::standalone
