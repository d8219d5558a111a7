#pragma once
// What the sound browser makes of a catalogue sound apart from drawing it.

#include <string>

#include "client/catalogue_records.h"
#include "engine/kit.h"

namespace padloom {

// What the plug-in keeps of a sound put on a pad from the browser.
SoundInfo SoundInfoFromAsset(const kelvara::Asset& asset);
// The grey line under a result's title: kind, tempo, key, length, and the pack or else the publisher.
std::string ResultSubtitle(const kelvara::Asset& asset);

}  // namespace padloom
