/*
 * Turns MIDI messages, serial bytes and boot drive blocks from the host into changes of three
 * flash images and two board modes. A MIDI command decides whether the bootloader or the update
 * peer gets the serial bytes that follow, and both answer through the one serial line. Boot drive
 * blocks go to the boot ROM, which says when the USB board is to restart. Version answers are
 * worked out from the flash contents at the moment of asking. Nothing here reads a clock, so
 * callers pass the time in.
 */
#include "model.hpp"

#include <algorithm>
#include <array>

#include "board_images.hpp"
#include "firmware/images.hpp"
#include "state_file.hpp"

namespace vantrel_sim::detail {
namespace {

constexpr std::array<std::uint8_t, 6> sysex_header{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03};
constexpr std::uint8_t version_reply_code = 0x05;
constexpr std::size_t midi_piece = 1024;

// These are the bytes sent on the wire. command_of casts any byte up to RequestVersion, so the
// values must run without gaps from 0 and RequestVersion must stay the highest.
enum class Command : std::uint8_t {
  BootUsbMassStorage = 0,
  StartVoiceBootloader = 1,
  StartVoice = 2,
  RestoreUsbMidi = 3,
  RequestVersion = 4,
};

// A command is exactly eight bytes: the header, the code at index 6 and F7 at the end, so F0 00 21
// 3F 7E 03 04 F7 is RequestVersion. The size is tested first because the other tests read up to
// index 7.
std::optional<Command> command_of(std::span<const std::uint8_t> m) {
  if (m.size() != 8 || !std::equal(sysex_header.begin(), sysex_header.end(), m.begin()) || m[7] != 0xF7) {
    return std::nullopt;
  }
  if (m[6] > static_cast<std::uint8_t>(Command::RequestVersion)) return std::nullopt;
  return static_cast<Command>(m[6]);
}

// Data bytes inside a system exclusive message must stay below 80 hex, so the 64 bits go out in
// ten groups of seven, lowest first. A hash of 0x81 becomes 01 01 and eight zeros; the tenth group
// holds only bit 63.
void put_hash(std::vector<std::uint8_t>& out, std::uint64_t hash) {
  for (unsigned k = 0; k < 10; ++k) out.push_back(static_cast<std::uint8_t>((hash >> (7 * k)) & 0x7F));
}

constexpr std::string_view state_magic = "vantrel-sim state 1\n";

}  // namespace

// Members are built in the order the class declares them, so config_ and faults_ must stay
// declared ahead of what uses them. The line keeps references to config_.timing and faults_, so a
// moved Model would leave it pointing into the old one.
Model::Model(SynthConfig config)
    : config_(std::move(config)),
      faults_(config_.faults),
      voice_flash_(initial_voice_flash(config_.voice_flash, config_.voice_holds_update_firmware)),
      ui_flash_(initial_ui_flash(config_.ui_flash)),
      usb_flash_(initial_usb_flash(config_.usb_flash)),
      usb_mode_(config_.usb_mode),
      voice_mode_(config_.voice_mode),
      line_(config_.timing, faults_),
      bootloader_(std::make_unique<Stm32Bootloader>(voice_flash_, line_, faults_, config_.timing, programming)),
      boot_rom_(usb_flash_) {
  // The bootloader is made in either mode, so bootloader_ is never null and serial_receive can use
  // it unchecked.
  if (voice_mode_ == VoiceMode::Program) start_voice_program(time_point{0});
}

bool Model::usb_ports_present(time_point now) const {
  return !unplugged_ && usb_mode_ == UsbMode::Program && now >= usb_ready_at_;
}

bool Model::boot_drive_present(time_point now) const {
  return !unplugged_ && usb_mode_ == UsbMode::BootDrive && now >= usb_ready_at_;
}

// Only the USB side restarts: the voice mode, the bootloader and the peer carry on, though answers
// still queued on the line are lost and the line counts as closed.
void Model::restart_usb(UsbMode mode, time_point now) {
  usb_mode_ = mode;
  usb_ready_at_ = now + config_.timing.usb_restart;
  ++generation_;
  line_.reset();
  line_.close();
  boot_rom_.reset();
}

// Starts over even when a bootloader is already running; the voice flash keeps its contents.
void Model::start_bootloader() {
  voice_mode_ = VoiceMode::Bootloader;
  peer_.reset();
  bootloader_ = std::make_unique<Stm32Bootloader>(voice_flash_, line_, faults_, config_.timing, programming);
  programming = {};
}

// peer_ stays null unless the voice flash holds the update firmware, and serial bytes are then
// swallowed without an answer.
void Model::start_voice_program(time_point now) {
  voice_mode_ = VoiceMode::Program;
  peer_.reset();
  if (voice_holds_update_firmware(voice_flash_)) {
    peer_ = std::make_unique<UiUpdatePeer>(ui_flash_, line_, faults_, config_.timing);
    peer_->start(now);
  }
}

// Every message is recorded before it is decoded, so unknown ones show up in midi_received too.
// Only RequestVersion can yield replies.
std::vector<std::vector<std::uint8_t>> Model::midi_receive(std::span<const std::uint8_t> message, time_point now) {
  midi_received.emplace_back(message.begin(), message.end());
  std::vector<std::vector<std::uint8_t>> replies;
  const auto command = command_of(message);
  if (!command) return replies;
  switch (*command) {
    case Command::BootUsbMassStorage: restart_usb(UsbMode::BootDrive, now); break;
    case Command::StartVoiceBootloader: start_bootloader(); break;
    case Command::StartVoice: start_voice_program(now); break;
    case Command::RestoreUsbMidi: ++restore_count_; break;
    case Command::RequestVersion: {
      if (faults_.has(FaultKind::VersionMissing)) break;
      const std::vector<std::uint8_t> reply = version_reply();
      midi_sent.push_back(reply);
      // midi_sent keeps the reply whole while the host gets it in pieces: 2500 bytes would go out
      // as 1024, 1024 and 452.
      for (std::size_t at = 0; at < reply.size(); at += midi_piece) {
        const std::size_t n = std::min(midi_piece, reply.size() - at);
        replies.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(at),
                             reply.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
      break;
    }
  }
  return replies;
}

std::size_t Model::serial_receive(std::span<const std::uint8_t> bytes, time_point now) {
  std::size_t take = bytes.size();
  if (faults_.has(FaultKind::DeviceGone)) {
    const std::uint64_t limit = faults_.value(FaultKind::DeviceGone);
    // The inner min keeps the unsigned subtraction from wrapping once the limit is reached. With a
    // limit of 100 and 90 bytes taken, a write of 20 is cut to 10.
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, limit - std::min(limit, serial_bytes_taken_)));
  }
  serial_bytes_taken_ += take;
  if (take > 0) serial_writes.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  for (const std::uint8_t b : bytes.first(take)) {
    if (voice_mode_ == VoiceMode::Bootloader) {
      bootloader_->receive(b, now);
    } else if (peer_) {
      peer_->receive(b, now);
    }
    // Any other voice program takes the bytes and says nothing.
  }
  // Comes after the bytes are handled, and unplug empties the line, so answers to the last bytes
  // never reach the host. A limit of 0 strikes at the first write, even an empty one.
  if (faults_.has(FaultKind::DeviceGone) && serial_bytes_taken_ >= faults_.value(FaultKind::DeviceGone)) unplug();
  return take;
}

