// The three board procedures: the USB board over its UF2 boot drive, the UI board through the
// voice update firmware, and the voice processor over its STM32 system bootloader (AN3155).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/flash_segment.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "pemrin_core/platform/volumes.hpp"
#include "pemrin_core/post_sink.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

// Boots the USB board into its boot drive and copies the UF2 image onto it as "firmware.uf2".
// ConnectionError when no scan found the drive; IoError when the copy failed.
Result<> update_usb(std::span<const std::uint8_t> image, PostSink& posts, std::uint64_t attempts, Duration pause,
                    MidiPortLibrary& midi, Volumes& volumes, Clock& clock);
bool is_uf2_boot_drive(Volumes& volumes, const std::string& root);
Result<> write_uf2_file(Volumes& volumes, std::span<const std::uint8_t> image, const std::string& root);

// Streams the segments to the voice update firmware, which writes the UI board's flash.
Result<> update_ui(std::span<const FlashSegment> segments, SerialConnection& serial, PostSink& posts,
                   Duration timeout);
Result<> wait_for_ready(SerialConnection& serial, Duration timeout);

// Writes the image into the voice processor's flash from 0x08000000 and restarts it.
Result<> update_voice(std::span<const std::uint8_t> image, MidiConnection& midi, SerialConnection& serial,
                      PostSink& posts, Duration timeout);
Result<> wait_for_ack(SerialConnection& serial, Duration timeout);
Result<> send_bootloader_command(SerialConnection& serial, std::uint8_t command, Duration timeout);

}  // namespace pemrin_core
