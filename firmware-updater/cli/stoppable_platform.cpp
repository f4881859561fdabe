/*
 * Forwards the platform's MIDI, serial, volume and clock calls to the wrapped parts, and looks at
 * one shared StopControl before those that could carry an update further. The flag is read anew at
 * each such call, so a stop takes effect at the next one and does not break off a call already
 * inside the wrapped part. Serial ports and files created for writing are wrapped in turn, so the
 * flag also reaches objects opened before the stop.
 */
#include "stoppable_platform.hpp"

#include <utility>

namespace firmware_updater::cli {
namespace {

using pemrin_core::IoErrorInfo;
using pemrin_core::IoErrorKind;

// Not Interrupted and not TimedOut: the procedures retry those, and a stop must end the step.
IoErrorInfo stopped_error() { return IoErrorInfo{IoErrorKind::Other, stopped_text}; }

// Only the two connect calls look at the flag. The connections they return are the wrapped
// library's own, so a stop has no hold on one that is already open.
class Midi final : public pemrin_core::MidiPortLibrary {
 public:
  Midi(pemrin_core::MidiPortLibrary& inner, const StopControl& stop) : inner_(inner), stop_(stop) {}
  std::vector<pemrin_core::MidiPort> list_input_ports() override { return inner_.list_input_ports(); }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return inner_.list_output_ports(); }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort p) override { return inner_.input_port_name(p); }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort p) override { return inner_.output_port_name(p); }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort p, std::string_view name, pemrin_core::MidiInputHandler h) override {
    if (stop_.requested()) return std::unexpected(pemrin_core::MidiConnectError{{}, stopped_text});
    return inner_.connect_input(p, name, std::move(h));
  }
  // Open outputs are not touched: RestoreUsbMidi must still go out after a stop.
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort p, std::string_view name) override {
    if (stop_.requested()) return std::unexpected(pemrin_core::MidiConnectError{{}, stopped_text});
    return inner_.connect_output(p, name);
  }

 private:
  // Not owned, like the StopControl below: both must outlive this object. The same holds for the
  // other wrappers around a library, the volumes or the clock.
  pemrin_core::MidiPortLibrary& inner_;
  const StopControl& stop_;
};

// Owns the real port, which goes when this object goes. Each operation tests the flag, reads
// included: a stop that comes between a request and its reply ends the step at the read, without
// waiting for the reply.
class Port final : public pemrin_core::SerialPort {
 public:
  Port(std::unique_ptr<pemrin_core::SerialPort> inner, const StopControl& stop) : inner_(std::move(inner)), stop_(stop) {}
  std::expected<void, IoErrorInfo> clear() override {
    if (stop_.requested()) return std::unexpected(stopped_error());
    return inner_->clear();
  }
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    if (stop_.requested()) return std::unexpected(stopped_error());
    return inner_->read(buffer);
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    if (stop_.requested()) return std::unexpected(stopped_error());
    return inner_->write(bytes);
  }

 private:
  std::unique_ptr<pemrin_core::SerialPort> inner_;
  const StopControl& stop_;
};

class Serial final : public pemrin_core::SerialPortLibrary {
 public:
  Serial(pemrin_core::SerialPortLibrary& inner, const StopControl& stop) : inner_(inner), stop_(stop) {}
  std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> list_ports() override {
    return inner_.list_ports();
  }
  std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> open(
      const std::string& name, const pemrin_core::SerialSettings& settings) override {
    // Tested once, before the real open. If the stop comes while the open is running, the caller
    // still gets a port, and that port's first operation fails.
    if (stop_.requested()) return std::unexpected(pemrin_core::SerialOpenError{IoErrorKind::Other, stopped_text});
    auto port = inner_.open(name, settings);
    // A real failure keeps its own kind and text, so it cannot be mistaken for a stop.
    if (!port) return std::unexpected(std::move(port.error()));
    return std::make_unique<Port>(std::move(*port), stop_);
  }

 private:
  pemrin_core::SerialPortLibrary& inner_;
  const StopControl& stop_;
};