// pending carries the incomplete block from one write to the next. With UF2's blocks of 512 bytes,
// 300 pending and 800 new bytes make two blocks and leave 76.
std::size_t Model::boot_drive_write(std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> bytes,
                                    time_point now) {
  std::size_t take = bytes.size();
  if (faults_.has(FaultKind::DriveGone)) {
    const std::uint64_t limit = faults_.value(FaultKind::DriveGone);
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, limit - std::min(limit, uf2_bytes_taken_)));
  }
  uf2_bytes_taken_ += take;
  pending.insert(pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  std::size_t used = 0;
  bool restart = false;
  while (!restart && pending.size() - used >= uf2_block_size) {
    restart = boot_rom_.take_block(std::span(pending).subspan(used).first<uf2_block_size>());
    used += uf2_block_size;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  // A finished update wins over the drive-gone fault when the same write reaches both.
  if (restart) {
    restart_usb(UsbMode::Program, now);
  } else if (faults_.has(FaultKind::DriveGone) && uf2_bytes_taken_ >= faults_.value(FaultKind::DriveGone)) {
    unplug();
  }
  return take;
}

// A board that holds its carried image reports the hash the updater carries for that image,
// and a synth whose boards all hold it the set's version.
static_assert(carried_version_hash == firmware::updater_version_hash);
static_assert(carried_version_text == firmware::firmware_version);

VersionHashes Model::version_hashes() const {
  return {ui_holds_carried(ui_flash_) ? carried_version_hash : other_version_hash,
          usb_holds_carried(usb_flash_) ? carried_version_hash : other_version_hash,
          voice_holds_carried(voice_flash_) ? carried_version_hash : other_version_hash};
}

std::string Model::version_text() const {
  if (config_.version_text) return *config_.version_text;
  const VersionHashes h = version_hashes();
  const bool current = h.ui == carried_version_hash && h.usb == carried_version_hash && h.voice == carried_version_hash;
  return std::string(current ? carried_version_text : other_version_text);
}

std::vector<std::uint8_t> Model::version_reply() const {
  std::vector<std::uint8_t> out(sysex_header.begin(), sysex_header.end());
  out.push_back(version_reply_code);
  const VersionHashes h = version_hashes();
  put_hash(out, h.ui);
  put_hash(out, h.usb);
  put_hash(out, h.voice);
  // Flipping the lowest bit keeps the byte below 80 hex, so the message stays well formed and only
  // the hash is wrong. Index 27 is the code's end at 7 plus two hashes of ten bytes.
  if (faults_.has(FaultKind::VersionCorrupt)) out[7 + 20] ^= 0x01;  // the voice hash's lowest group
  const std::string text = version_text();
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0xF7);
  return out;
}

