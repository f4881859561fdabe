// The scripted synth of the fuzz targets: everything it answers is read from the input, in the
// order the host asks, so that each input is one reproducible conversation.
#include "scripted_device.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vantrel_fuzz {

using namespace std::chrono_literals;
using pemrin_core::IoErrorInfo;
using pemrin_core::IoErrorKind;

namespace {

// Plays a serial port and a MIDI output to the host code under test. Port and Output hold only a
// reference and forward each call to the ScriptedDevice, which must therefore outlive them. The
// constructor consumes the setup byte, and the target's take_byte calls must come before any port
// traffic, because reads and scripted writes advance the same input position. Time moves only when
// a port event advances the virtual clock; check_quiet measures it against last_sign_, and finish
// makes the last such check after the conversation.
constexpr auto port_timeout = 1s;
constexpr auto delay_step = 15ms;  // at most 63 steps: under one port time-out
constexpr std::uint16_t other_product_id = 0x1089;

// Callers handle 7 themselves before coming here, so the default stands for 6, which the time-out
// paths also pass.
IoErrorInfo error_of(unsigned k) {
  switch (k) {
    case 0: return {IoErrorKind::Interrupted, "Interrupted system call"};
    case 1: return {IoErrorKind::NotFound, "No such device"};
    case 2: return {IoErrorKind::PermissionDenied, "Permission denied"};
    case 3: return {IoErrorKind::BrokenPipe, "Broken pipe"};
    case 4: return {IoErrorKind::WriteZero, "Write zero"};
    case 5: return {IoErrorKind::Other, "Input/output error"};
    default: return {IoErrorKind::TimedOut, "Operation timed out"};
  }
}

}  // namespace

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

void trace_result(const pemrin_core::Result<>& result, const ScriptedDevice& device) {
  if (std::getenv("VANTREL_FUZZ_TRACE") == nullptr) return;
  std::fprintf(stderr, "result: %s, %zu bytes taken, %zu MIDI commands\n", result ? "success" : result.error().text().c_str(),
               device.taken().size(), device.commands().size());
}

// The size test must come first: this form of std::equal does not know where `whole` ends. An
// empty part is a prefix of anything.
bool is_prefix(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class ScriptedDevice::Port final : public pemrin_core::SerialPort {
 public:
  // The flag follows this object's lifetime, which is how a second open is noticed while the first
  // port is still held. A copy would clear it early on destruction, so copying is deleted.
  explicit Port(ScriptedDevice& device) : device_(device) { device_.port_open_ = true; }
  ~Port() override { device_.port_open_ = false; }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  std::expected<void, IoErrorInfo> clear() override { return device_.port_clear(); }
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    return device_.port_read(buffer);
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    return device_.port_write(bytes);
  }

 private:
  ScriptedDevice& device_;
};

class ScriptedDevice::Output final : public pemrin_core::MidiOutputConnection {
 public:
  explicit Output(ScriptedDevice& device) : device_(device) {}
  std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t> message) override {
    return device_.midi_send(message);
  }

 private:
  ScriptedDevice& device_;
};

namespace {
class SilentInput final : public pemrin_core::MidiInputConnection {};
}  // namespace

ScriptedDevice::ScriptedDevice(std::span<const std::uint8_t> input) : input_(input) {
  // Empty input leaves the flags at 0: no setup failure is switched on and writes are taken whole.
  if (!input_.empty()) flags_ = input_[at_++];
}

ScriptedDevice::~ScriptedDevice() = default;

std::uint8_t ScriptedDevice::take_byte() { return script_left() ? input_[at_++] : std::uint8_t{0}; }

void ScriptedDevice::check_quiet() {
  if (draining_) return;  // `clear` has no bound while the line keeps talking
  // Port calls run this before they move the clock, so it sees the time that passed up to the
  // call. Reads that deliver data do not renew last_sign_; writes and the end of a drain do.
  if (clock_.now() - last_sign_ > quiet_bound) fail("the host waited past its deadlines");
}

void ScriptedDevice::finish() { check_quiet(); }

