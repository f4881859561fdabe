// The MIDI libraries' own messages (RtMidi's warnings on std::cerr, ALSA's and JACK's on
// stderr, such as "jack server is not running") go into the log, as the window's do, instead
// of onto the user's terminal between the program's own lines.
#pragma once

namespace firmware_updater::cli {

// Call once, before the first MIDI port is listed.
void route_library_messages_to_log();

}  // namespace firmware_updater::cli
