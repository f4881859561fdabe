// Qt Serial Port behind the serial port library seam. Qt opens the port, applies its settings,
// clears its buffers and closes it. On POSIX a read or write then goes straight to the port's
// descriptor: a read waits in the kernel for the first byte (one poll) and takes what is there
// with one read; a write is one write of the caller's bytes, waiting in poll only while the
// line takes nothing. Qt's own blocking calls cost several system calls and a copy through its
// buffer for each, which the voice update pays thousands of times. Elsewhere the port time-out
// maps to Qt's blocking calls: a read waits with waitForReadyRead for the first byte and then
// takes what is there; a write hands its bytes to Qt's buffer and waits with
// waitForBytesWritten until they have gone to the system. A silent line is the time-out; a
// vanished device (for a pseudo-terminal, its master closed) is another error, which returns
// at once.
#include "pemrin_core/platform/qt_serial_library.hpp"

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QString>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace pemrin_core {
namespace {

std::string to_std(const QString& text) { return text.toStdString(); }

IoErrorKind kind_of(QSerialPort::SerialPortError error) {
  switch (error) {
    case QSerialPort::TimeoutError: return IoErrorKind::TimedOut;
    case QSerialPort::DeviceNotFoundError: return IoErrorKind::NotFound;
    case QSerialPort::PermissionError: return IoErrorKind::PermissionDenied;
    case QSerialPort::ResourceError: return IoErrorKind::BrokenPipe;  // the device went away
    default: return IoErrorKind::Other;
  }
}

// Qt's error after a failed call; a blocking wait that gave up without naming an error
// counts as the port time-out.
IoErrorInfo last_error(const QSerialPort& port) {
  if (port.error() == QSerialPort::NoError) return {IoErrorKind::TimedOut, "Operation timed out"};
  return {kind_of(port.error()), to_std(port.errorString())};
}

#if defined(Q_OS_UNIX)
// The rate the driver has for the device now. On POSIX a rate of 0 would be B0, which hangs
// the line up (drops DTR), and Qt refuses 0 anyway; USB CDC ignores the rate, so the port
// keeps the one it has. The descriptor stays open until Qt has the port: closing the last
// descriptor of a tty would itself hang the line up.
class DriverRate {
 public:
  explicit DriverRate(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~DriverRate() {
    if (fd_ >= 0) ::close(fd_);
  }
  DriverRate(const DriverRate&) = delete;
  DriverRate& operator=(const DriverRate&) = delete;

  [[nodiscard]] std::optional<qint32> rate() const {
    termios tio{};
    if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0) return std::nullopt;
    switch (::cfgetospeed(&tio)) {
      case B1200: return 1200;
      case B2400: return 2400;
      case B4800: return 4800;
      case B9600: return 9600;
      case B19200: return 19200;
      case B38400: return 38400;
      case B57600: return 57600;
      case B115200: return 115200;
      default: return std::nullopt;  // B0 or a rate Qt has no name for: Qt's default
    }
  }

 private:
  int fd_;
};

// An errno of the descriptor as the seam's error. EIO is what a tty gives once its device has
// gone (a pseudo-terminal's master closed).
IoErrorInfo errno_error(int error) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (error) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    default: break;
  }
  return {kind, std::strerror(error)};
}

const IoErrorInfo timed_out{IoErrorKind::TimedOut, "Operation timed out"};

// Waits until the descriptor is ready for `events`, the deadline has come (false), or an
// error. A signal only restarts the wait with the time that is left.
std::expected<bool, IoErrorInfo> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
    if (n > 0) return true;  // ready, or hung up: the read or write that follows says which
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}
#endif

std::optional<QSerialPort::DataBits> data_bits(std::uint8_t bits) {
  switch (bits) {
    case 5: return QSerialPort::Data5;
    case 6: return QSerialPort::Data6;
    case 7: return QSerialPort::Data7;
    case 8: return QSerialPort::Data8;
    default: return std::nullopt;
  }
}

