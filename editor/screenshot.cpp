/*
 * Saves one frame of the editor as a BMP: it checks the frame against the target, reads the back
 * buffer's RGBA bytes and passes them to WriteBmp24.
 */
#include "editor/screenshot.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <GL/gl.h>

#include "editor/bmp.h"

namespace padloom {

bool ScreenshotDue(int frame) {
  if (frame != ScreenshotTargetFrame(std::getenv("PADLOOM_EDITOR_SCREENSHOT_FRAME"))) return false;
  const char* path = std::getenv("PADLOOM_EDITOR_SCREENSHOT");
  return path != nullptr && path[0] != '\0';
}

void WriteScreenshot(int width, int height) {
  const char* path = std::getenv("PADLOOM_EDITOR_SCREENSHOT");
  if (path == nullptr || path[0] == '\0') return;
  // GL rows start at the bottom, like a BMP's.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  glReadBuffer(GL_BACK);
  // With alignment 1 no row gets padding, so the read fills exactly width*height*4 bytes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  WriteBmp24(path, width, height, pixels);
}

}  // namespace padloom
