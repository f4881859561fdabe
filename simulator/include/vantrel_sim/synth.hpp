// The simulated Vantrel: one model of the synth's state (the USB board, the voice processor with
// its STM32 system bootloader or the program its flash holds, the UI board's flash) driven by
// the bytes the updater sends, with faults chosen per run. It serves the updater's platform
// seams in-process (MIDI port library, serial port library, volumes) on the clock it is given,
// so that tests run on virtual time and the demo on real time; `vantrel-sim` serves the same
// model on a pseudo-terminal and JACK ports through the raw line access below.
//
// Everything the model does on the serial line happens inside the host's calls: a reply becomes
// ready at the time of the host's write plus the reply delay (plus the erase or write time), and
// a read with nothing ready sleeps on the clock until the next byte is ready or the port
// time-out has passed. With a VirtualClock every run gives the same bytes at the same times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/platform/serial_port_library.hpp"
#include "pemrin_core/platform/volumes.hpp"
#include "vantrel_sim/faults.hpp"

namespace vantrel_sim {

// The voice processor's flash: 2 MiB from 0x08000000 in 16 pages of 128 KiB; erased = 0xFF.
inline constexpr std::uint32_t voice_flash_base = 0x08000000;
inline constexpr std::size_t voice_flash_size = 0x200000;
inline constexpr std::size_t voice_page_size = 0x20000;
inline constexpr std::size_t voice_page_count = voice_flash_size / voice_page_size;
// What Get ID answers (AN3155): a part with 2 MiB of flash in 128 KiB sectors.
inline constexpr std::uint16_t voice_product_id = 0x0450;
// The bootloader version Get and Get Version report (AN3155 protocol version 3.1).
inline constexpr std::uint8_t bootloader_version = 0x31;

// The UI board's 2 MiB flash, offsets from 0; the peer erases it in 4 KiB sectors.
inline constexpr std::size_t ui_flash_size = 0x200000;
inline constexpr std::size_t ui_sector_size = 0x1000;

// The USB board's 2 MiB flash, seen through the RP2040's execute-in-place window at 0x10000000,
// as UF2 blocks address it.
inline constexpr std::uint32_t usb_flash_base = 0x10000000;
inline constexpr std::size_t usb_flash_size = 0x200000;

// The version hash a board reports when its flash holds its carried image
// (firmware::updater_version_hash), and the one it reports otherwise.
inline constexpr std::uint64_t carried_version_hash = 0x6BB932F970;
inline constexpr std::uint64_t other_version_hash = 0x3A51C07E2D;
// The version text the synth reports while all three boards hold the carried set
// (firmware::firmware_version), and the one it reports otherwise.
inline constexpr std::string_view carried_version_text = "V2.0";
inline constexpr std::string_view other_version_text = "V1.3";

// The synth's USB serial port ids.
inline constexpr std::uint16_t synth_vendor_id = 0x2E8A;
inline constexpr std::uint16_t synth_product_id = 0x1088;

enum class UsbMode : std::uint8_t {
  Program,    // MIDI ports and the serial port present
  BootDrive,  // the boot ROM's mass-storage mode: only the boot drive present
};

enum class VoiceMode : std::uint8_t {
  Program,     // runs what its flash holds; the UI-update peer when that is voice_update_firmware
  Bootloader,  // the STM32 system bootloader on the serial line
};

// What a board's flash holds when the model starts.
enum class FlashContents : std::uint8_t {
  Blank,    // all 0xFF
  Carried,  // the carried image(s) of the firmware set, the rest erased
  Old,      // a fixed older image of the same form (another version hash)
};

// How long the device takes. none() answers at once; realistic() is what the demo and the
// benchmarks use.
struct LinkTiming {
  std::chrono::nanoseconds reply_delay{0};          // from the host's write to each answer
  std::chrono::nanoseconds voice_erase_per_page{0};  // one 128 KiB page of the voice flash
  std::chrono::nanoseconds voice_write_per_chunk{0}; // one Write Memory into the voice flash
  std::chrono::nanoseconds ui_erase_per_sector{0};   // one 4 KiB sector of the UI flash
  std::chrono::nanoseconds ui_write_per_chunk{0};    // one chunk written into the UI flash
  std::chrono::nanoseconds usb_restart{0};           // from BootUsbMassStorage to the drive, and
                                                     // from the last UF2 block to the ports
  std::chrono::nanoseconds midi_reply_delay{0};      // from the host's MIDI send to the reply
                                                     // reaching its handler (which is always
                                                     // after the send has returned)

