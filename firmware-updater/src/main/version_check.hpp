// The version check at start-up: ask the synth over MIDI which firmware it runs, wait a
// bounded time for its reply, and show the answer (and whether the update is a downgrade).
#pragma once

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/midi_port_library.hpp"
#include "version_reply.hpp"
#include "window_handle.hpp"

namespace firmware_updater {

// The whole body of the version check thread. The MIDI ports are open only while it waits.
void check_version(WindowHandle handle, pemrin_core::MidiPortLibrary& midi, pemrin_core::Clock& clock);

// On the UI thread: sets `synth-version` to the text ("Unknown" for an empty one) and marks
// `target-version` as a downgrade when the synth's version is newer than the carried one.
void show_version(MainWindow& window, const SharedVersionText& text);

}  // namespace firmware_updater
