// Start-up's choice of the window's renderer (renderer_choice.hpp says why) and of its frame
// pace.
#pragma once

namespace firmware_updater {

// Where the platform has no frame clock of its own (X11 without a compositor's frame sync,
// the offscreen platform), Qt answers a window's request for a frame after
// QT_QPA_UPDATE_IDLE_TIME milliseconds, 5 by default: up to 200 frames a second, which the
// software backend draws whenever an animation (the busy progress bar) or a post asks. This
// sets 17 ms (under 60 frames a second, no faster than a display refreshes) unless the user
// set a pace. Call it before the QGuiApplication exists: Qt reads the pace once.
void pace_frames_to_the_display();

// Switches the window to Qt Quick's software backend when Qt Quick would draw with OpenGL on
// a software rasteriser; keeps the default otherwise, and keeps a backend the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Needs the QGuiApplication; call it before the first
// window exists.
void apply_renderer_choice();

}  // namespace firmware_updater
