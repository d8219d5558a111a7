#pragma once

namespace padloom {

// True when frame (counted from 1) is the one whose picture PADLOOM_EDITOR_SCREENSHOT asks for: the
// frame PADLOOM_EDITOR_SCREENSHOT_FRAME names, else frame 90.
bool ScreenshotDue(int frame);

// Writes the picture in the current GL context's back buffer, width x height, as a BMP to the file
// PADLOOM_EDITOR_SCREENSHOT names.
void WriteScreenshot(int width, int height);

}  // namespace padloom
