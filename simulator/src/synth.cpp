// The Synth facade: construction, inspection, the raw line for other transports, and the
// state file, each under the model's lock.
#include <algorithm>

#include "state_file.hpp"
#include "synth_impl.hpp"

namespace vantrel_sim {

// Fields not assigned here keep the defaults of LinkTiming. The voice and UI costs are per page,
// sector or chunk, so the simulated work grows with the data: erasing three UI sectors at 45 ms
// each delays the ready byte by 135 ms.
LinkTiming LinkTiming::realistic() noexcept {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  LinkTiming t;
  t.reply_delay = milliseconds(1);
  t.voice_erase_per_page = milliseconds(1000);
  t.voice_write_per_chunk = microseconds(100);
  t.ui_erase_per_sector = milliseconds(45);
  t.ui_write_per_chunk = microseconds(500);
  t.usb_restart = milliseconds(1500);
  t.midi_reply_delay = milliseconds(1);
  return t;
}

// The configuration is moved into the model first, so the drives are read back through
// model.config(); the parameter is moved-from by then. "C:\" comes first in the list and the
// configured drives follow in their own order. The clock is only referenced and has to outlive
// this object.
Synth::Impl::Impl(pemrin_core::Clock& c, SynthConfig config) : clock(c), model(std::move(config)) {
  drives.push_back({"C:\\", pemrin_core::DriveType::Fixed, {}, false});
  for (const DriveSpec& d : model.config().drives) drives.push_back({d.root, d.type, d.files, d.reads_fail});
}

// Impl must be owned by a shared_ptr, because shared_from_this works on nothing else and opened
// ports use shared ownership to keep the inside alive.
Synth::Synth(pemrin_core::Clock& clock, SynthConfig config)
    : impl_(std::make_shared<Impl>(clock, std::move(config))) {}

Synth::~Synth() = default;

// These four return references into Impl or to the caller's clock without taking the lock, since
// the references themselves never change.
pemrin_core::MidiPortLibrary& Synth::midi() { return impl_->midi; }
pemrin_core::SerialPortLibrary& Synth::serial() { return impl_->serial; }
pemrin_core::Volumes& Synth::volumes() { return impl_->volumes; }
pemrin_core::Clock& Synth::clock() { return impl_->clock; }

namespace {

// Runs f on the model under the lock and returns its copy of the result.
template <typename F>
auto locked(Synth::Impl& impl, F f) {
  // The guard lives until the return value has been built, so the copy is finished before another
  // thread can change the model. Plain auto drops references here and in the lambdas below, which
  // makes each getter return a snapshot. The mutex is not recursive: f must not call back into a
  // Synth method that locks.
  const std::lock_guard lock(impl.mutex);
  return f(impl.model);
}

}  // namespace

UsbMode Synth::usb_mode() {
  return locked(*impl_, [](detail::Model& m) { return m.usb_mode(); });
}
VoiceMode Synth::voice_mode() {
  return locked(*impl_, [](detail::Model& m) { return m.voice_mode(); });
}
bool Synth::ui_peer_running() {
  return locked(*impl_, [](detail::Model& m) { return m.ui_peer_running(); });
}
bool Synth::bootloader_synchronised() {
  return locked(*impl_, [](detail::Model& m) { return m.bootloader_synchronised(); });
}
bool Synth::unplugged() {
  return locked(*impl_, [](detail::Model& m) { return m.unplugged(); });
}
std::uint64_t Synth::restore_usb_midi_count() {
  return locked(*impl_, [](detail::Model& m) { return m.restore_usb_midi_count(); });
}
VersionHashes Synth::version_hashes() {
  return locked(*impl_, [](detail::Model& m) { return m.version_hashes(); });
}
std::string Synth::version_text() {
  return locked(*impl_, [](detail::Model& m) { return m.version_text(); });
}
std::vector<std::uint8_t> Synth::voice_flash() {
  return locked(*impl_, [](detail::Model& m) { return m.voice_flash(); });
}
std::vector<std::uint8_t> Synth::ui_flash() {
  return locked(*impl_, [](detail::Model& m) { return m.ui_flash(); });
}
std::vector<std::uint8_t> Synth::usb_flash() {
  return locked(*impl_, [](detail::Model& m) { return m.usb_flash(); });
}
std::vector<std::vector<std::uint8_t>> Synth::midi_received() {
  return locked(*impl_, [](detail::Model& m) { return m.midi_received; });
}
std::vector<std::vector<std::uint8_t>> Synth::midi_sent() {
  return locked(*impl_, [](detail::Model& m) { return m.midi_sent; });
}
std::vector<SerialWrite> Synth::serial_writes() {
  return locked(*impl_, [](detail::Model& m) { return m.serial_writes; });
}
// Copies the line's record, a separate thing from the queue that line_take_ready empties.
std::vector<std::uint8_t> Synth::serial_output() {
  return locked(*impl_, [](detail::Model& m) { return m.line().record(); });
}
std::optional<pemrin_core::SerialSettings> Synth::serial_settings() {
  return locked(*impl_, [](detail::Model& m) { return m.serial_settings; });
}
std::vector<std::string> Synth::serial_opens() {
  return locked(*impl_, [](detail::Model& m) { return m.serial_opens; });
}
std::vector<WrittenFile> Synth::written_files() {
  return locked(*impl_, [](detail::Model& m) { return m.written_files; });
}
ProgrammingTiming Synth::programming_timing() {
  return locked(*impl_, [](detail::Model& m) { return m.programming; });
}

void Synth::clear_records() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.clear_records();
}

