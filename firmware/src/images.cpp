// The embedded images' symbols, as the generated embedding source defines them.
#include "firmware/images.hpp"

// C linkage keeps the symbol names unmangled: usb_firmware binds to vantrel_image_usb_firmware and
// vantrel_image_usb_firmware_size. The span only views the array.
#define VANTREL_IMAGE(name)                                                                  \
  extern "C" const std::uint8_t vantrel_image_##name[];                                      \
  extern "C" const std::uint64_t vantrel_image_##name##_size;                                \
  std::span<const std::uint8_t> firmware::name() noexcept {                                  \
    return {vantrel_image_##name, static_cast<std::size_t>(vantrel_image_##name##_size)};    \
  }

// Each name must already be declared in images.hpp, since the macro defines the function by its
// qualified name.
VANTREL_IMAGE(usb_firmware)
VANTREL_IMAGE(voice_update_firmware)
VANTREL_IMAGE(voice_firmware)
VANTREL_IMAGE(ui_program_segment)
VANTREL_IMAGE(ui_data_segment)

bool firmware::carries_development_images() noexcept { return VANTREL_DEVELOPMENT_IMAGES != 0; }
