#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara {

// What an acquisition or a download is for: a pack or a single sound of the service.
enum class TargetType : int32_t { Pack = 0, Asset = 1 };

struct Target {
  TargetType type = TargetType::Pack;
  std::string id;

  // "pack:" or "asset:", then the id: the target's key in the library.
  std::string Key() const;
  bool operator==(const Target&) const = default;
};

// "pack" or "asset".
std::string_view TargetTypeName(TargetType type);
// Asset only for exactly "asset"; every other text, the empty one included, is a pack.
TargetType TargetTypeFromName(std::string_view name);

}  // namespace kelvara