  static LinkTiming none() noexcept { return {}; }
  // About 1 ms per reply (serial and MIDI), 1 s per voice page erase, 0.1 ms per voice chunk,
  // 45 ms per UI sector erase, 0.5 ms per UI chunk, 1.5 s for the USB board to restart.
  static LinkTiming realistic() noexcept;
};

// A drive of the host besides the fixed drive "C:\" and the boot drive.
struct DriveSpec {
  std::string root;                             // "F:\"
  pemrin_core::DriveType type = pemrin_core::DriveType::Removable;
  struct File {
    std::string name;                           // in the root: "INFO_UF2.TXT"
    std::string contents;
  };
  std::vector<File> files;
  bool reads_fail = false;                      // files open, but every read fails
};

struct SynthConfig {
  UsbMode usb_mode = UsbMode::Program;
  VoiceMode voice_mode = VoiceMode::Program;
  FlashContents usb_flash = FlashContents::Old;
  FlashContents ui_flash = FlashContents::Old;
  // Carried means voice_firmware; voice_update_firmware can be put there with
  // voice_holds_update_firmware.
  FlashContents voice_flash = FlashContents::Old;
  bool voice_holds_update_firmware = false;  // overrides voice_flash: the update firmware, rest 0xFF

  // The text of the VersionReply. Unset: carried_version_text while all three boards hold
  // their carried images, other_version_text otherwise.
  std::optional<std::string> version_text{};

  LinkTiming timing = LinkTiming::none();
  std::vector<Fault> faults{};

  // MIDI: the synth's ports, listed after the other ports of each direction.
  std::string midi_input_name = "Vantrel MIDI 1";   // the host's input (the synth's output)
  std::string midi_output_name = "Vantrel MIDI 1";  // the host's output (the synth's input)
  bool midi_output_present = true;                  // false: the synth shows only an input port
  std::vector<std::string> other_midi_inputs{};     // listed first, silent
  std::vector<std::string> other_midi_outputs{};    // listed first, take everything

  // Serial: the synth's USB port (type Usb, 2E8A:1088) among other ports, which open as silent
  // lines. The synth's port is listed after the others.
  std::string serial_port_name = "COM5";
  std::vector<pemrin_core::SerialPortInfo> other_serial_ports{};

  // Volumes: "C:\" (fixed) and these drives, and the boot drive while the USB board is in boot
  // drive mode; listed in letter order as GetLogicalDriveStringsW does.
  std::vector<DriveSpec> drives{};
  std::string boot_drive_root = "E:\\";
};

// One host write as the synth's serial line received it.
using SerialWrite = std::vector<std::uint8_t>;

// A file that the host wrote on one of the drives, as it stood when its handle was closed
// (or the drive went).
struct WrittenFile {
  std::string path;  // as the host named it: "E:\firmware.uf2"
  std::vector<std::uint8_t> bytes;
};

// The programming phase of the voice flash: from the first Write Memory command to the ACK of
// the last data frame, in the model's clock time.
struct ProgrammingTiming {
  std::optional<pemrin_core::Clock::time_point> first_write_command;
  std::optional<pemrin_core::Clock::time_point> last_data_ack;
  std::uint64_t chunks = 0;  // data frames acknowledged
  std::uint64_t bytes = 0;   // data bytes written
  [[nodiscard]] std::optional<std::chrono::nanoseconds> duration() const {
    if (!first_write_command || !last_data_ack) return std::nullopt;
    return *last_data_ack - *first_write_command;
  }
};

struct VersionHashes {
  std::uint64_t ui = 0;
  std::uint64_t usb = 0;
  std::uint64_t voice = 0;
  friend bool operator==(const VersionHashes&, const VersionHashes&) = default;
};

// Whether file can be a state file, before anything starts: its folder exists and file is
// absent or a regular file. The error text names the path and what is wrong with it.
std::expected<void, std::string> check_state_file(const std::filesystem::path& file);

class Synth {
 public:
  Synth(pemrin_core::Clock& clock, SynthConfig config = {});
  ~Synth();
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  // The platform seams, served by this synth. They live as long as the synth; ports and files
  // opened through them must be released before it is destroyed.
  pemrin_core::MidiPortLibrary& midi();
  pemrin_core::SerialPortLibrary& serial();
  pemrin_core::Volumes& volumes();
  pemrin_core::Clock& clock();

