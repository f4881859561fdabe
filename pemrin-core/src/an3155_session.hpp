// One conversation with the voice processor's STM32 system bootloader over the serial link,
// in the frames of ST's application note AN3155: a command byte with its complement, a
// four-byte address with its checksum, a count with its data and checksum, each answered by
// ACK or NACK. Every frame is built in a small fixed buffer, and data bytes are written
// straight from the caller's span; each step returns the error that ended it.
#pragma once

#include <cstdint>
#include <span>

#include "pemrin_core/duration.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

class An3155Session {
 public:
  // Every write and every wait for an acknowledgement is bounded by `timeout`, except the wait
  // for the end of an erase.
  An3155Session(SerialConnection& serial, Duration timeout) : serial_(serial), timeout_(timeout) {}

  // The synchronisation byte 0x7F, alone, then ACK: the bootloader has measured the baud rate.
  Result<> sync();
  // The command byte and its complement, then ACK.
  Result<> command(std::uint8_t command);
  // The address, big-endian, then the XOR of its four bytes (two writes), then ACK.
  Result<> write_address(std::uint32_t address);
  // The byte count less one, the 1 to 256 data bytes, then the XOR of the count and the data
  // (three writes), then ACK.
  Result<> write_block(std::span<const std::uint8_t> data);
  // Extended Erase of the first `pages` pages (at least one) from the flash base: the command,
  // the page count less one, each page number in a write of its own, the XOR of all those
  // bytes, then the ACK that comes once the pages are erased.
  Result<> extended_erase(std::uint16_t pages);

 private:
  Result<> write(std::span<const std::uint8_t> bytes);

  SerialConnection& serial_;
  Duration timeout_;
};

}  // namespace pemrin_core
