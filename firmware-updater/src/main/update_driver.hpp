// The update driver: one whole update of the synth on the update worker, in one fixed order
// (USB board unless current, the MIDI and serial links, voice update firmware, UI board,
// voice firmware, back to USB MIDI), with the stage shown in the view and one fixed message
// for any failure.
#pragma once

#include <string_view>

#include "pemrin_core/midi_connection.hpp"
#include "pemrin_core/platform.hpp"
#include "pemrin_core/update_error.hpp"
#include "update_view.hpp"

namespace firmware_updater {

inline constexpr std::string_view connection_error_message =
    "Error connecting to Vantrel.\n"
    "Please ensure it is connected\n"
    "to the computer with a USB cable.\n"
    "\n"
    "Turn the synth off and on again,\n"
    "detach the USB cable and attach it again\n"
    "then try running the update again.";

// The whole body of the update worker, showing its work on `view`. Returns after a complete
// update; every failure ends the worker with a fatal error after the view has been told.
void run_update(UpdateView& view, const pemrin_core::Platform& platform);

// Logs the error, shows the connection error message, and when a MIDI connection is given
// asks the synth to return to USB MIDI. Hands the error back.
pemrin_core::UpdateError report_connection_error(pemrin_core::UpdateError error, pemrin_core::MidiConnection* midi,
                                                 UpdateView& view);

}  // namespace firmware_updater
