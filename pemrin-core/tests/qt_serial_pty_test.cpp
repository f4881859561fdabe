// The Qt Serial Port adapter and SerialConnection on a real pseudo-terminal. The port list
// reports the pty's slave as the synth's USB port; the test plays the synth on the master.
// Everything that touches the port runs on a QThread, as the update worker does.
#include "pemrin_core/platform/qt_serial_library.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSerialPort>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/serial_connection.hpp"
#include "util/log_capture.hpp"

namespace pemrin_core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::atomic<int> qt_warnings{0};

void count_qt_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg) {
    ++qt_warnings;
    std::fprintf(stderr, "Qt: %s\n", message.toLocal8Bit().constData());
  }
}

// Runs the body on a QThread of its own and waits for it.
void on_qthread(std::function<void()> body) {
  const std::unique_ptr<QThread> thread(QThread::create(std::move(body)));
  thread->start();
  thread->wait();
}

// A pseudo-terminal. The test keeps one descriptor of the slave open in raw mode all along,
// so the synth's bytes are neither echoed nor held for a line end before the port opens.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    slave_name_ = ::ptsname(master_);
    slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  ~Pty() {
    close_master();
    ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave_name() const { return slave_name_; }
  termios settings() const {
    termios tio{};
    ::tcgetattr(slave_, &tio);
    return tio;
  }

  void write(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Up to `count` bytes, waiting at most five seconds for each.
  Bytes read(std::size_t count) const {
    Bytes got(count);
    std::size_t done = 0;
    while (done < count) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const auto n = ::read(master_, got.data() + done, count - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    got.resize(done);
    return got;
  }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

// The adapter's ports, telling the test what they have done: a buffer clear, and how many
// bytes reads have handed over. A test waits for these (bounded) instead of sleeping for them.
class WatchedPorts final : public SerialPortLibrary {
 public:
  explicit WatchedPorts(SerialPortLibrary& inner) : inner_(inner) {}
  std::expected<std::vector<SerialPortInfo>, std::string> list_ports() override { return inner_.list_ports(); }
  std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(const std::string& name,
                                                                  const SerialSettings& settings) override {
    auto port = inner_.open(name, settings);
    if (!port) return std::unexpected(port.error());
    return std::make_unique<Port>(std::move(*port), *this);
  }
  // Whether `done` came true within five seconds.
  bool wait_for(const std::function<bool(int clears, std::size_t bytes_read)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return done(clears_, bytes_read_); });
  }

 private:
  struct Port final : SerialPort {
    Port(std::unique_ptr<SerialPort> p, WatchedPorts& o) : inner(std::move(p)), owner(o) {}
    std::expected<void, IoErrorInfo> clear() override {
      auto result = inner->clear();
      owner.note(1, 0);
      return result;
    }
    std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
      auto result = inner->read(buffer);
      owner.note(0, result.value_or(0));
      return result;
    }
    std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
      return inner->write(bytes);
    }
    std::unique_ptr<SerialPort> inner;
    WatchedPorts& owner;
  };
  void note(int clears, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    clears_ += clears;
    bytes_read_ += bytes;
    changed_.notify_all();
  }

  SerialPortLibrary& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int clears_ = 0;
  std::size_t bytes_read_ = 0;
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

class QtSerialPtyTest : public ::testing::Test {
 protected:
  Pty pty;
  QtSerialLibrary library{[this]() -> std::expected<std::vector<SerialPortInfo>, std::string> {
    return std::vector<SerialPortInfo>{{"/dev/ttyS0", SerialPortType::Unknown, 0, 0},
                                       {pty.slave_name(), SerialPortType::Usb, 0x2E8A, 0x1088}};
  }};
  util::log::ScopedCapture capture;
  int warnings_before = qt_warnings.load();

  void TearDown() override { EXPECT_EQ(qt_warnings.load(), warnings_before) << "Qt warned"; }
};

TEST_F(QtSerialPtyTest, ConnectTakesASecondAndEmptiesWhatWasWaiting) {
  pty.write({0xAA, 0xBB, 0xCC});  // waiting before the port opens
  WatchedPorts watched(library);
  bool late_in_drain = false;
  std::jthread late([&] {
    // After the buffer clear: it arrives while connect drains the line and waits for silence.
    late_in_drain = watched.wait_for([](int clears, std::size_t) { return clears >= 1; });
    pty.write({0xDD});
  });
  on_qthread([&] {
    const auto start = std::chrono::steady_clock::now();
    auto connection = SerialConnection::connect(watched, system_clock());
    ASSERT_TRUE(connection.has_value());
    // clear waits a whole silent port time-out; a lower bound, not a speed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    pty.write({1, 2, 3, 4});
    Bytes buffer(4);
    ASSERT_TRUE(connection->read_exact_timeout(buffer, Duration::from_secs(2)).has_value());
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
  });
  late.join();
  EXPECT_TRUE(late_in_drain);
  EXPECT_EQ(capture.lines().front(), "INFO [pemrin_core::serial_connection] Found Vantrel at port " + pty.slave_name());
}

