// The synth's USB serial port as a serial port library shows it: USB 2E8A:1088 among other
// ports, present while the USB board runs its program, open in one place at a time. A read
// with nothing ready sleeps on the clock until the next byte is ready or the port time-out has
// passed, so a VirtualClock makes the line's timing cost no wall time.
#include <algorithm>

#include "synth_impl.hpp"

namespace vantrel_sim::detail {
namespace {

using pemrin_core::IoErrorInfo;
using pemrin_core::IoErrorKind;

IoErrorInfo timed_out() { return {IoErrorKind::TimedOut, "Operation timed out"}; }

// A port of another device: a silent line that takes everything.
class OtherPort final : public pemrin_core::SerialPort {
 public:
  // Keeps a reference to the clock, so the clock has to outlive the port.
  OtherPort(pemrin_core::Clock& clock, pemrin_core::Duration timeout) : clock_(clock), timeout_(timeout) {}
  std::expected<void, IoErrorInfo> clear() override { return {}; }
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t>) override {
    // Sleeps the whole time-out before failing, so a caller polling this port sees the same pace
    // as on a line where nobody answers.
    clock_.sleep(timeout_);
    return std::unexpected(timed_out());
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }

 private:
  pemrin_core::Clock& clock_;
  pemrin_core::Duration timeout_;
};

// An open handle on the synth's port, bound to the model generation it was opened in. Once the
// generation moves on, clear, read and write answer gone_error(), even if a port of the same name
// is back.
class SynthPort final : public pemrin_core::SerialPort {
 public:
  SynthPort(std::shared_ptr<Synth::Impl> impl, std::uint64_t generation, pemrin_core::Duration timeout)
      : impl_(std::move(impl)), generation_(generation), timeout_(timeout.to_chrono()) {}

  ~SynthPort() override {
    const std::lock_guard lock(impl_->mutex);
    // A handle of an older generation must not free a newer one's claim: if generation 3's handle
    // dies after generation 4 was opened, the mark holds 4 and stays.
    if (impl_->serial_open_generation == generation_) {
      impl_->serial_open_generation.reset();
      if (alive()) impl_->model.line().close();
    }
  }
  SynthPort(const SynthPort&) = delete;
  SynthPort& operator=(const SynthPort&) = delete;

  std::expected<void, IoErrorInfo> clear() override {
    const std::lock_guard lock(impl_->mutex);
    if (!alive()) return std::unexpected(gone_error());
    impl_->model.line().discard_ready(impl_->now());
    return {};
  }

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    // A unique_lock rather than a lock_guard, because the loop gives the lock up while it sleeps.
    std::unique_lock lock(impl_->mutex);
    // Fixed once before the loop, so waking up early does not prolong the time-out.
    const auto deadline = impl_->now() + timeout_;
    for (;;) {
      // Checked again on each turn: the board may have restarted or left while the lock was free.
      if (!alive()) return std::unexpected(gone_error());
      const auto now = impl_->now();
      SerialLine& line = impl_->model.line();
      const std::vector<std::uint8_t> ready = line.take_ready(now, buffer.size());
      // An empty buffer returns 0 at once instead of waiting for a time-out.
      if (!ready.empty() || buffer.empty()) {
        std::ranges::copy(ready, buffer.begin());
        return ready.size();
      }
      // Tested after taking bytes, so a byte that is ready exactly at the deadline is still
      // delivered.
      if (now >= deadline) return std::unexpected(timed_out());
      const auto next = line.next_ready();
      // With the deadline at 100 ms and the next byte due at 30 ms this wakes at 30 ms; with no
      // byte due it wakes at 100 ms and times out if still nothing is there.
      const auto wake = next ? std::min(*next, deadline) : deadline;
      lock.unlock();
      impl_->clock.sleep_until(wake);
      lock.lock();
    }
  }

  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(impl_->mutex);
    if (!alive()) return std::unexpected(gone_error());
    const std::size_t taken = impl_->model.serial_receive(bytes, impl_->now());
    // Nothing taken from a non-empty write is an error, not a count of 0; a partial count goes
    // back to the caller, who must send the rest.
    if (taken == 0 && !bytes.empty()) return std::unexpected(gone_error());
    return taken;
  }

 private:
  // Held under the lock: the port is the one the synth shows now.
  [[nodiscard]] bool alive() const {
    // The generation alone is not enough, since the ports can be absent while it is unchanged.
    return impl_->model.generation() == generation_ && impl_->model.usb_ports_present(impl_->now());
  }

  std::shared_ptr<Synth::Impl> impl_;
  std::uint64_t generation_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

IoErrorInfo gone_error() { return {IoErrorKind::Other, "Input/output error"}; }

std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> SimSerial::list_ports() {
  const std::lock_guard lock(impl_.mutex);
  const auto& config = impl_.model.config();
  std::vector<pemrin_core::SerialPortInfo> out = config.other_serial_ports;
  if (impl_.model.usb_ports_present(impl_.now())) {
    out.push_back({config.serial_port_name, pemrin_core::SerialPortType::Usb, synth_vendor_id, synth_product_id});
  }
  return out;
}

std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> SimSerial::open(
    const std::string& name, const pemrin_core::SerialSettings& settings) {
  const std::lock_guard lock(impl_.mutex);
  Model& model = impl_.model;
  const auto now = impl_.now();
  if (name == model.config().serial_port_name && model.usb_ports_present(now)) {
    // A mark left by an earlier generation does not block: with the mark at 3 and the model at 4,
    // the port opens although the old handle still exists.
    if (impl_.serial_open_generation == model.generation()) {
      return std::unexpected(pemrin_core::SerialOpenError{IoErrorKind::PermissionDenied, "Access is denied."});
    }
    impl_.serial_open_generation = model.generation();
    model.serial_opens.push_back(name);
    model.serial_settings = settings;
    model.line().open(now);
    // The port shares ownership of the Impl, so its destructor can still lock the mutex if the
    // port is the last to go.
    return std::make_unique<SynthPort>(impl_.shared_from_this(), model.generation(), settings.timeout);
  }
  const auto& others = model.config().other_serial_ports;
  // Other ports carry no open mark, so one can be opened several times at once. The synth's own
  // name also ends up here while its port is absent, and then normally gives NotFound.
  if (std::ranges::any_of(others, [&](const auto& p) { return p.name == name; })) {
    model.serial_opens.push_back(name);
    return std::make_unique<OtherPort>(impl_.clock, settings.timeout);
  }
  return std::unexpected(pemrin_core::SerialOpenError{IoErrorKind::NotFound, "The system cannot find the file specified."});
}

}  // namespace vantrel_sim::detail
