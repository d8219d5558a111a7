/*
 * Linux answers to the platform questions: a fixed name, and gethostname's host name, or none when
 * that fails or is empty.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "client/platform.h"

namespace kelvara {

const char* PlatformName() { return "Linux"; }

std::optional<std::string> ComputerHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace kelvara
