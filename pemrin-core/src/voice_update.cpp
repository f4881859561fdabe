// The voice board update: the synth starts the voice processor's STM32 system bootloader on a
// MIDI command, and we speak the bootloader's USART protocol (ST application note AN3155) to
// it over the serial link: synchronise, Extended Erase of the pages the image needs, Write
// Memory in chunks of 256 bytes from the flash base, then restart the processor over MIDI.
#include <algorithm>

#include "an3155_session.hpp"
#include "firmware_update_log.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "util/fatal_error.hpp"

namespace pemrin_core {

namespace {

// AN3155's Write Memory command.
constexpr std::uint8_t write_memory = 0x31;

constexpr std::uint32_t flash_base = 0x0800'0000;
constexpr unsigned page_shift = 17;  // 128 KiB erase pages
constexpr std::size_t chunk_size = 256;

}  // namespace

Result<> update_voice(std::span<const std::uint8_t> image, MidiConnection& midi, SerialConnection& serial,
                      PostSink& posts, Duration timeout) {
  // An empty image would make the page count wrap to 0xFFFF, which AN3155 reads as a mass
  // erase.
  if (image.empty()) util::fatal_error("assertion failed: !image.empty()");

  const auto log = firmware_update_log();
  An3155Session bootloader(serial, timeout);

  VLOG_INFO(log, "Connecting to voice");
  posts.set_status("Connecting...");
  posts.set_progress(0.0F);
  posts.set_busy(true);

  VLOG_DEBUG(log, "Starting bootloader");
  // A synth that no longer takes MIDI (unplugged, say) cannot start its bootloader.
  if (!midi.send_command(SynthCommand::StartVoiceBootloader)) return fail(UpdateError::connection_error());
  serial.clear();

  VLOG_DEBUG(log, "Connecting to bootloader");
  if (auto synced = bootloader.sync(); !synced) return synced;

  const std::size_t length = image.size();
  const auto pages = static_cast<std::uint16_t>((length + ((std::size_t{1} << page_shift) - 1)) >> page_shift);
  VLOG_INFO(log, "Erasing voice: {} pages", pages);
  posts.set_status("Erasing...");
  if (auto erased = bootloader.extended_erase(pages); !erased) return erased;

  VLOG_INFO(log, "Programming voice");
  posts.set_status("Programming...");
  posts.set_busy(false);

  // The last chunk's index: the progress runs from 0.0 after the first chunk to 1.0 after it.
  const std::size_t last_chunk = (length >> 8) - ((length & 0xFF) == 0 ? 1 : 0);
  std::uint32_t address = flash_base;
  std::size_t chunk_index = 0;
  auto rest = image;
  while (!rest.empty()) {
    const auto chunk = rest.first(std::min(rest.size(), chunk_size));
    if (auto acked = bootloader.command(write_memory); !acked) return acked;
    if (auto acked = bootloader.write_address(address); !acked) return acked;
    if (auto acked = bootloader.write_block(chunk); !acked) return acked;

    // An image of one chunk has nothing to divide by: it is done after that chunk.
    posts.set_progress(last_chunk == 0 ? 1.0F
                                       : static_cast<float>(chunk_index) / static_cast<float>(last_chunk));
    ++chunk_index;
    address += static_cast<std::uint32_t>(chunk.size());
    rest = rest.subspan(chunk.size());
  }

  VLOG_DEBUG(log, "Starting voice");
  if (!midi.send_command(SynthCommand::StartVoice)) return fail(UpdateError::connection_error());
  return {};
}

}  // namespace pemrin_core