std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> ScriptedDevice::list_ports() {
  if ((flags_ & setup::list_fails) != 0) return std::unexpected(std::string("no port list"));
  std::vector<pemrin_core::SerialPortInfo> ports{
      {"/dev/ttyS0", pemrin_core::SerialPortType::Unknown, 0, 0},
      {"/dev/ttyACM0", pemrin_core::SerialPortType::Usb, 0x2E8A, other_product_id},
  };
  // ttyACM0 above shares the vendor ID but not the product ID, so a host matching on vendor alone
  // would pick it and trip the name check in open.
  if ((flags_ & setup::port_missing) == 0) {
    ports.push_back({"/dev/ttyACM1", pemrin_core::SerialPortType::Usb, 0x2E8A, 0x1088});
    ports.push_back({"/dev/ttyACM2", pemrin_core::SerialPortType::Usb, 0x2E8A, 0x1088});  // a second synth
  }
  return ports;
}

std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> ScriptedDevice::open(
    const std::string& name, const pemrin_core::SerialSettings& settings) {
  check(name == "/dev/ttyACM1", "the host opened another port than the first synth's");
  check(settings.baud_rate == 0 && settings.data_bits == 8 && settings.stop_bits == 1 && settings.dtr &&
            settings.timeout == pemrin_core::Duration::from_secs(1),
        "the port was opened with other settings");
  check(!port_open_, "the port was opened twice");
  if ((flags_ & setup::open_fails) != 0) {
    return std::unexpected(pemrin_core::SerialOpenError{IoErrorKind::PermissionDenied, "Permission denied"});
  }
  return std::make_unique<Port>(*this);
}

std::expected<void, IoErrorInfo> ScriptedDevice::port_clear() {
  const bool first = !cleared_once_;
  cleared_once_ = true;
  // Set before the failure is decided, so the quiet check is suspended after a failed clear too,
  // until a read reports an error other than Interrupted.
  draining_ = true;
  line_.clear();
  line_at_ = 0;
  const std::uint8_t fails = first ? setup::clear_fails : setup::later_clears_fail;
  if ((flags_ & fails) != 0) return std::unexpected(error_of(5));
  return {};
}

