// The synth's MIDI ports as a MIDI port library shows them: the synth's input and output among
// other ports, present while the USB board runs its program. Messages the synth sends reach
// the host's handler on the input connection's own thread, after the link's MIDI reply delay
// and after the send that caused them has returned, as an OS MIDI library delivers them: a
// reply may come late, or race the closing of the input.
#include "synth_impl.hpp"

namespace vantrel_sim::detail {
namespace {

using pemrin_core::MidiConnectError;
using pemrin_core::MidiPort;

// A port of another device: its input is silent, its output takes everything.
class OtherInput final : public pemrin_core::MidiInputConnection {};

class OtherOutput final : public pemrin_core::MidiOutputConnection {
 public:
  std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t>) override { return {}; }
};

class SynthInput final : public pemrin_core::MidiInputConnection {
 public:
  explicit SynthInput(std::shared_ptr<Synth::Impl> impl, std::shared_ptr<MidiInputPort> port)
      : impl_(std::move(impl)), port_(std::move(port)) {}
  ~SynthInput() override {
    port_->stop();
    const std::lock_guard lock(impl_->inputs_mutex);
    std::erase_if(impl_->inputs, [&](const std::weak_ptr<MidiInputPort>& p) {
      const auto live = p.lock();
      return !live || live == port_;
    });
  }
  SynthInput(const SynthInput&) = delete;
  SynthInput& operator=(const SynthInput&) = delete;

 private:
  std::shared_ptr<Synth::Impl> impl_;
  std::shared_ptr<MidiInputPort> port_;
};

class SynthOutput final : public pemrin_core::MidiOutputConnection {
 public:
  SynthOutput(std::shared_ptr<Synth::Impl> impl, std::uint64_t generation)
      : impl_(std::move(impl)), generation_(generation) {}

  std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t> message) override {
    const std::lock_guard lock(impl_->mutex);
    Model& model = impl_->model;
    const auto now = impl_->now();
    if (model.generation() != generation_ || !model.usb_ports_present(now)) {
      return std::unexpected(pemrin_core::MidiSendError{"the MIDI output port has gone away"});
    }
    const auto replies = model.midi_receive(message, now);
    if (!replies.empty()) {
      const auto due = now + model.config().timing.midi_reply_delay;
      const std::lock_guard inputs_lock(impl_->inputs_mutex);
      for (const auto& weak : impl_->inputs) {
        const auto port = weak.lock();
        if (!port || port->generation() != model.generation()) continue;
        for (const auto& reply : replies) port->post(reply, due);
      }
    }
    return {};
  }

 private:
  std::shared_ptr<Synth::Impl> impl_;
  std::uint64_t generation_;
};

// The synth's port comes after the others in each list, while its USB board runs its program.
std::vector<MidiPort> ports(std::size_t others, bool synth_present) {
  std::vector<MidiPort> out;
  for (std::size_t i = 0; i < others + (synth_present ? 1 : 0); ++i) out.push_back({static_cast<unsigned>(i)});
  return out;
}

}  // namespace

MidiInputPort::MidiInputPort(pemrin_core::Clock& clock, pemrin_core::MidiInputHandler handler,
                             std::uint64_t generation)
    : clock_(clock), handler_(std::move(handler)), generation_(generation) {}

void MidiInputPort::start() {
  // The thread holds the port, so that a handler that closes its own connection returns into
  // a port that still exists.
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void MidiInputPort::post(std::vector<std::uint8_t> message, pemrin_core::Clock::time_point due) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  queue_.push_back({std::move(message), due, clock_.begin_event(due)});
  changed_.notify_all();
}

void MidiInputPort::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // What is still on its way is dropped, as a closed port drops it.
    for (const Queued& q : queue_) clock_.end_event(q.event);
    queue_.clear();
    changed_.notify_all();
  }
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Closed from inside its own handler: the thread ends when the handler returns, and the
    // handler cannot be released under itself.
    thread_.detach();
    return;
  }
  thread_.join();
  handler_ = nullptr;
}

void MidiInputPort::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    const auto due = queue_.front().due;
    lock.unlock();
    clock_.sleep_until(due);
    const auto now = clock_.now();
    lock.lock();
    // Closed while this message was on its way: it is dropped with the rest of the queue.
    if (stopped_) return;
    auto [message, unused_due, event] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const auto timestamp_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    handler_(timestamp_us, message);
    clock_.end_event(event);
    lock.lock();
  }
}

std::vector<MidiPort> SimMidi::list_input_ports() {
  const std::lock_guard lock(impl_.mutex);
  return ports(impl_.model.config().other_midi_inputs.size(), impl_.model.usb_ports_present(impl_.now()));
}

std::vector<MidiPort> SimMidi::list_output_ports() {
  const std::lock_guard lock(impl_.mutex);
  const auto& config = impl_.model.config();
  return ports(config.other_midi_outputs.size(),
               config.midi_output_present && impl_.model.usb_ports_present(impl_.now()));
}

std::optional<std::string> SimMidi::input_port_name(MidiPort port) {
  const std::lock_guard lock(impl_.mutex);
  const auto& config = impl_.model.config();
  if (port.index < config.other_midi_inputs.size()) return config.other_midi_inputs[port.index];
  if (port.index == config.other_midi_inputs.size() && impl_.model.usb_ports_present(impl_.now())) {
    return config.midi_input_name;
  }
  return std::nullopt;
}

std::optional<std::string> SimMidi::output_port_name(MidiPort port) {
  const std::lock_guard lock(impl_.mutex);
  const auto& config = impl_.model.config();
  if (port.index < config.other_midi_outputs.size()) return config.other_midi_outputs[port.index];
  if (port.index == config.other_midi_outputs.size() && config.midi_output_present &&
      impl_.model.usb_ports_present(impl_.now())) {
    return config.midi_output_name;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, MidiConnectError> SimMidi::connect_input(
    MidiPort port, std::string_view, pemrin_core::MidiInputHandler handler) {
  std::shared_ptr<MidiInputPort> input;
  {
    const std::lock_guard lock(impl_.mutex);
    const auto& config = impl_.model.config();
    if (port.index < config.other_midi_inputs.size()) return std::make_unique<OtherInput>();
    if (port.index != config.other_midi_inputs.size() || !impl_.model.usb_ports_present(impl_.now())) {
      return std::unexpected(MidiConnectError{MidiConnectError::Kind::PortGone, {}});
    }
    if (impl_.model.faults().has(FaultKind::MidiPortHeld)) {
      return std::unexpected(MidiConnectError{MidiConnectError::Kind::Other,
                                              "the MIDI input port is in use by another program"});
    }
    input = std::make_shared<MidiInputPort>(impl_.clock, std::move(handler), impl_.model.generation());
    input->start();
    const std::lock_guard inputs_lock(impl_.inputs_mutex);
    impl_.inputs.push_back(input);
  }
  return std::make_unique<SynthInput>(impl_.shared_from_this(), std::move(input));
}

std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, MidiConnectError> SimMidi::connect_output(
    MidiPort port, std::string_view) {
  const std::lock_guard lock(impl_.mutex);
  const auto& config = impl_.model.config();
  if (port.index < config.other_midi_outputs.size()) return std::make_unique<OtherOutput>();
  if (port.index != config.other_midi_outputs.size() || !config.midi_output_present ||
      !impl_.model.usb_ports_present(impl_.now())) {
    return std::unexpected(MidiConnectError{MidiConnectError::Kind::PortGone, {}});
  }
  return std::make_unique<SynthOutput>(impl_.shared_from_this(), impl_.model.generation());
}

}  // namespace vantrel_sim::detail
