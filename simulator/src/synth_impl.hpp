// The inside of Synth: the model under one lock, the clock, and the three platform seams it
// serves. Ports and files opened through the seams keep the inside alive and know the USB
// generation they were opened in, so a restart or an unplug ends them as it ends real ones.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim {

namespace detail {

// One open input connection of the synth's MIDI port with its own delivery thread, as a MIDI
// library has: a message the synth sends is queued with the time it is due and reaches the
// handler on that thread, after the send that caused it has returned. Each queued message is
// an event of the clock's, so that virtual time does not run past a reply still on its way.
class MidiInputPort : public std::enable_shared_from_this<MidiInputPort> {
 public:
  MidiInputPort(pemrin_core::Clock& clock, pemrin_core::MidiInputHandler handler, std::uint64_t generation);
  MidiInputPort(const MidiInputPort&) = delete;
  MidiInputPort& operator=(const MidiInputPort&) = delete;

  void start();
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // Queues a message for delivery once the clock reaches `due`.
  void post(std::vector<std::uint8_t> message, pemrin_core::Clock::time_point due);
  // Stops the thread and releases the handler; no handler call starts afterwards.
  void stop();

 private:
  struct Queued {
    std::vector<std::uint8_t> message;
    pemrin_core::Clock::time_point due;
    std::uint64_t event;  // the clock's, so that virtual time waits for the delivery
  };
  void run();

  pemrin_core::Clock& clock_;
  pemrin_core::MidiInputHandler handler_;
  const std::uint64_t generation_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

class SimMidi final : public pemrin_core::MidiPortLibrary {
 public:
  explicit SimMidi(Synth::Impl& impl) : impl_(impl) {}
  std::vector<pemrin_core::MidiPort> list_input_ports() override;
  std::vector<pemrin_core::MidiPort> list_output_ports() override;
  std::optional<std::string> input_port_name(pemrin_core::MidiPort port) override;
  std::optional<std::string> output_port_name(pemrin_core::MidiPort port) override;
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort port, std::string_view connection_name, pemrin_core::MidiInputHandler handler) override;
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort port, std::string_view connection_name) override;

 private:
  Synth::Impl& impl_;
};

class SimSerial final : public pemrin_core::SerialPortLibrary {
 public:
  explicit SimSerial(Synth::Impl& impl) : impl_(impl) {}
  std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> list_ports() override;
  std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> open(
      const std::string& name, const pemrin_core::SerialSettings& settings) override;

 private:
  Synth::Impl& impl_;
};

// A drive of the host as the volumes seam shows it.
struct Drive {
  std::string root;
  pemrin_core::DriveType type = pemrin_core::DriveType::Removable;
  std::vector<DriveSpec::File> files;
  bool reads_fail = false;
};

class SimVolumes final : public pemrin_core::Volumes {
 public:
  explicit SimVolumes(Synth::Impl& impl) : impl_(impl) {}
  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override;
  pemrin_core::DriveType drive_type(const std::string& root) override;
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> open_read(
      const std::string& path) override;
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> create_write(
      const std::string& path) override;

 private:
  Synth::Impl& impl_;
};

bool same_name(std::string_view a, std::string_view b);
pemrin_core::IoErrorInfo gone_error();

}  // namespace detail

class Synth::Impl : public std::enable_shared_from_this<Synth::Impl> {
 public:
  Impl(pemrin_core::Clock& clock, SynthConfig config);

  pemrin_core::Clock::time_point now() { return clock.now(); }

  pemrin_core::Clock& clock;
  std::mutex mutex;  // guards everything below but the input registry
  detail::Model model;
  std::vector<detail::Drive> drives;  // "C:\" and the configured ones
  std::optional<std::uint64_t> serial_open_generation;  // the synth's port is open in it

  std::mutex inputs_mutex;  // taken after mutex, never before it
  std::vector<std::weak_ptr<detail::MidiInputPort>> inputs;

  detail::SimMidi midi{*this};
  detail::SimSerial serial{*this};
  detail::SimVolumes volumes{*this};
};

}  // namespace vantrel_sim