void Synth::clear_traffic_records() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.clear_traffic();
}

// Here and below the clock is read after the lock is taken. Read before it, a thread that waited
// for the lock could hand the model an older time than the call that went ahead of it.
void Synth::power_cycle() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.power_cycle(impl_->now());
}

void Synth::line_receive(std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(impl_->mutex);
  // Bytes sent while the USB ports are absent are dropped without a word to the caller.
  if (!impl_->model.usb_ports_present(impl_->now())) return;
  impl_->model.serial_receive(bytes, impl_->now());
}

std::vector<std::uint8_t> Synth::line_take_ready() {
  const std::lock_guard lock(impl_->mutex);
  // SIZE_MAX as the limit means that the byte count holds nothing back.
  return impl_->model.line().take_ready(impl_->now(), SIZE_MAX);
}

std::optional<pemrin_core::Clock::time_point> Synth::line_next_ready() {
  const std::lock_guard lock(impl_->mutex);
  return impl_->model.line().next_ready();
}

// The number is a snapshot: another thread may add or take bytes as soon as the lock is released.
std::size_t Synth::line_queued() {
  const std::lock_guard lock(impl_->mutex);
  return impl_->model.line().queued();
}

void Synth::line_discard_queued() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.line().reset();
}

bool Synth::line_present() {
  const std::lock_guard lock(impl_->mutex);
  return impl_->model.usb_ports_present(impl_->now());
}

// Works on the line itself and not through the serial seam, so serial_open_generation is left as
// it is. Presence is not checked here; line_present answers that.
void Synth::line_open() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.line().open(impl_->now());
}

void Synth::line_close() {
  const std::lock_guard lock(impl_->mutex);
  impl_->model.line().close();
}

// An empty result can also mean that the USB ports are absent; midi_present tells the two apart.
std::vector<std::vector<std::uint8_t>> Synth::midi_receive(std::span<const std::uint8_t> message) {
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->model.usb_ports_present(impl_->now())) return {};
  return impl_->model.midi_receive(message, impl_->now());
}

// Takes no lock of its own, because line_present locks the same non-recursive mutex.
bool Synth::midi_present() { return line_present(); }

// Needs no Synth and no lock, so a path can be checked before a synth exists.
std::expected<void, std::string> check_state_file(const std::filesystem::path& file) {
  return detail::check_state_path(file);
}

// The lock is held for the whole save, so the model cannot change through another locked call
// halfway; such calls wait until it is done.
std::expected<void, std::string> Synth::save(const std::filesystem::path& file) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->model.save(file);
}

std::expected<void, std::string> Synth::load(const std::filesystem::path& file) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->model.load(file, impl_->now());
}

}  // namespace vantrel_sim
