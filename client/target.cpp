/*
 * Maps a target type to and from its wire name, and builds a target's library key from that name
 * and its id.
 */
#include "client/target.h"

namespace kelvara {

std::string_view TargetTypeName(TargetType type) { return type == TargetType::Asset ? "asset" : "pack"; }

TargetType TargetTypeFromName(std::string_view name) {
  return name == "asset" ? TargetType::Asset : TargetType::Pack;
}

std::string Target::Key() const { return std::string(TargetTypeName(type)) + ":" + id; }

}  // namespace kelvara
