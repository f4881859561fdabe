// The voice board update: the synth starts the voice processor's STM32 system bootloader on a
// MIDI command, and we speak the bootloader's USART protocol (ST application note AN3155) to
// it over the serial link: synchronise, Extended Erase of the pages the image needs, Write
// Memory in chunks of 256 bytes from the flash base, then restart the processor over MIDI.
#include <algorithm>
#include <array>
#include <functional>
#include <numeric>

#include "firmware_update_log.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "util/fatal_error.hpp"

namespace pemrin_core {

namespace {

// AN3155: the bootloader answers every command, address and data frame with ACK or NACK.
constexpr std::uint8_t sync_byte = 0x7F;
constexpr std::uint8_t ack = 0x79;
constexpr std::uint8_t nack = 0x1F;
constexpr std::uint8_t extended_erase = 0x44;
constexpr std::uint8_t write_memory = 0x31;

constexpr std::uint32_t flash_base = 0x0800'0000;
constexpr unsigned page_shift = 17;  // 128 KiB erase pages
constexpr std::size_t chunk_size = 256;
// The bootloader answers the erase only once every page is erased.
constexpr Duration erase_timeout = Duration::from_secs(20);

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0}, std::bit_xor<std::uint8_t>{});
}

std::array<std::uint8_t, 2> big_endian(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

Result<> wait_for_ack(SerialConnection& serial, Duration timeout) {
  Clock& clock = serial.clock();
  const auto start = clock.now();
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    if (auto read = serial.read_exact_timeout(byte, timeout); !read) return read;
    if (byte[0] == ack) return {};
    if (byte[0] == nack) return fail(UpdateError::connection_error());
    // Anything else is line noise; it only uses up the time-out.
    if (clock.elapsed_since(start) >= timeout) return fail(UpdateError::timeout());
  }
}

Result<> send_bootloader_command(SerialConnection& serial, std::uint8_t command, Duration timeout) {
  // AN3155: a command byte always travels with its complement.
  const std::array<std::uint8_t, 2> frame{command, static_cast<std::uint8_t>(command ^ 0xFF)};
  if (auto sent = serial.write_all_timeout(frame, timeout); !sent) return sent;
  return wait_for_ack(serial, timeout);
}

Result<> update_voice(std::span<const std::uint8_t> image, MidiConnection& midi, SerialConnection& serial,
                      PostSink& posts, Duration timeout) {
  // An empty image would make the page count wrap to 0xFFFF, which AN3155 reads as a mass
  // erase.
  if (image.empty()) util::fatal_error("assertion failed: !image.empty()");

  const auto log = firmware_update_log();
  const auto write = [&serial, timeout](std::span<const std::uint8_t> bytes) {
    return serial.write_all_timeout(bytes, timeout);
  };

  VLOG_INFO(log, "Connecting to voice");
  posts.set_status("Connecting...");
  posts.set_progress(0.0F);
  posts.set_busy(true);

  VLOG_DEBUG(log, "Starting bootloader");
  // A synth that no longer takes MIDI (unplugged, say) cannot start its bootloader.
  if (!midi.send_command(SynthCommand::StartVoiceBootloader)) return fail(UpdateError::connection_error());
  serial.clear();

  VLOG_DEBUG(log, "Connecting to bootloader");
  if (auto sent = write(std::array{sync_byte}); !sent) return sent;
  if (auto acked = wait_for_ack(serial, timeout); !acked) return acked;

  const std::size_t length = image.size();
  const auto pages = static_cast<std::uint16_t>((length + ((std::size_t{1} << page_shift) - 1)) >> page_shift);
  VLOG_INFO(log, "Erasing voice: {} pages", pages);
  posts.set_status("Erasing...");
  if (auto acked = send_bootloader_command(serial, extended_erase, timeout); !acked) return acked;

  // Extended Erase: the number of pages less one, each page number, then the XOR of all
  // those bytes; the first pages from the flash base upward.
  const auto count = big_endian(static_cast<std::uint16_t>(pages - 1));
  if (auto sent = write(count); !sent) return sent;
  std::uint8_t checksum = xor_of(count);
  for (std::uint16_t page = 0; page < pages; ++page) {
    const auto number = big_endian(page);
    if (auto sent = write(number); !sent) return sent;
    checksum ^= xor_of(number);
  }
  VLOG_DEBUG(log, "Sending checksum");
  if (auto sent = write(std::array{checksum}); !sent) return sent;
  VLOG_DEBUG(log, "Waiting for voice");
  if (auto acked = wait_for_ack(serial, erase_timeout); !acked) return acked;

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
    if (auto acked = send_bootloader_command(serial, write_memory, timeout); !acked) return acked;

    const auto address_bytes = big_endian(address);
    if (auto sent = write(address_bytes); !sent) return sent;
    if (auto sent = write(std::array{xor_of(address_bytes)}); !sent) return sent;
    if (auto acked = wait_for_ack(serial, timeout); !acked) return acked;

    // Write Memory: the byte count less one, the bytes, then the XOR of the count and bytes.
    const auto count_byte = static_cast<std::uint8_t>(chunk.size() - 1);
    if (auto sent = write(std::array{count_byte}); !sent) return sent;
    if (auto sent = write(chunk); !sent) return sent;
    if (auto sent = write(std::array{static_cast<std::uint8_t>(count_byte ^ xor_of(chunk))}); !sent) return sent;
    if (auto acked = wait_for_ack(serial, timeout); !acked) return acked;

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
