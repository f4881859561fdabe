// Start-up's choice of the window's renderer (renderer_choice.hpp says why).
#pragma once

namespace firmware_updater {

// Switches the window to Qt Quick's software backend when Qt Quick would draw with OpenGL on
// a software rasteriser; keeps the default otherwise, and keeps a backend the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Needs the QGuiApplication; call it before the first
// window exists.
void apply_renderer_choice();

}  // namespace firmware_updater
