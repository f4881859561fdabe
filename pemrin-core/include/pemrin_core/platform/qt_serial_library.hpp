// The serial port library over Qt Serial Port. Its ports must be opened, used and released on
// one QThread (QThread::create is enough; no event loop is needed): Qt's socket notifiers
// refuse other threads. The header shows no Qt type, so callers need not build against Qt.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "pemrin_core/platform/serial_port_library.hpp"

namespace pemrin_core {

class QtSerialLibrary final : public SerialPortLibrary {
 public:
  // Where the list of ports comes from. A pseudo-terminal carries no USB ids, so a test can
  // report one as the synth's USB port.
  using PortListSource = std::function<std::expected<std::vector<SerialPortInfo>, std::string>()>;

  // Without a source: the system's ports as QSerialPortInfo finds them.
  explicit QtSerialLibrary(PortListSource source = {});

  std::expected<std::vector<SerialPortInfo>, std::string> list_ports() override;
  std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(const std::string& name,
                                                                  const SerialSettings& settings) override;

  // The system's ports in QSerialPortInfo's order. Ports with USB vendor and product ids are
  // USB ports; Qt gives no other port type.
  static std::vector<SerialPortInfo> system_ports();

 private:
  PortListSource source_;
};

}  // namespace pemrin_core
