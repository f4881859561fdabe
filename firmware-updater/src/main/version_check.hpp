// The version check at start-up: ask the synth over MIDI which firmware it runs, wait a
// bounded time for its reply, and show the answer (and whether the update is a downgrade).
#pragma once

#include <string_view>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/midi_port_library.hpp"
#include "update_view.hpp"

namespace firmware_updater {

// The whole body of the version check thread. The MIDI ports are open only while it waits;
// the answer is shown on `view` once they are closed.
void check_version(UpdateView& view, pemrin_core::MidiPortLibrary& midi, pemrin_core::Clock& clock);

// Shows the synth's version text on `view` ("Unknown" for an empty one), with the carried
// version marked as a downgrade when the synth's version is newer than the carried one.
void show_version(UpdateView& view, std::string_view version);

}  // namespace firmware_updater