  // --- Inspection (each call takes a consistent copy) ---
  UsbMode usb_mode();
  VoiceMode voice_mode();
  bool ui_peer_running();            // the voice processor runs voice_update_firmware's peer
  bool bootloader_synchronised();    // the bootloader has acknowledged 0x7F
  bool unplugged();                  // a fault took the synth away
  std::uint64_t restore_usb_midi_count();  // RestoreUsbMidi commands taken
  VersionHashes version_hashes();    // what a VersionReply would carry now
  std::string version_text();        // likewise

  std::vector<std::uint8_t> voice_flash();  // voice_flash_size bytes from voice_flash_base
  std::vector<std::uint8_t> ui_flash();     // ui_flash_size bytes from offset 0
  std::vector<std::uint8_t> usb_flash();    // usb_flash_size bytes from usb_flash_base

  // Every message the synth's MIDI input took (all bytes of each send), in order, and every
  // message it sent back.
  std::vector<std::vector<std::uint8_t>> midi_received();
  std::vector<std::vector<std::uint8_t>> midi_sent();
  // Every host write on the synth's serial port, as separate writes, in order (only the bytes
  // each write took); and every byte the synth put on the line, in order.
  std::vector<SerialWrite> serial_writes();
  std::vector<std::uint8_t> serial_output();
  // The settings of the last successful open of the synth's serial port.
  std::optional<pemrin_core::SerialSettings> serial_settings();
  // Names of the serial ports opened, in order (the synth's and the others).
  std::vector<std::string> serial_opens();
  // Every file written through volumes(), when its handle was closed, in order.
  std::vector<WrittenFile> written_files();
  ProgrammingTiming programming_timing();

  // Forgets the records above (not the state), for a test that looks at one phase.
  void clear_records();
  // Forgets the traffic records (messages, serial writes and output, files) but keeps the
  // programming timing: a transport that runs for long calls it so that memory stays bounded.
  void clear_traffic_records();

  // --- Driving the model from outside the seams ---
  // Power off and on: the USB board and the voice processor start their programs; flash stays.
  void power_cycle();

  // The device end of the serial line, for transports other than in-process (vantrel-sim's
  // pseudo-terminal). line_receive takes one chunk of bytes from the host at the clock's now
  // (dropped while the port is not there); line_take_ready hands out every byte whose ready time has come; line_next_ready says when
  // the next one will be (nothing queued: nullopt). line_present: the synth's serial port
  // exists now (not in boot drive mode, not unplugged).
  void line_receive(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> line_take_ready();
  std::optional<pemrin_core::Clock::time_point> line_next_ready();
  // How many bytes the synth has queued on the line, ready or not yet (its backlog), and
  // dropping them all with the work the device still had to do (the host flushed the line).
  std::size_t line_queued();
  void line_discard_queued();
  bool line_present();
  // The line is opened (the chatter fault starts) and closed by the transport.
  void line_open();
  void line_close();

  // The device end of MIDI for other transports: one message from the host; the messages the
  // synth answers with, in pieces of at most 1024 bytes. midi_present: the ports exist now.
  std::vector<std::vector<std::uint8_t>> midi_receive(std::span<const std::uint8_t> message);
  bool midi_present();

  // --- State file ---
  // The boards' modes and all three flashes, so that a second run meets the synth as the first
  // left it. The error text names the file and what went wrong. save writes a temporary file
  // beside file and renames it over file, so that any failure leaves the old state as it was;
  // both refuse a path that is not a regular file (a FIFO, a device, a folder, a link) at once.
  std::expected<void, std::string> save(const std::filesystem::path& file);
  std::expected<void, std::string> load(const std::filesystem::path& file);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel_sim
