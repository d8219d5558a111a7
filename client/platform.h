#pragma once

#include <optional>
#include <string>

namespace kelvara {

// The operating system's name as the service sees it (User-Agent comment, device sign-in).
const char* PlatformName();
// The computer's host name, or none when the system will not say.
std::optional<std::string> ComputerHostName();

}  // namespace kelvara
