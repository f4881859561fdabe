// SerialConnection's algorithms on a scripted line in virtual time: choosing the synth's
// port, the open and clear failures of connect, the deadlines of the timed read and write,
// and clear's wait for a silent line.
#include "pemrin_core/serial_connection.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fake_serial_line.hpp"
#include "util/log_capture.hpp"

namespace pemrin_core {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSerialLibrary;
using fakes::FakeSerialLine;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

SerialPortInfo usb(std::string name, std::uint16_t vendor, std::uint16_t product) {
  return {std::move(name), SerialPortType::Usb, vendor, product};
}
// The fixture lists this one port by default, so connect succeeds unless a test replaces the list
// or makes the line fail.
const SerialPortInfo synth_port = usb("/dev/ttyACM0", 0x2E8A, 0x1088);

// One virtual clock drives both the scripted line and the connection under test, so a wait costs
// no real time and its length can be compared exactly.
class SerialConnectionTest : public ::testing::Test {
 protected:
  // The order of the members matters: the line is built on the clock and the library on the line,
  // so each must be declared after what it uses.
  VirtualClock clock;
  std::shared_ptr<FakeSerialLine> line = std::make_shared<FakeSerialLine>(clock);
  FakeSerialLibrary library{line};
  util::log::ScopedCapture capture;

  SerialConnectionTest() { library.ports = std::vector{synth_port}; }

  // An open connection, with the log and the line's records of connecting wiped.
  SerialConnection connected() {
    // Connecting ends with a clear, which waits out one silent port time-out. The clock therefore
    // no longer stands at zero afterwards, and tests that measure time take their own start.
    auto connection = SerialConnection::connect(library, clock);
    EXPECT_TRUE(connection.has_value());
    capture.reset();
    // The clear inside connect reads from the line too; its requests would otherwise stand in
    // front of those a test expects.
    line->read_requests.clear();
    return std::move(*connection);
  }
};

TEST_F(SerialConnectionTest, ConnectOpensTheFirstSynthPortWithTheFixedSettings) {
  library.ports = std::vector{
      SerialPortInfo{"/dev/ttyS0", SerialPortType::Unknown, 0, 0},
      SerialPortInfo{"/dev/ttyS1", SerialPortType::Pci, 0x2E8A, 0x1088},  // right ids, not USB
      usb("/dev/ttyACM3", 0x2E8A, 0x1088),
      usb("/dev/ttyACM4", 0x2E8A, 0x1088),  // a second synth is never looked at
  };
  const auto connection = SerialConnection::connect(library, clock);
  ASSERT_TRUE(connection.has_value());
  // The one entry shows two things: the unsuitable ports listed earlier were not tried, and the
  // search ended at the first match.
  EXPECT_EQ(library.opened, std::vector<std::string>{"/dev/ttyACM3"});
  EXPECT_EQ(capture.lines(), (Lines{"INFO [pemrin_core::serial_connection] Found Vantrel at port /dev/ttyACM3",
                                    "DEBUG [pemrin_core::serial_connection] Clearing serial port"}));
  const SerialSettings& s = *library.settings;
  EXPECT_EQ(s.baud_rate, 0u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, SerialParity::None);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.flow_control, SerialFlowControl::None);
  // This is the port time-out, the longest a single read waits on a silent line. The times
  // expected in the tests below are built on this one second.
  EXPECT_EQ(s.timeout, Duration::from_secs(1));
  EXPECT_TRUE(s.dtr);
}

TEST_F(SerialConnectionTest, ConnectWithoutASynthPortOpensNothing) {
  // Each list misses the synth by one property. The third holds a port with vendor and product
  // swapped, so a comparison that mixed up the two ids would be caught.
  const std::vector<std::vector<SerialPortInfo>> cases = {
      {},
      {usb("/dev/ttyUSB0", 0x0403, 0x1088)},                                    // another vendor
      {usb("/dev/ttyACM0", 0x2E8A, 0x000A), usb("/dev/ttyACM1", 0x1088, 0x2E8A)},  // other products
      {SerialPortInfo{"/dev/ttyS0", SerialPortType::Bluetooth, 0x2E8A, 0x1088}},
  };
  for (const auto& ports : cases) {
    SCOPED_TRACE(ports.size());
    capture.reset();
    library.ports = ports;
    const auto connection = SerialConnection::connect(library, clock);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), UpdateError::connection_error());
    EXPECT_EQ(capture.lines(), Lines{"ERROR [pemrin_core::serial_connection] Vantrel not found!"});
  }
  // The library and the clock are shared by the four cases and not reset between them, so one
  // check after the loop covers them all.
  EXPECT_TRUE(library.opened.empty());
  EXPECT_EQ(clock.now(), Clock::time_point{});  // at once
}