// Wraps files from create_write only; those from open_read are handed out as they are. Write is
// the one operation refused here.
class File final : public pemrin_core::VolumeFile {
 public:
  File(std::unique_ptr<pemrin_core::VolumeFile> inner, const StopControl& stop) : inner_(std::move(inner)), stop_(stop) {}
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    // A stop between two writes leaves the file with what was written until then; nothing here
    // removes it.
    if (stop_.requested()) return std::unexpected(stopped_error());
    return inner_->write(bytes);
  }
  // Passed on even after a stop, so a stop that comes after the last write does not turn a fully
  // written file into a failure.
  std::expected<void, IoErrorInfo> flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<pemrin_core::VolumeFile> inner_;
  const StopControl& stop_;
};

class Volumes final : public pemrin_core::Volumes {
 public:
  Volumes(pemrin_core::Volumes& inner, const StopControl& stop) : inner_(inner), stop_(stop) {}
  // No drives after a stop: the drive search ends after its remaining (now instant) pauses.
  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    // The buffer is left untouched, so a caller must go by the returned length and not by the
    // contents.
    if (stop_.requested()) return 0;
    return inner_.logical_drive_strings(buffer);
  }
  pemrin_core::DriveType drive_type(const std::string& root) override { return inner_.drive_type(root); }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, IoErrorInfo> open_read(const std::string& path) override {
    return inner_.open_read(path);
  }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, IoErrorInfo> create_write(const std::string& path) override {
    if (stop_.requested()) return std::unexpected(stopped_error());
    auto file = inner_.create_write(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<File>(std::move(*file), stop_);
  }
  // These two ignore the flag: drives that a search mounted have to be given back whether or not
  // the user stopped it.
  void release_drives() override { inner_.release_drives(); }
  void close_drives() override { inner_.close_drives(); }

 private:
  pemrin_core::Volumes& inner_;
  const StopControl& stop_;
};

// A pause begun after the stop ends at once; one already running ends in its own time (at
// most the driver's 1 s retry pause or a port time-out).
class Clock final : public pemrin_core::Clock {
 public:
  Clock(pemrin_core::Clock& inner, const StopControl& stop) : inner_(inner), stop_(stop) {}
  time_point now() override { return inner_.now(); }
  // A skipped pause does not move now() on, so after a stop a loop cannot count on its pauses to
  // reach a deadline. Declaring sleep here would hide the base class's other overloads of that
  // name; the using-declaration below keeps them callable.
  void sleep(std::chrono::nanoseconds d) override {
    if (!stop_.requested()) inner_.sleep(d);
  }
  using pemrin_core::Clock::sleep;
  std::uint64_t begin_event(time_point at) override { return inner_.begin_event(at); }
  void end_event(std::uint64_t event) override { inner_.end_event(event); }

 private:
  pemrin_core::Clock& inner_;
  const StopControl& stop_;
};

}  // namespace

// Defined here so that the wrappers stay out of the header. They bind to the parts that the
// Platform refers to, not to the Platform object, which may therefore be a temporary; the parts
// and the StopControl must stay alive.
struct StoppablePlatform::Parts {
  Parts(const pemrin_core::Platform& inner, const StopControl& stop)
      : midi(inner.midi, stop), serial(inner.serial, stop), volumes(inner.volumes, stop), clock(inner.clock, stop) {}
  Midi midi;
  Serial serial;
  Volumes volumes;
  Clock clock;
};

StoppablePlatform::StoppablePlatform(const pemrin_core::Platform& inner, const StopControl& stop)
    : parts_(std::make_unique<Parts>(inner, stop)) {}

// Has to be defined where Parts is complete, because the unique_ptr deletes it here.
StoppablePlatform::~StoppablePlatform() = default;

// Each call builds a new Platform of references to the same four wrappers, so a result is valid
// only while this object lives.
pemrin_core::Platform StoppablePlatform::platform() const {
  return {parts_->midi, parts_->serial, parts_->volumes, parts_->clock};
}

}  // namespace firmware_updater::cli