std::optional<QSerialPort::StopBits> stop_bits(std::uint8_t bits) {
  switch (bits) {
    case 1: return QSerialPort::OneStop;
    case 2: return QSerialPort::TwoStop;
    default: return std::nullopt;
  }
}

QSerialPort::Parity parity(SerialParity p) {
  switch (p) {
    case SerialParity::Odd: return QSerialPort::OddParity;
    case SerialParity::Even: return QSerialPort::EvenParity;
    case SerialParity::None: break;
  }
  return QSerialPort::NoParity;
}

QSerialPort::FlowControl flow_control(SerialFlowControl f) {
  switch (f) {
    case SerialFlowControl::Software: return QSerialPort::SoftwareControl;
    case SerialFlowControl::Hardware: return QSerialPort::HardwareControl;
    case SerialFlowControl::None: break;
  }
  return QSerialPort::NoFlowControl;
}

class QtSerialPort final : public SerialPort {
 public:
  QtSerialPort(const std::string& name, Duration timeout)
      : port_(QString::fromStdString(name)),
        timeout_(std::chrono::milliseconds(std::min<std::uint64_t>(timeout.as_millis(), INT_MAX))) {}

  // Whatever is still in Qt's buffer gets one port time-out to go out before the port closes.
  ~QtSerialPort() override {
    if (port_.isOpen()) {
      drain(std::chrono::steady_clock::now() + timeout_);
      port_.close();
    }
  }
  QtSerialPort(const QtSerialPort&) = delete;
  QtSerialPort& operator=(const QtSerialPort&) = delete;

  QSerialPort& qt() { return port_; }

  std::expected<void, IoErrorInfo> clear() override {
    port_.clearError();
    if (!port_.clear(QSerialPort::AllDirections)) return std::unexpected(last_error(port_));
    return {};
  }

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
#if defined(Q_OS_UNIX)
    // Bytes Qt has taken in already are older than the descriptor's. Nothing here fills Qt's
    // buffer, but an event loop on the port's thread would.
    if (port_.bytesAvailable() == 0) return read_descriptor(buffer);
#endif
    port_.clearError();
    if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(milliseconds(timeout_))) {
      return std::unexpected(last_error(port_));
    }
    const qint64 got = port_.read(reinterpret_cast<char*>(buffer.data()), static_cast<qint64>(buffer.size()));
    if (got < 0) return std::unexpected(last_error(port_));
    return static_cast<std::size_t>(got);
  }

#if defined(Q_OS_UNIX)
  // One write of the caller's bytes to the descriptor; the line's buffer takes what it can.
  // Qt's write buffer stays empty.
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    return write_descriptor(bytes, std::chrono::steady_clock::now() + timeout_);
  }
#else
  // Qt takes every byte into its own buffer. Bytes that an earlier call left there (the line
  // did not take them within its time-out) go first; until they have gone nothing new is
  // taken, so the caller offers the same bytes again and none goes out twice.
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    port_.clearError();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (auto earlier = drain(deadline); !earlier) return std::unexpected(earlier.error());
    if (port_.bytesToWrite() > 0) return std::unexpected(IoErrorInfo{IoErrorKind::TimedOut, "Operation timed out"});

    const qint64 taken = port_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    if (taken < 0) return std::unexpected(last_error(port_));
    // Taken means taken: what has not gone out by the deadline goes first next time.
    if (auto sent = drain(deadline); !sent) return std::unexpected(sent.error());
    return static_cast<std::size_t>(taken);
  }
#endif

 private:
