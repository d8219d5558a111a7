#pragma once
// What the sound browser makes of a catalogue sound apart from drawing it.

#include <string>

#include "client/catalogue_records.h"
#include "core/sound_records.h"

namespace padloom {

// The grey line under a result's title: kind, tempo, key, length, and the pack or else the publisher.
std::string ResultSubtitle(const kelvara::Asset& asset);

}  // namespace padloom
