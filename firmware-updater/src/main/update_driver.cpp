#include "update_driver.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "util/fatal_error.hpp"
#include "util/flash_placement_offset.hpp"
#include "util/log.hpp"
#include "version_reply.hpp"

namespace firmware_updater {
namespace {

using pemrin_core::Duration;
using pemrin_core::UpdateError;

constexpr int connect_retries = 20;
constexpr Duration retry_pause = Duration::from_secs(1);
constexpr std::uint64_t usb_drive_scans = 20;
constexpr Duration usb_scan_pause = Duration::from_secs(1);
constexpr Duration board_timeout = Duration::from_secs(10);
constexpr std::uint64_t ui_flash_size = 0x200000;
constexpr std::uint64_t ui_flash_alignment = 2048;

const auto& logger() {
  static const auto log = util::log::get("firmware_updater");
  return log;
}

// Steps 1 and 2 of report_connection_error: the log line and the view.
void log_and_show(const UpdateError& error, UpdateView& view) {
  VLOG_ERROR(logger(), "{}", error.text());
  view.show_error(connection_error_message);
}

[[noreturn]] void end_run(std::string_view what, const UpdateError& error,
                          std::source_location where = std::source_location::current()) {
  util::fatal_error(std::string(what) + ": " + error.text(), where);
}

// Connects with `connect`, then retries up to 20 times, 1 s apart, logging each failure.
template <typename Connect>
auto connect_with_retries(Connect connect, decltype(connect()) first, std::string_view what,
                          pemrin_core::Clock& clock) {
  auto result = std::move(first);
  for (int retry = 0; retry < connect_retries && !result; ++retry) {
    VLOG_DEBUG(logger(), "Error opening {} connection: {}", what, result.error().text());
    clock.sleep(retry_pause);
    result = connect();
  }
  return result;
}

}  // namespace

UpdateError report_connection_error(UpdateError error, pemrin_core::MidiConnection* midi, UpdateView& view) {
  log_and_show(error, view);
  // The synth is asked to return to USB MIDI; whether it heard is not examined.
  if (midi != nullptr) (void)midi->send_command(pemrin_core::SynthCommand::RestoreUsbMidi);
  return error;
}

void run_update(UpdateView& view, const pemrin_core::Platform& platform) {
  const auto& log = logger();

  VLOG_DEBUG(log, "Updating USB firmware");
  view.set_stage(1);
  if (synth_usb_version_hash().load() == firmware::updater_version_hash) {
    VLOG_DEBUG(log, "USB firmware already updated, skipping");
  } else if (auto usb = pemrin_core::update_usb(firmware::usb_firmware(), view, usb_drive_scans, usb_scan_pause,
                                                platform.midi, platform.volumes, platform.clock);
             !usb) {
    end_run("Failed to update USB", report_connection_error(usb.error(), nullptr, view));
  }

  view.set_stage(2);
  view.set_status("Connecting...");
  view.set_busy(true);

  // Both first attempts come before any retry, so the serial port may already be open while
  // the MIDI retries run.
  const auto connect_midi = [&] {
    return pemrin_core::MidiConnection::connect(platform.midi, [](std::uint64_t, std::span<const std::uint8_t>) {});
  };
  const auto connect_serial = [&] { return pemrin_core::SerialConnection::connect(platform.serial, platform.clock); };
  auto midi_first = connect_midi();
  auto serial_first = connect_serial();

  auto midi = connect_with_retries(connect_midi, std::move(midi_first), "MIDI", platform.clock);
  if (!midi) {
    log_and_show(midi.error(), view);
    end_run("Failed to open MIDI connection", midi.error());
  }
  auto serial = connect_with_retries(connect_serial, std::move(serial_first), "serial", platform.clock);
  if (!serial) {
    // The MIDI connection is open, yet nothing is sent: the links never came up together.
    log_and_show(serial.error(), view);
    end_run("Failed to open serial connection", serial.error());
  }

  VLOG_DEBUG(log, "Uploading voice update firmware");
  if (auto r = pemrin_core::update_voice(firmware::voice_update_firmware(), *midi, *serial, view, board_timeout);
      !r) {
    end_run("Failed to update voice", report_connection_error(r.error(), &*midi, view));
  }

  VLOG_DEBUG(log, "Updating UI firmware");
  const auto data_offset =
      util::flash_placement_offset(firmware::ui_data_segment().size(), ui_flash_size, ui_flash_alignment);
  view.set_stage(3);
  const std::array segments{
      pemrin_core::FlashSegment{0, firmware::ui_program_segment()},
      pemrin_core::FlashSegment{static_cast<std::uint32_t>(data_offset), firmware::ui_data_segment()},
  };
  if (auto r = pemrin_core::update_ui(segments, *serial, view, board_timeout); !r) {
    end_run("Failed to update UI", report_connection_error(r.error(), &*midi, view));
  }

  VLOG_DEBUG(log, "Updating voice firmware");
  view.set_stage(4);
  if (auto r = pemrin_core::update_voice(firmware::voice_firmware(), *midi, *serial, view, board_timeout); !r) {
    end_run("Failed to update voice", report_connection_error(r.error(), &*midi, view));
  }

  VLOG_DEBUG(log, "Restoring USB MIDI");
  if (auto sent = midi->send_command(pemrin_core::SynthCommand::RestoreUsbMidi); !sent) {
    // The view is not told: the window stays in the updating state.
    util::fatal_error("Failed to send RestoreUsbMidi: " + sent.error().text);
  }
  // The MIDI connection closes before the window offers Exit, which ends the process at once:
  // a JACK client still active when its process ends holds up a server that runs its clients
  // in step (jackd --sync) until the server's timeout, and every other client with it.
  { const pemrin_core::MidiConnection closing = std::move(*midi); }
  view.show_done();
  // serial is released here, or by the OS if Exit comes first.
}

}  // namespace firmware_updater