TEST_F(SerialConnectionTest, APortListThatCannotBeMadeIsAConnectionErrorThatSaysWhy) {
  library.ports = std::unexpected(std::string("no device list"));
  const auto connection = SerialConnection::connect(library, clock);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::connection_error());
  EXPECT_EQ(capture.lines(), Lines{"ERROR [pemrin_core::serial_connection] Couldn't list serial ports: no device list"});
}

TEST_F(SerialConnectionTest, APortThatCannotBeOpenedLogsTheLibrarysError) {
  library.open_error = SerialOpenError{IoErrorKind::PermissionDenied, "Permission denied"};
  const auto connection = SerialConnection::connect(library, clock);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::connection_error());
  EXPECT_EQ(capture.lines(),
            (Lines{"INFO [pemrin_core::serial_connection] Found Vantrel at port /dev/ttyACM0",
                   "ERROR [pemrin_core::serial_connection] Couldn't connect to serial port: PermissionDenied: "
                   "Permission denied"}));
}

TEST_F(SerialConnectionTest, AFailedBufferClearDuringConnectClosesThePortWithoutAFurtherLine) {
  // A failed buffer clear is fatal only here, in connect; clear itself carries on after one, as a
  // later test shows.
  line->clear_fails = true;
  const auto connection = SerialConnection::connect(library, clock);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), UpdateError::connection_error());
  // No connection is handed out to close the port later, so connect has to do it before it returns
  // the error.
  EXPECT_FALSE(line->open);
  EXPECT_EQ(library.opened.size(), 1u);
  EXPECT_EQ(capture.lines(), (Lines{"INFO [pemrin_core::serial_connection] Found Vantrel at port /dev/ttyACM0",
                                    "DEBUG [pemrin_core::serial_connection] Clearing serial port"}));
}

TEST_F(SerialConnectionTest, ConnectEmptiesTheLineAndWaitsForAWholeSilentPortTimeout) {
  line->send(0ms, {1, 2, 3});      // waiting before connect: cleared from the buffers
  line->send(400ms, {4});          // still coming in: read away
  line->send(1300ms, {5, 6});      // the line's silence is broken once more
  const auto connection = SerialConnection::connect(library, clock);
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(line->open);
  EXPECT_TRUE(line->incoming.empty());
  EXPECT_EQ(line->clears, 2);  // connect's own, then clear's
  // The byte at 400 ms restarts the wait, which would then end at 1400 ms. The bytes at 1300 ms
  // arrive before that and restart it again, so it ends at 1300 + 1000 = 2300 ms.
  EXPECT_EQ(clock.now(), Clock::time_point{2300ms});
}

TEST_F(SerialConnectionTest, DroppingTheConnectionClosesThePort) {
  { auto connection = connected(); }
  // The connection's destructor ran at the end of the inner block. The fixture holds the line by a
  // shared pointer of its own, so its state can still be looked at.
  EXPECT_FALSE(line->open);
}

struct ReadCase {
  std::string name;
  std::size_t size;
  Duration timeout;
  std::vector<std::pair<std::chrono::milliseconds, Bytes>> arrivals;
  // One step for each read, in order: an error makes that read fail, an empty optional lets it run
  // as the arrivals decide. Reads beyond the end of the script run normally.
  std::deque<std::optional<IoErrorInfo>> script;
  Result<> result;
  Bytes front;                             // what the buffer holds at its front afterwards
  std::chrono::milliseconds took;          // virtual time the call took
  std::vector<std::size_t> read_requests;  // each read asks for all that is still missing
};