TEST_F(QtSerialPtyTest, BytesGoBothWaysExactly) {
  const Bytes to_host = pattern(3000);
  const Bytes to_synth = pattern(64 * 1024);  // more than the pty holds: the writes must wait
  Bytes at_synth;
  on_qthread([&] {
    auto connection = SerialConnection::connect(library, system_clock());
    ASSERT_TRUE(connection.has_value());
    pty.write(to_host);
    Bytes buffer(to_host.size());
    ASSERT_TRUE(connection->read_exact_timeout(buffer, Duration::from_secs(5)).has_value());
    EXPECT_EQ(buffer, to_host);

    std::jthread synth([&] { at_synth = pty.read(to_synth.size()); });
    EXPECT_TRUE(connection->write_all_timeout(to_synth, Duration::from_secs(10)).has_value());
  });
  EXPECT_EQ(at_synth, to_synth);
}

TEST_F(QtSerialPtyTest, TheSettingsKeepTheDriversRateAndNeverHangTheLineUp) {
  const termios before = pty.settings();
  const speed_t rate_before = ::cfgetospeed(&before);
  on_qthread([&] {
    auto connection = SerialConnection::connect(library, system_clock());
    ASSERT_TRUE(connection.has_value());
    const termios tio = pty.settings();
    EXPECT_NE(::cfgetospeed(&tio), speed_t{B0});
    EXPECT_EQ(::cfgetospeed(&tio), rate_before);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t{0});
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), tcflag_t{0});
    // The line still carries bytes both ways after the settings.
    pty.write({7});
    Bytes one(1);
    EXPECT_TRUE(connection->read_exact_timeout(one, Duration::from_secs(2)).has_value());
    EXPECT_TRUE(connection->write_all_timeout(one, Duration::from_secs(2)).has_value());
  });
  EXPECT_EQ(pty.read(1), Bytes{7});
}

TEST_F(QtSerialPtyTest, ASilentLineTimesOut) {
  on_qthread([&] {
    Bytes buffer(4);
    {
      // One read of the port: the time-out error, which the timed read drops.
      auto port = library.open(pty.slave_name(), SerialSettings{});
      ASSERT_TRUE(port.has_value());
      const auto read = (*port)->read(buffer);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, IoErrorKind::TimedOut);
    }
    auto connection = SerialConnection::connect(library, system_clock());
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->read_exact_timeout(buffer, Duration::from_millis(500)), fail(UpdateError::timeout()));
  });
}

TEST_F(QtSerialPtyTest, AMasterThatClosesMidReadIsAnIoErrorNotAHang) {
  WatchedPorts watched(library);
  bool closed_mid_read = false;
  on_qthread([&] {
    auto connection = SerialConnection::connect(watched, system_clock());
    ASSERT_TRUE(connection.has_value());
    pty.write({1, 2});
    // Once the read has taken the two bytes, and waits for the other two.
    std::jthread gone([&] {
      closed_mid_read = watched.wait_for([](int, std::size_t bytes_read) { return bytes_read >= 2; });
      pty.close_master();
    });
    Bytes buffer(4);
    const auto read = connection->read_exact_timeout(buffer, Duration::from_secs(30));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), UpdateError::Kind::IoError);
    EXPECT_NE(read.error().io().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2), (Bytes{1, 2}));

    const auto write = connection->write_all_timeout(buffer, Duration::from_secs(30));
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind(), UpdateError::Kind::IoError);
  });
  EXPECT_TRUE(closed_mid_read);
}

TEST_F(QtSerialPtyTest, APortHeldByAnotherProgramIsAConnectionError) {
  on_qthread([&] {
    QSerialPort other(QString::fromStdString(pty.slave_name()));
    ASSERT_TRUE(other.open(QIODevice::ReadWrite));
    const auto connection = SerialConnection::connect(library, system_clock());
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), UpdateError::connection_error());
  });
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ERROR [pemrin_core::serial_connection] Couldn't connect to serial port: "
                                   "PermissionDenied: "))
      << lines[1];
}

}  // namespace
}  // namespace pemrin_core

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(pemrin_core::count_qt_warnings);
  const QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
