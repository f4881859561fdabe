// The window's backend for the renderer names drivers report.
#include "renderer_choice.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace firmware_updater {
namespace {

// One row of the table below: a renderer string and the backend choose_quick_backend must return
// for it. Both members are literal types, so the whole table can be constexpr.
struct Case {
  std::string_view renderer;
  QuickBackend expected;
};

TEST(RendererChoiceTest, SoftwareRasterisersGetTheSoftwareBackendEverythingElseTheDefault) {
  // Rows that pin the edges of the match: the radeonsi and virgl strings contain "LLVM" yet expect
  // the default, so matching on that word alone would fail, "LLVMPIPE" needs a match that ignores
  // case, and an empty name falls to the default.
  constexpr Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", QuickBackend::software},
      {"softpipe", QuickBackend::software},
      {"Software Rasterizer", QuickBackend::software},
      {"Mesa DRI swrast", QuickBackend::software},
      {"llvmpipe (LLVM 12.0.0, 128 bits) (lavapipe)", QuickBackend::software},
      {"Google SwiftShader", QuickBackend::software},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", QuickBackend::software},
      {"Microsoft Basic Render Driver", QuickBackend::software},
      {"GDI Generic", QuickBackend::software},
      {"LLVMPIPE", QuickBackend::software},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", QuickBackend::default_renderer},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", QuickBackend::default_renderer},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", QuickBackend::default_renderer},
      {"virgl (LLVM 15.0.6)", QuickBackend::default_renderer},
      {"Apple M1", QuickBackend::default_renderer},
      {"", QuickBackend::default_renderer},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the rest.
    EXPECT_EQ(choose_quick_backend(c.renderer), c.expected) << c.renderer;
  }
}

}  // namespace
}  // namespace firmware_updater
