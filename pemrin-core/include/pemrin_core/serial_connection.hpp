// The synth's USB serial port (USB 2E8A:1088), opened with fixed settings and emptied, with
// the timed reads and writes the board procedures use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

inline constexpr std::uint16_t synth_usb_vendor_id = 0x2E8A;
inline constexpr std::uint16_t synth_usb_product_id = 0x1088;

class SerialConnection {
 public:
  // Finds, opens and empties the synth's port; ConnectionError otherwise (the log says why).
  static Result<SerialConnection> connect(SerialPortLibrary& library, Clock& clock);

  SerialConnection(SerialConnection&&) noexcept = default;
  SerialConnection& operator=(SerialConnection&&) noexcept = default;
  ~SerialConnection() = default;

  // Fills the whole buffer, or Timeout / IoError with what came so far at its front.
  Result<> read_exact_timeout(std::span<std::uint8_t> buffer, Duration timeout);
  // Writes every byte, or Timeout / IoError.
  Result<> write_all_timeout(std::span<const std::uint8_t> bytes, Duration timeout);
  // Discards everything the synth has sent so far: clears the buffers, then reads until the
  // line has been silent for a whole port time-out.
  void clear();

  [[nodiscard]] Clock& clock() const noexcept { return *clock_; }

 private:
  SerialConnection(std::unique_ptr<SerialPort> port, Clock& clock) : port_(std::move(port)), clock_(&clock) {}

  std::unique_ptr<SerialPort> port_;
  Clock* clock_;
};

}  // namespace pemrin_core