void Model::clear_records() {
  clear_traffic();
  programming = {};
}

void Model::clear_traffic() {
  midi_received.clear();
  midi_sent.clear();
  serial_writes.clear();
  serial_opens.clear();
  written_files.clear();
  line_.clear_record();
}

void Model::power_cycle(time_point now) {
  unplugged_ = false;
  restart_usb(UsbMode::Program, now);
  // restart_usb has just set a later time; this overrides it, so the ports are there at once after
  // a power cycle.
  usb_ready_at_ = now;
  start_voice_program(now);
}

void Model::unplug() {
  unplugged_ = true;
  ++generation_;
  line_.reset();
  line_.close();
}

// The layout is the magic line, one byte for each mode, then the voice, UI and USB flash. load
// reads in the same order, so the two must change together.
std::expected<void, std::string> Model::save(const std::filesystem::path& file) const {
  std::vector<std::uint8_t> bytes(state_magic.begin(), state_magic.end());
  bytes.push_back(static_cast<std::uint8_t>(usb_mode_));
  bytes.push_back(static_cast<std::uint8_t>(voice_mode_));
  for (const auto* flash : {&voice_flash_, &ui_flash_, &usb_flash_}) bytes.insert(bytes.end(), flash->begin(), flash->end());
  return write_file_atomically(file, bytes);
}

std::expected<void, std::string> Model::load(const std::filesystem::path& file, time_point now) {
  constexpr std::size_t state_size = state_magic.size() + 2 + voice_flash_size + ui_flash_size + usb_flash_size;
  const auto read = read_regular_file(file, state_size);
  if (!read) return std::unexpected(read.error());
  const std::vector<std::uint8_t>& bytes = *read;
  const std::size_t modes = state_magic.size();
  // The length is tested first so that the magic and both mode bytes can be read. Modes above 1
  // are refused because they are cast to the enums below. All checks come before the first change,
  // so a failed load leaves the model as it was.
  if (bytes.size() < modes + 2 || !std::equal(state_magic.begin(), state_magic.end(), bytes.begin()) ||
      bytes[modes] > 1 || bytes[modes + 1] > 1) {
    return std::unexpected(file.string() + " is not a state file of the simulated synth");
  }
  if (bytes.size() != state_size) {
    return std::unexpected(file.string() + " has the wrong length for a state file of the simulated synth");
  }
  auto at = bytes.begin() + static_cast<std::ptrdiff_t>(modes + 2);
  for (auto* flash : {&voice_flash_, &ui_flash_, &usb_flash_}) {
    std::copy(at, at + static_cast<std::ptrdiff_t>(flash->size()), flash->begin());
    at += static_cast<std::ptrdiff_t>(flash->size());
  }
  unplugged_ = false;
  restart_usb(static_cast<UsbMode>(bytes[modes]), now);
  usb_ready_at_ = now;
  // Must follow the copying of the flash, since start_voice_program looks into the voice flash to
  // decide whether a peer runs.
  if (static_cast<VoiceMode>(bytes[modes + 1]) == VoiceMode::Bootloader) {
    start_bootloader();
  } else {
    start_voice_program(now);
  }
  return {};
}

}  // namespace vantrel_sim::detail
