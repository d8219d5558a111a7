/*
 * Looks the id up in sounds; the pointer stays valid only while that map entry exists.
 */
#include "editor/editor_port.h"

namespace padloom {

const SoundInfo* EditorState::FindSoundInfo(const std::string& id) const {
  const auto found = sounds.find(id);
  return found == sounds.end() ? nullptr : &found->second;
}

}  // namespace padloom