#if defined(Q_OS_UNIX)
  // Waits in the kernel for the first byte, then takes what is there.
  std::expected<std::size_t, IoErrorInfo> read_descriptor(std::span<std::uint8_t> buffer) {
    const int fd = static_cast<int>(port_.handle());
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      const auto ready = wait_ready(fd, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(timed_out);
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return std::unexpected(errno_error(EIO));  // end of file: the device is gone
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_error(errno));
    }
  }

  // One write of all the bytes; while the line takes none, a wait until it takes some.
  std::expected<std::size_t, IoErrorInfo> write_descriptor(std::span<const std::uint8_t> bytes,
                                                           std::chrono::steady_clock::time_point deadline) {
    if (bytes.empty()) return 0;
    const int fd = static_cast<int>(port_.handle());
    for (;;) {
      const ssize_t taken = ::write(fd, bytes.data(), bytes.size());
      if (taken >= 0) return static_cast<std::size_t>(taken);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
      const auto ready = wait_ready(fd, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(timed_out);
    }
  }
#endif

  static int milliseconds(std::chrono::nanoseconds d) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }

  // Waits until Qt's buffer is empty or the deadline has come; an error other than the
  // time-out ends it.
  std::expected<void, IoErrorInfo> drain(std::chrono::steady_clock::time_point deadline) {
    while (port_.bytesToWrite() > 0) {
      const int left = milliseconds(deadline - std::chrono::steady_clock::now());
      if (left == 0) return {};
      if (!port_.waitForBytesWritten(left) && port_.error() != QSerialPort::TimeoutError &&
          port_.error() != QSerialPort::NoError) {
        return std::unexpected(last_error(port_));
      }
    }
    return {};
  }

  QSerialPort port_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

QtSerialLibrary::QtSerialLibrary(PortListSource source) : source_(std::move(source)) {}

std::vector<SerialPortInfo> QtSerialLibrary::system_ports() {
  std::vector<SerialPortInfo> ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    SerialPortInfo port;
#if defined(Q_OS_WIN)
    port.name = to_std(info.portName());  // "COM3"
#else
    port.name = to_std(info.systemLocation());  // "/dev/ttyACM0"
#endif
    if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
      port.type = SerialPortType::Usb;
      port.vendor_id = info.vendorIdentifier();
      port.product_id = info.productIdentifier();
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

std::expected<std::vector<SerialPortInfo>, std::string> QtSerialLibrary::list_ports() {
  if (source_) return source_();
  return system_ports();
}

std::expected<std::unique_ptr<SerialPort>, SerialOpenError> QtSerialLibrary::open(const std::string& name,
                                                                                const SerialSettings& settings) {
  const auto bits = data_bits(settings.data_bits);
  const auto stops = stop_bits(settings.stop_bits);
  if (!bits || !stops) return std::unexpected(SerialOpenError{IoErrorKind::Other, "Unsupported serial settings"});

  auto port = std::make_unique<QtSerialPort>(name, settings.timeout);
  QSerialPort& qt = port->qt();
  qt.setDataBits(*bits);
  qt.setParity(parity(settings.parity));
  qt.setStopBits(*stops);
  qt.setFlowControl(flow_control(settings.flow_control));

  if (settings.baud_rate != 0) {
    qt.setBaudRate(static_cast<qint32>(std::min<std::uint32_t>(settings.baud_rate, INT_MAX)));
  }
#if defined(Q_OS_UNIX)
  std::optional<DriverRate> driver;  // held until Qt has opened the port
  if (settings.baud_rate == 0) {
    driver.emplace(name);
    if (const auto rate = driver->rate()) qt.setBaudRate(*rate);
  }
#endif
  // Elsewhere a rate of 0 leaves Qt's default in place: Qt refuses 0 on every platform.

  if (!qt.open(QIODevice::ReadWrite)) {
    return std::unexpected(SerialOpenError{kind_of(qt.error()), to_std(qt.errorString())});
  }
  // A port without modem lines (a pseudo-terminal) refuses DTR; that is no failure.
  if (settings.dtr) (void)qt.setDataTerminalReady(true);
  qt.clearError();
  return port;
}

}  // namespace pemrin_core