TEST_F(SerialConnectionTest, ReadExactTimeout) {
  // The deadline is compared only between reads, and a read blocks for up to the port's 1000 ms.
  // With T = 500 ms on a silent line, the read starts at 0 and returns at 1000, and only then is
  // the Timeout seen. With T = 1500 ms, the second read starts at 1000, still in time, and its
  // data at 1800 ms counts as success although the deadline has passed.
  const std::vector<ReadCase> cases = {
      {"two bytes now, two 300 ms later", 4, Duration::from_secs(1), {{0ms, {1, 2}}, {300ms, {3, 4}}}, {},
       {}, {1, 2, 3, 4}, 300ms, {4, 2}},
      {"a silent line: Timeout after one port time-out, not after T", 4, Duration::from_millis(500), {}, {},
       fail(UpdateError::timeout()), {}, 1000ms, {4}},
      {"T of zero reads nothing", 4, Duration{}, {{0ms, {1, 2, 3, 4}}}, {}, fail(UpdateError::timeout()), {},
       0ms, {}},
      {"port time-outs are dropped until data comes", 2, Duration::from_secs(5), {{2500ms, {7, 8}}}, {}, {},
       {7, 8}, 2500ms, {2, 2, 2}},
      {"the deadline is tested only before each read", 2, Duration::from_millis(1500), {{1800ms, {7, 8}}}, {}, {},
       {7, 8}, 1800ms, {2, 2}},
      {"an interrupted read is an IoError", 4, Duration::from_secs(1), {{0ms, {1, 2, 3, 4}}},
       {fakes::interrupted()}, fail(UpdateError::io_error(fakes::interrupted())), {}, 0ms, {4}},
      {"a failing line keeps what came before", 4, Duration::from_secs(5), {{0ms, {1, 2}}},
       {std::nullopt, fakes::broken_pipe()}, fail(UpdateError::io_error(fakes::broken_pipe())), {1, 2}, 0ms, {4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connected();
    for (const auto& [after, bytes] : c.arrivals) line->send(after, bytes);
    // Set only after connecting, because the clear inside connect reads from the same line and
    // would use up the steps.
    line->read_script = c.script;
    const auto start = clock.now();
    Bytes buffer(c.size, 0);
    EXPECT_EQ(connection.read_exact_timeout(buffer, c.timeout), c.result);
    // Only the bytes that arrived are compared; what the rest of the buffer holds after a failure
    // is left open.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.front.size())), c.front);
    EXPECT_EQ(clock.now() - start, c.took);
    EXPECT_EQ(line->read_requests, c.read_requests);
    // Cases that end without reading, such as a T of zero, leave their bytes on the line that the
    // next case shares.
    line->incoming.clear();
  }
}

struct WriteCase {
  std::string name;
  Duration timeout;
  // A number is how many bytes that write takes, an error makes it fail. Once the script is used
  // up, a write takes everything it is offered.
  std::deque<fakes::WriteStep> script;
  Result<> result;
  std::size_t written;                      // bytes the port took, in order
  std::vector<std::size_t> write_requests;  // each write offers all that is still unsent
};

TEST_F(SerialConnectionTest, WriteAllTimeout) {
  // In the partial case 10 bytes are offered and 3 taken, 7 offered and none taken, 7 offered and
  // 4 taken, 3 offered and none taken, and the last write, past the script, takes the 3. In the
  // deadline case the writes start at 0, 1000 and 2000 ms, and after the third the 2500 ms are
  // over, so the step that would take all 10 is never reached.
  const std::vector<WriteCase> cases = {
      {"all at once", Duration::from_secs(1), {}, {}, 10, {10}},
      {"partial and zero-byte writes move on", Duration::from_secs(1), {3, 0, 4, 0}, {}, 10, {10, 7, 7, 3, 3}},
      {"port time-outs are dropped", Duration::from_secs(5), {fakes::write_fails(fakes::timed_out()), 6}, {}, 10, {10, 10, 4}},
      {"a line that takes nothing runs into the deadline", Duration::from_millis(2500),
       {fakes::write_fails(fakes::timed_out()), fakes::write_fails(fakes::timed_out()),
        fakes::write_fails(fakes::timed_out()), 10}, fail(UpdateError::timeout()), 0,
       {10, 10, 10}},
      {"T of zero writes nothing", Duration{}, {}, fail(UpdateError::timeout()), 0, {}},
      {"an interrupted write is an IoError", Duration::from_secs(1), {2, fakes::write_fails(fakes::interrupted())},
       fail(UpdateError::io_error(fakes::interrupted())), 2, {10, 8}},
      {"a failing line", Duration::from_secs(1), {fakes::write_fails(fakes::broken_pipe())},
       fail(UpdateError::io_error(fakes::broken_pipe())), 0, {10}},
  };
  Bytes bytes(10);
  // The values 1 to 10 all differ, so a part sent twice or skipped after a partial write shows in
  // the comparison.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connected();
    line->written.clear();
    line->write_requests.clear();
    // The assignment also drops steps that an earlier case left unused, as the deadline case does.
    line->write_script = c.script;
    EXPECT_EQ(connection.write_all_timeout(bytes, c.timeout), c.result);
    EXPECT_EQ(line->written, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.written)));
    EXPECT_EQ(line->write_requests, c.write_requests);
  }
}

