// A synth whose every answer comes from the fuzzer's input: its serial port list, the open and
// the buffer clear, each read (data, a delay, the port time-out, an OS error) and, when asked,
// each write; its MIDI output takes or refuses the two commands. It runs on a VirtualClock that
// only the device moves, and it checks that the host never waits longer than its own deadlines
// allow once the device has gone quiet: from the host's last write (or the end of a `clear`)
// to its next call, at most twice the longest wait (20 s) plus one port time-out.
//
// Input layout:
//   byte 0       setup flags (see namespace setup), then the target's own header bytes (the caller
//                takes them with take_byte), then the script.
//   read event   00nnnnnn  n+1 data bytes follow and arrive at once
//                01dddddd  the next byte of the script arrives after d × 15 ms
//                10xxxxxx  nothing comes: the port time-out (1 s) passes
//                11xxxkkk  the read fails at once: k = 0 Interrupted, 1 NotFound,
//                          2 PermissionDenied, 3 BrokenPipe, 4 WriteZero, 5 Other,
//                          6 TimedOut (early), 7 a count of 0
//   write event  (only with Setup::scripted_writes) 00xxxxxx taken whole, 01nnnnnn n bytes
//                taken (0 = none), 10xxxxxx the port time-out passes, 11xxxkkk as for reads
// A read takes bytes already on the line before it takes an event. Once the script is used
// up, reads see a silent line and writes are taken whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"
#include "pemrin_core/post_sink.hpp"
#include "pemrin_core/synth_command.hpp"
#include "pemrin_core/update_error.hpp"

namespace vantrel_fuzz {

// Ends the run as a crash, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);
inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

namespace setup {
inline constexpr std::uint8_t list_fails = 0x01;
inline constexpr std::uint8_t port_missing = 0x02;
inline constexpr std::uint8_t open_fails = 0x04;
inline constexpr std::uint8_t clear_fails = 0x08;
inline constexpr std::uint8_t scripted_writes = 0x10;
inline constexpr std::uint8_t first_send_fails = 0x20;
inline constexpr std::uint8_t second_send_fails = 0x40;
inline constexpr std::uint8_t later_clears_fail = 0x80;  // the clears after the first one
}  // namespace setup

// The longest the host may stay in one wait after the device's last sign of life: a wait of
// T may run to about 2T plus one port time-out (a stray byte just before T starts one more
// full read), and the longest T of the procedures is 20 s.
inline constexpr std::chrono::nanoseconds quiet_bound = std::chrono::seconds(2 * 20 + 1);

class ScriptedDevice final : public pemrin_core::SerialPortLibrary, public pemrin_core::MidiPortLibrary {
 public:
  explicit ScriptedDevice(std::span<const std::uint8_t> input);
  ~ScriptedDevice() override;
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  [[nodiscard]] std::uint8_t flags() const { return flags_; }
  // The next input byte for the target's header; 0 once the input is used up.
  std::uint8_t take_byte();

  pemrin_core::VirtualClock& clock() { return clock_; }
  // Every byte the port took from the host, in order.
  [[nodiscard]] const std::vector<std::uint8_t>& taken() const { return taken_; }
  // The commands the MIDI output took or refused, in the order they were sent.
  [[nodiscard]] const std::vector<pemrin_core::SynthCommand>& commands() const { return commands_; }
  // Checks the quiet bound at the end of the run.
  void finish();

  // SerialPortLibrary
  std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> list_ports() override;
  std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> open(
      const std::string& name, const pemrin_core::SerialSettings& settings) override;

  // MidiPortLibrary: one port each way, named as the synth's.
  std::vector<pemrin_core::MidiPort> list_input_ports() override;
  std::vector<pemrin_core::MidiPort> list_output_ports() override;
  std::optional<std::string> input_port_name(pemrin_core::MidiPort port) override;
  std::optional<std::string> output_port_name(pemrin_core::MidiPort port) override;
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort port, std::string_view connection_name, pemrin_core::MidiInputHandler handler) override;
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort port, std::string_view connection_name) override;

 private:
  class Port;
  class Output;
  friend class Port;
  friend class Output;

  bool script_left() const { return at_ < input_.size(); }
  std::expected<void, pemrin_core::IoErrorInfo> port_clear();
  std::expected<std::size_t, pemrin_core::IoErrorInfo> port_read(std::span<std::uint8_t> buffer);
  std::expected<std::size_t, pemrin_core::IoErrorInfo> port_write(std::span<const std::uint8_t> bytes);
  std::expected<void, pemrin_core::MidiSendError> midi_send(std::span<const std::uint8_t> message);
  void check_quiet();

  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
  std::uint8_t flags_ = 0;
  pemrin_core::VirtualClock clock_;
  std::vector<std::uint8_t> line_;  // bytes on the line, not yet read
  std::size_t line_at_ = 0;
  bool draining_ = false;           // inside a `clear`: reading until the line is silent
  bool cleared_once_ = false;
  pemrin_core::Clock::time_point last_sign_{0};
  std::vector<std::uint8_t> taken_;
  std::vector<pemrin_core::SynthCommand> commands_;
  bool port_open_ = false;
};

// Keeps the posts' fractions and status texts.
class PostLog final : public pemrin_core::PostSink {
 public:
  void set_status(std::string_view text) override { statuses.emplace_back(text); }
  void set_busy(bool) override {}
  void set_progress(float fraction) override { fractions.push_back(fraction); }

  std::vector<std::string> statuses;
  std::vector<float> fractions;
};

// With VANTREL_FUZZ_TRACE set, prints how a run ended (for reading a crash's input or a seed).
void trace_result(const pemrin_core::Result<>& result, const ScriptedDevice& device);

// Whether `part` is the start of `whole`.
bool is_prefix(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole);

}  // namespace vantrel_fuzz