std::expected<std::size_t, IoErrorInfo> ScriptedDevice::port_read(std::span<std::uint8_t> buffer) {
  check_quiet();
  check(!buffer.empty(), "a read of no bytes");
  // Hands over what fits and keeps the rest: with 5 bytes waiting and a buffer of 4, one read
  // gives 4 and the next gives 1. Emptying the line also resets line_at_, since the two must stay
  // in step for the unread test below.
  const auto deliver = [&]() -> std::expected<std::size_t, IoErrorInfo> {
    const std::size_t n = std::min(buffer.size(), line_.size() - line_at_);
    std::copy_n(line_.begin() + static_cast<std::ptrdiff_t>(line_at_), n, buffer.begin());
    line_at_ += n;
    if (line_at_ == line_.size()) {
      line_.clear();
      line_at_ = 0;
    }
    return n;
  };
  // An Interrupted read leaves a drain running. Any other error ends it and starts the quiet
  // measurement from the present time.
  const auto fails = [&](IoErrorInfo error) -> std::expected<std::size_t, IoErrorInfo> {
    if (draining_ && error.kind != IoErrorKind::Interrupted) {
      draining_ = false;
      last_sign_ = clock_.now();
    }
    return std::unexpected(std::move(error));
  };
  const auto silent = [&] {
    // The clock moves before fails runs, so a drain ended by silence does not count that last
    // second against the host.
    clock_.advance(port_timeout);
    return fails(error_of(6));
  };

  if (line_at_ < line_.size()) return deliver();
  if (!script_left()) return silent();
  const std::uint8_t op = input_[at_++];
  // The top two bits choose the event and the rest is its argument.
  switch (op >> 6) {
    case 0: {
      // Clipped to the input left: 0x05 asks for 6 bytes but yields 4 if only 4 remain, and none
      // at the very end, which the empty-line test after the switch turns into silence.
      const std::size_t n = std::min<std::size_t>((op & 0x3Fu) + 1u, input_.size() - at_);
      line_.insert(line_.end(), input_.begin() + static_cast<std::ptrdiff_t>(at_),
                   input_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
      at_ += n;
      break;
    }
    case 1:
      // 0x43 waits 3 steps, 45 ms. If no byte follows, the delay still counts and a full port
      // time-out is added to it.
      clock_.advance(delay_step * (op & 0x3F));
      if (script_left()) line_.push_back(input_[at_++]);
      break;
    case 2: return silent();
    default: {
      const unsigned k = op & 0x07u;
      // A count of 0 is a successful read, so it bypasses fails and leaves a running drain as it
      // is.
      if (k == 7) return std::size_t{0};
      return fails(error_of(k));
    }
  }
  if (line_.empty()) return silent();
  return deliver();
}

std::expected<std::size_t, IoErrorInfo> ScriptedDevice::port_write(std::span<const std::uint8_t> bytes) {
  check_quiet();
  // Starts as a full write, which stands when writes are not scripted, the script is used up or
  // the event is 00.
  std::expected<std::size_t, IoErrorInfo> result = bytes.size();
  if ((flags_ & setup::scripted_writes) != 0 && script_left()) {
    const std::uint8_t op = input_[at_++];
    switch (op >> 6) {
      case 0: break;
      // For a 10-byte write, 0x43 takes 3 bytes and 0x7F is capped at 10.
      case 1: result = std::min<std::size_t>(op & 0x3Fu, bytes.size()); break;
      case 2:
        clock_.advance(port_timeout);
        result = std::unexpected(error_of(6));
        break;
      default: {
        const unsigned k = op & 0x07u;
        result = k == 7 ? std::expected<std::size_t, IoErrorInfo>(std::size_t{0})
                        : std::expected<std::size_t, IoErrorInfo>(std::unexpected(error_of(k)));
      }
    }
  }
  // Only accepted bytes are logged, so after a short write the log matches the stream only if the
  // host resends from the first byte not taken.
  if (result) taken_.insert(taken_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*result));
  // Read after any scripted time-out and set on failed writes too, so the write's own delay is not
  // charged to the host's next wait.
  last_sign_ = clock_.now();
  return result;
}

std::expected<void, pemrin_core::MidiSendError> ScriptedDevice::midi_send(std::span<const std::uint8_t> message) {
  // The size test short-circuits the indexing. The command number is byte 6, just before the
  // closing F7.
  check(message.size() == 8 && message[0] == 0xF0 && message[7] == 0xF7, "a MIDI message that is no command");
  check(message[6] <= static_cast<std::uint8_t>(pemrin_core::SynthCommand::RequestVersion), "an unknown command");
  commands_.push_back(static_cast<pemrin_core::SynthCommand>(message[6]));
  // The command is logged before this choice, so a size of 1 means the first send, and refused
  // sends count as well. From the third on, none is refused.
  const std::uint8_t fails = commands_.size() == 1 ? setup::first_send_fails
                             : commands_.size() == 2 ? setup::second_send_fails
                                                     : std::uint8_t{0};
  if ((flags_ & fails) != 0) return std::unexpected(pemrin_core::MidiSendError{"the synth is gone"});
  return {};
}

std::vector<pemrin_core::MidiPort> ScriptedDevice::list_input_ports() { return {{0}}; }
std::vector<pemrin_core::MidiPort> ScriptedDevice::list_output_ports() { return {{0}}; }
std::optional<std::string> ScriptedDevice::input_port_name(pemrin_core::MidiPort) { return "Vantrel MIDI 1"; }
std::optional<std::string> ScriptedDevice::output_port_name(pemrin_core::MidiPort) { return "Vantrel MIDI 1"; }

std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError>
ScriptedDevice::connect_input(pemrin_core::MidiPort, std::string_view, pemrin_core::MidiInputHandler) {
  // The handler is dropped, so the host never receives a MIDI message from this device.
  return std::make_unique<SilentInput>();
}

std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError>
ScriptedDevice::connect_output(pemrin_core::MidiPort, std::string_view) {
  // The command log lives in the device, so the send count carries on across a reconnection.
  return std::make_unique<Output>(*this);
}

}  // namespace vantrel_fuzz
