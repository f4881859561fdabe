// The synth's state and what it does with each message and byte, without locking or threads:
// the Synth facade holds it under its lock and hands it the clock's time. The USB board is in
// its program or in boot drive mode, and after each restart is absent until its restart time
// has passed; each restart (and a power cycle) starts a new generation, which ends every port
// and file opened before it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fault_plan.hpp"
#include "serial_line.hpp"
#include "stm32_bootloader.hpp"
#include "uf2_boot_rom.hpp"
#include "ui_update_peer.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {

class Model {
 public:
  explicit Model(SynthConfig config);

  const SynthConfig& config() const { return config_; }
  FaultPlan& faults() { return faults_; }

  // What of the USB board is there now.
  [[nodiscard]] bool usb_ports_present(time_point now) const;
  [[nodiscard]] bool boot_drive_present(time_point now) const;
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] bool unplugged() const { return unplugged_; }

  // One MIDI message from the host; the messages the synth answers with, in pieces of at most
  // 1024 bytes.
  std::vector<std::vector<std::uint8_t>> midi_receive(std::span<const std::uint8_t> message, time_point now);

  // One host write on the serial line; how many bytes the synth took (fewer once it is gone).
  std::size_t serial_receive(std::span<const std::uint8_t> bytes, time_point now);
  SerialLine& line() { return line_; }

  // Bytes of a file on the boot drive at the file's end; how many the drive took (fewer when
  // it went meanwhile). The partial block of each open file lives with the file (pending).
  std::size_t boot_drive_write(std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> bytes, time_point now);

  VersionHashes version_hashes() const;
  std::string version_text() const;
  std::vector<std::uint8_t> version_reply() const;

  UsbMode usb_mode() const { return usb_mode_; }
  VoiceMode voice_mode() const { return voice_mode_; }
  bool ui_peer_running() const { return voice_mode_ == VoiceMode::Program && peer_ != nullptr; }
  bool bootloader_synchronised() const { return voice_mode_ == VoiceMode::Bootloader && bootloader_->synchronised(); }
  std::uint64_t restore_usb_midi_count() const { return restore_count_; }

  const std::vector<std::uint8_t>& voice_flash() const { return voice_flash_; }
  const std::vector<std::uint8_t>& ui_flash() const { return ui_flash_; }
  const std::vector<std::uint8_t>& usb_flash() const { return usb_flash_; }

  // Records.
  std::vector<std::vector<std::uint8_t>> midi_received;
  std::vector<std::vector<std::uint8_t>> midi_sent;
  std::vector<SerialWrite> serial_writes;
  std::optional<pemrin_core::SerialSettings> serial_settings;
  std::vector<std::string> serial_opens;
  std::vector<WrittenFile> written_files;
  ProgrammingTiming programming;
  void clear_records();
  // The traffic records only (messages, writes, files), not the programming timing.
  void clear_traffic();

  void power_cycle(time_point now);
  // Unplugs the synth: nothing of it is there any more until a power cycle.
  void unplug();

  std::expected<void, std::string> save(const std::filesystem::path& file) const;
  std::expected<void, std::string> load(const std::filesystem::path& file, time_point now);

 private:
  void restart_usb(UsbMode mode, time_point now);
  void start_bootloader();
  void start_voice_program(time_point now);

  SynthConfig config_;
  FaultPlan faults_;
  std::vector<std::uint8_t> voice_flash_;
  std::vector<std::uint8_t> ui_flash_;
  std::vector<std::uint8_t> usb_flash_;

  UsbMode usb_mode_;
  VoiceMode voice_mode_;
  time_point usb_ready_at_{0};
  std::uint64_t generation_ = 0;
  bool unplugged_ = false;
  std::uint64_t restore_count_ = 0;
  std::uint64_t serial_bytes_taken_ = 0;
  std::uint64_t uf2_bytes_taken_ = 0;

  SerialLine line_;
  std::unique_ptr<Stm32Bootloader> bootloader_;
  std::unique_ptr<UiUpdatePeer> peer_;  // while the voice program is the update firmware
  Uf2BootRom boot_rom_;
};

}  // namespace vantrel_sim::detail
