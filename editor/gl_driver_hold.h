#pragma once

namespace padloom {

// Opens a GLX connection kept until the process ends, as a host that draws with GL holds one. The GL
// driver then stays loaded for the process's life: otherwise it is unloaded with the last editor's
// connection and loaded again for the next, whatever it keeps for itself is let go unfreed each time,
// and a leak checker cannot see the driver's own memory. Once per process; later calls do nothing.
// Main thread only.
void HoldGlDriver();

}  // namespace padloom
