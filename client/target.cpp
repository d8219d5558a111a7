#include "client/target.h"

namespace kelvara {

std::string_view TargetTypeName(TargetType type) { return type == TargetType::Asset ? "asset" : "pack"; }

TargetType TargetTypeFromName(std::string_view name) {
  return name == "asset" ? TargetType::Asset : TargetType::Pack;
}

}  // namespace kelvara
