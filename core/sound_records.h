#pragma once
// What the plug-in keeps of a service sound, whichever of the service's records describes it.

#include "engine/kit.h"

namespace kelvara {
struct Asset;
struct KitSound;
}  // namespace kelvara

namespace padloom {

// A search result put on a pad from the browser.
SoundInfo SoundInfoFromAsset(const kelvara::Asset& asset);
// A sound of a kit opened from the account.
SoundInfo SoundInfoFromKitSound(const kelvara::KitSound& record);

}  // namespace padloom
