// The serial port library seam: list ports with their type and USB ids, open one with fixed
// settings, clear its buffers, read and write with the port time-out. The real adapter wraps
// Qt Serial Port; the simulated synth implements the same interface in-process. No method
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pemrin_core/duration.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

enum class SerialPortType : std::uint8_t { Usb, Pci, Bluetooth, Unknown };

struct SerialPortInfo {
  std::string name;  // what open() takes: "COM3" on Windows, "/dev/ttyACM0" on Linux
  SerialPortType type = SerialPortType::Unknown;
  std::uint16_t vendor_id = 0;   // meaningful for USB ports
  std::uint16_t product_id = 0;  // meaningful for USB ports
};

enum class SerialParity : std::uint8_t { None, Odd, Even };
enum class SerialFlowControl : std::uint8_t { None, Software, Hardware };

struct SerialSettings {
  std::uint32_t baud_rate = 0;
  std::uint8_t data_bits = 8;
  SerialParity parity = SerialParity::None;
  std::uint8_t stop_bits = 1;
  SerialFlowControl flow_control = SerialFlowControl::None;
  Duration timeout = Duration::from_secs(1);  // the longest one read or write waits
  bool dtr = true;                            // asserted when the port is opened
};

struct SerialOpenError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string description;
  // "PermissionDenied: Permission denied": the kind and the description.
  [[nodiscard]] std::string debug() const;
};

// An open port. Destroying it closes the port.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Discards everything buffered in both directions.
  virtual std::expected<void, IoErrorInfo> clear() = 0;
  // Returns as soon as at least one byte is there, with at most buffer.size() bytes; fails
  // with kind TimedOut when nothing came within the port time-out.
  virtual std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) = 0;
  // Returns how many bytes the port accepted, possibly fewer than offered.
  virtual std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) = 0;
};

class SerialPortLibrary {
 public:
  virtual ~SerialPortLibrary() = default;
  // The system's serial ports in a stable order, or why the list could not be made.
  virtual std::expected<std::vector<SerialPortInfo>, std::string> list_ports() = 0;
  virtual std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(const std::string& name,
                                                                          const SerialSettings& settings) = 0;
};

}  // namespace pemrin_core
