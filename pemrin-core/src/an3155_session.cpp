// The AN3155 frames and acknowledgements of the voice processor's bootloader.
#include "an3155_session.hpp"

#include <array>
#include <functional>
#include <numeric>

#include "firmware_update_log.hpp"
#include "pemrin_core/firmware_update.hpp"

namespace pemrin_core {

namespace {

// AN3155: the bootloader answers every command, address and data frame with ACK or NACK.
constexpr std::uint8_t sync_byte = 0x7F;
constexpr std::uint8_t ack = 0x79;
constexpr std::uint8_t nack = 0x1F;
constexpr std::uint8_t extended_erase_command = 0x44;

// The bootloader answers the erase only once every page is erased.
constexpr Duration erase_timeout = Duration::from_secs(20);

// The XOR does not depend on how bytes are grouped, so a checksum can be built frame by frame, as
// extended_erase does, and gives the same value as over one whole buffer. No bytes give 0.
std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0}, std::bit_xor<std::uint8_t>{});
}

// Every multi-byte number of AN3155 travels most significant byte first.
std::array<std::uint8_t, 2> big_endian(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// For example, 0x08001000 becomes 08 00 10 00, whose XOR is 0x18.
std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

// Reads one byte at a time until ACK or NACK. A silent line ends in the read's own Timeout; the
// clock check after a noise byte keeps steady noise from holding the loop forever. A NACK comes
// back as ConnectionError, so callers can tell a refusal from silence.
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

// Erase command 0x44, for instance, goes out as 44 BB. Both bytes travel in one write, and the
// time-out applies to the write and to the wait separately.
Result<> send_bootloader_command(SerialConnection& serial, std::uint8_t command, Duration timeout) {
  // AN3155: a command byte always travels with its complement.
  const std::array<std::uint8_t, 2> frame{command, static_cast<std::uint8_t>(command ^ 0xFF)};
  if (auto sent = serial.write_all_timeout(frame, timeout); !sent) return sent;
  return wait_for_ack(serial, timeout);
}

Result<> An3155Session::write(std::span<const std::uint8_t> bytes) { return serial_.write_all_timeout(bytes, timeout_); }

Result<> An3155Session::sync() {
  if (auto sent = write(std::array{sync_byte}); !sent) return sent;
  return wait_for_ack(serial_, timeout_);
}

Result<> An3155Session::command(std::uint8_t command) { return send_bootloader_command(serial_, command, timeout_); }

Result<> An3155Session::write_address(std::uint32_t address) {
  const auto bytes = big_endian(address);
  if (auto sent = write(bytes); !sent) return sent;
  if (auto sent = write(std::array{xor_of(bytes)}); !sent) return sent;
  return wait_for_ack(serial_, timeout_);
}

// The count travels less one so that 256 bytes fit in one byte: 256 is sent as FF. Data must
// therefore hold 1 to 256 bytes. For data 10 20 the writes are 01, then 10 20, then the checksum
// 01 ^ 10 ^ 20 = 31.
Result<> An3155Session::write_block(std::span<const std::uint8_t> data) {
  const auto count = static_cast<std::uint8_t>(data.size() - 1);
  if (auto sent = write(std::array{count}); !sent) return sent;
  if (auto sent = write(data); !sent) return sent;
  if (auto sent = write(std::array{static_cast<std::uint8_t>(count ^ xor_of(data))}); !sent) return sent;
  return wait_for_ack(serial_, timeout_);
}

// For three pages the frames are 00 02, then 00 00, 00 01 and 00 02, then the checksum 01. With
// pages at 0 the count would wrap to FF FF, hence the minimum of one.
Result<> An3155Session::extended_erase(std::uint16_t pages) {
  if (auto acked = command(extended_erase_command); !acked) return acked;
  const auto count = big_endian(static_cast<std::uint16_t>(pages - 1));
  if (auto sent = write(count); !sent) return sent;
  std::uint8_t checksum = xor_of(count);
  for (std::uint16_t page = 0; page < pages; ++page) {
    const auto number = big_endian(page);
    if (auto sent = write(number); !sent) return sent;
    // Folding in each number as it is sent means the page list is never held in memory.
    checksum ^= xor_of(number);
  }
  const auto log = firmware_update_log();
  VLOG_DEBUG(log, "Sending checksum");
  if (auto sent = write(std::array{checksum}); !sent) return sent;
  VLOG_DEBUG(log, "Waiting for voice");
  return wait_for_ack(serial_, erase_timeout);
}

}  // namespace pemrin_core
