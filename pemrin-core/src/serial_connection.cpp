// The synth's USB serial port: found by its USB ids, opened with fixed settings, emptied, and
// read and written with deadlines. Deadlines are tested only before each single read or
// write of the port, and one of those may wait a whole port time-out (1 s), so a timed call
// can return up to about a second after its deadline.
#include "pemrin_core/serial_connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/log.hpp"

namespace pemrin_core {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("pemrin_core::serial_connection");
  return log;
}

// Rate 0: the USB board ignores the line coding, so no customary rate is asked for.
constexpr SerialSettings synth_serial_settings{
    .baud_rate = 0,
    .data_bits = 8,
    .parity = SerialParity::None,
    .stop_bits = 1,
    .flow_control = SerialFlowControl::None,
    .timeout = Duration::from_secs(1),
    .dtr = true,
};

bool is_synth_port(const SerialPortInfo& port) {
  return port.type == SerialPortType::Usb && port.vendor_id == synth_usb_vendor_id &&
         port.product_id == synth_usb_product_id;
}

// One library read or write into the part of the buffer still to do, repeated until it is
// all done, the deadline has passed (tested before each attempt), or the port fails with
// anything but its own time-out.
template <typename Span, typename Transfer>
Result<> transfer_all(Clock& clock, Span rest, Duration timeout, Transfer transfer) {
  const auto start = clock.now();
  for (;;) {
    if (clock.elapsed_since(start) >= timeout) return fail(UpdateError::timeout());
    const std::expected<std::size_t, IoErrorInfo> done = transfer(rest);
    if (done) {
      if (*done >= rest.size()) return {};
      rest = rest.subspan(*done);
    } else if (done.error().kind != IoErrorKind::TimedOut) {
      // Interrupted included: here it ends the call like any other OS error.
      return fail(UpdateError::io_error(done.error()));
    }
  }
}

}  // namespace

Result<SerialConnection> SerialConnection::connect(SerialPortLibrary& library, Clock& clock) {
  const auto ports = library.list_ports();
  if (!ports) {
    VLOG_ERROR(logger(), "Couldn't list serial ports: {}", ports.error());
    return fail(UpdateError::connection_error());
  }
  // The first match in the system's order; a second synth is never looked at.
  const auto found = std::ranges::find_if(*ports, is_synth_port);
  if (found == ports->end()) {
    VLOG_ERROR(logger(), "Vantrel not found!");
    return fail(UpdateError::connection_error());
  }
  VLOG_INFO(logger(), "Found Vantrel at port {}", found->name);

  auto port = library.open(found->name, synth_serial_settings);
  if (!port) {
    VLOG_ERROR(logger(), "Couldn't connect to serial port: {}", port.error().debug());
    return fail(UpdateError::connection_error());
  }
  VLOG_DEBUG(logger(), "Clearing serial port");
  // Returning releases the port, which closes it.
  if (!(*port)->clear()) return fail(UpdateError::connection_error());

  SerialConnection connection(std::move(*port), clock);
  connection.clear();
  return connection;
}

Result<> SerialConnection::read_exact_timeout(std::span<std::uint8_t> buffer, Duration timeout) {
  return transfer_all(*clock_, buffer, timeout, [this](std::span<std::uint8_t> rest) { return port_->read(rest); });
}

Result<> SerialConnection::write_all_timeout(std::span<const std::uint8_t> bytes, Duration timeout) {
  return transfer_all(*clock_, bytes, timeout,
                      [this](std::span<const std::uint8_t> rest) { return port_->write(rest); });
}

void SerialConnection::clear() {
  // A failed buffer clear is ignored: the reads below drain whatever it left behind.
  (void)port_->clear();
  // Read single bytes until one read fails with anything but an interruption; normally that
  // is the port time-out, a whole second after the synth stopped sending.
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    const auto got = port_->read(byte);
    if (!got && got.error().kind != IoErrorKind::Interrupted) return;
  }
}

}  // namespace pemrin_core
