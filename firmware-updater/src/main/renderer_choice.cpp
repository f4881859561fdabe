#include "renderer_choice.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace firmware_updater {
namespace {

// Lower-case parts of the names software rasterisers report: Mesa's llvmpipe, softpipe and
// swrast ("Software Rasterizer"), its Vulkan lavapipe, Google's SwiftShader, and Windows'
// WARP ("Microsoft Basic Render Driver") and its OpenGL 1.1 fallback ("GDI Generic").
constexpr std::array<std::string_view, 8> software_names{
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "swiftshader",
    "microsoft basic render driver", "gdi generic",
};

}  // namespace

QuickBackend choose_quick_backend(std::string_view renderer) {
  std::string lower(renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool software = std::ranges::any_of(
      software_names, [&lower](std::string_view name) { return lower.find(name) != std::string::npos; });
  return software ? QuickBackend::software : QuickBackend::default_renderer;
}

}  // namespace firmware_updater
