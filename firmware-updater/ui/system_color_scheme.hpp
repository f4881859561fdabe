// The colour scheme the OS reports: dark or light (light also when it reports none).
#pragma once

#include "main_window.hpp"

namespace firmware_updater {

[[nodiscard]] ColorScheme system_color_scheme();

}  // namespace firmware_updater
