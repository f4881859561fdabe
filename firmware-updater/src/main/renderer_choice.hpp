// Which Qt Quick backend draws the window. Qt Quick's default renderer on a software OpenGL
// rasteriser (Mesa's llvmpipe on a machine without a GPU, in a VM, on Xvfb or a VNC server)
// keeps a rasteriser thread busy per core for every frame and maps about 65 MB of OpenGL
// stack: a whole update cost seconds of CPU, where Qt Quick's own software backend draws this
// small window with QPainter for a fraction of that. A real GPU keeps the default renderer.
#pragma once

#include <cstdint>
#include <string_view>

namespace firmware_updater {

enum class QuickBackend : std::uint8_t {
  default_renderer,  // Qt Quick's choice (OpenGL, Direct3D, ...)
  software,          // Qt Quick's software backend (QPainter)
};

// The backend for a graphics renderer's name as the driver reports it (GL_RENDERER, or an
// adapter's description): a known software rasteriser → software; anything else, and an
// empty name (nothing could be asked), → the default renderer.
QuickBackend choose_quick_backend(std::string_view renderer);

}  // namespace firmware_updater