TEST_F(SerialConnectionTest, ClearOnAChattyLineReturnsOnlyOneSilentPortTimeoutAfterItStops) {
  auto connection = connected();
  const auto start = clock.now();
  // Bytes arrive every 500 ms, less than the port time-out, so no read in between sees a full
  // second of silence and clear keeps reading.
  for (int i = 1; i <= 10; ++i) line->send(i * 500ms, {static_cast<std::uint8_t>(i)});
  connection.clear();
  EXPECT_TRUE(line->incoming.empty());
  EXPECT_EQ(clock.now() - start, 6s);  // the last byte at 5 s, then a whole silent second
}

TEST_F(SerialConnectionTest, ClearRetriesInterruptedReadsAndIgnoresAFailedBufferClear) {
  auto connection = connected();
  const auto start = clock.now();
  // Set after connecting, since the same failure would make connect itself fail.
  line->clear_fails = true;
  line->send(0ms, {9});  // left behind by the failed buffer clear
  line->read_script = {fakes::interrupted(), std::nullopt, fakes::interrupted()};
  connection.clear();
  EXPECT_TRUE(line->incoming.empty());
  // Four reads of one byte each: interrupted, the 9, interrupted again, and a last one that times
  // out. Only the last takes time, hence the one second below.
  EXPECT_EQ(line->read_requests, (std::vector<std::size_t>{1, 1, 1, 1}));
  EXPECT_EQ(clock.now() - start, 1s);
}

TEST_F(SerialConnectionTest, ClearStopsAtAFailingLine) {
  auto connection = connected();
  const auto start = clock.now();
  line->send(100ms, {1});
  line->read_script = {std::nullopt, fakes::broken_pipe()};
  connection.clear();
  // The first read gets the byte at 100 ms and the second fails. Unlike an interruption, this
  // error ends clear at once instead of being retried.
  EXPECT_EQ(line->read_requests.size(), 2u);
  EXPECT_EQ(clock.now() - start, 100ms);  // no port time-out waited for
}

TEST_F(SerialConnectionTest, TheConnectionStaysUsableAfterTimeoutAndIoError) {
  auto connection = connected();
  Bytes buffer(2);
  EXPECT_EQ(connection.read_exact_timeout(buffer, Duration::from_millis(10)), fail(UpdateError::timeout()));
  // The script fails a single read. The next one runs normally, which lets the test show that
  // neither error has closed the port or spoiled the connection.
  line->read_script = {fakes::broken_pipe()};
  EXPECT_FALSE(connection.read_exact_timeout(buffer, Duration::from_secs(1)).has_value());
  line->send(0ms, {5, 6});
  EXPECT_TRUE(connection.read_exact_timeout(buffer, Duration::from_secs(1)).has_value());
  EXPECT_EQ(buffer, (Bytes{5, 6}));
  EXPECT_TRUE(line->open);
}

}  // namespace
}  // namespace pemrin_core
