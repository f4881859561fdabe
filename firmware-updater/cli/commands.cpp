/*
 * Carries out the terminal updater's check, update and watch runs on a platform whose MIDI,
 * serial, volume and clock services are handed in. An update counts the attached synths, asks for
 * the version, confirms if told to, runs the driver and can then verify; a watch repeats that for
 * one synth after another. A version answer is joined from two routes: the text from the view, and
 * the hashes from a tap between the version check and the MIDI library. While the driver writes, a
 * shared flag and a stop request link this code to the thread that takes Ctrl-C.
 */
#include "commands.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/synth_command.hpp"
#include "update_driver.hpp"
#include "util/fatal_error.hpp"
#include "util/log.hpp"
#include "version_check.hpp"
#include "version_reply.hpp"

namespace firmware_updater::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view product_name = "Vantrel";
constexpr std::uint16_t synth_vendor_id = 0x2E8A;
constexpr std::uint16_t synth_product_id = 0x1088;
constexpr auto port_poll = 250ms;

const auto& logger() {
  static const auto log = util::log::get("firmware_updater::cli");
  return log;
}

std::string hex(std::uint64_t value) {
  // A 64-bit value needs at most 16 hex digits and the terminator, so 24 bytes cannot overflow.
  // There is no prefix or padding: 255 gives "ff".
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// What the tap saw of one check: the reply's hashes, and how the connect went.
struct TapState {
  // Guards the fields below: the input handler fills in the hashes when a message arrives,
  // possibly on another thread than the one that reads them in ask_version.
  std::mutex mutex;
  std::optional<BoardHashes> hashes;
  // A tried flag is set whether or not the connect succeeded, so with the error beside it three
  // cases stay apart: no attempt, a failed attempt, an opened port.
  bool input_tried = false;
  bool output_tried = false;
  std::optional<std::string> input_error;
  std::optional<std::string> output_error;
};

// Forwards to the platform's MIDI, and shows each VersionReply to the tap before the version
// check's own handler sees it, so that the hashes are there once the text has changed.
class VersionTap final : public pemrin_core::MidiPortLibrary {
 public:
  // The state is shared, not owned by the tap alone, because the handler given to the MIDI library
  // keeps its own reference to it. `inner` is only referred to and must outlive the tap.
  VersionTap(pemrin_core::MidiPortLibrary& inner, std::shared_ptr<TapState> state)
      : inner_(inner), state_(std::move(state)) {}
  std::vector<pemrin_core::MidiPort> list_input_ports() override { return inner_.list_input_ports(); }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return inner_.list_output_ports(); }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort p) override { return inner_.input_port_name(p); }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort p) override { return inner_.output_port_name(p); }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort p, std::string_view name, pemrin_core::MidiInputHandler handler) override {
    // Captures the state and the handler by value and not `this`, so a message that arrives late
    // does not depend on the tap object still existing.
    auto tapped = [state = state_, handler = std::move(handler)](std::uint64_t at, std::span<const std::uint8_t> m) {
      if (const auto reply = pemrin_core::decode_version_reply(m)) {
        // Held for the store alone: the block ends before the real handler is called, so that
        // handler runs without this lock. A later reply replaces the hashes of an earlier one.
        const std::lock_guard lock(state->mutex);
        state->hashes = BoardHashes{reply->ui_hash, reply->usb_hash, reply->voice_hash};
      }
      handler(at, m);
    };
    auto input = inner_.connect_input(p, name, std::move(tapped));
    // Taken only after the connect has returned. The tapped handler locks the same mutex, so
    // holding it across the call could block a reply delivered while the port is being opened.
    const std::lock_guard lock(state_->mutex);
    state_->input_tried = true;
    if (!input) state_->input_error = input.error().text;
    return input;
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort p, std::string_view name) override {
    auto output = inner_.connect_output(p, name);
    const std::lock_guard lock(state_->mutex);
    state_->output_tried = true;
    if (!output) state_->output_error = output.error().text;
    return output;
  }

 private:
  pemrin_core::MidiPortLibrary& inner_;
  std::shared_ptr<TapState> state_;
};

bool is_synth_serial_port(const pemrin_core::SerialPortInfo& port) {
  // The type is tested first, so the vendor and product ids are compared for USB ports only.
  return port.type == pemrin_core::SerialPortType::Usb && port.vendor_id == synth_vendor_id &&
         port.product_id == synth_product_id;
}

std::size_t synth_midi_inputs(pemrin_core::MidiPortLibrary& midi) {
  std::size_t count = 0;
  for (const auto port : midi.list_input_ports()) {
    const auto name = midi.input_port_name(port);
    // A prefix match, since a system may append client or port numbers to the name. A port whose
    // name cannot be read is not counted.
    if (name && name->starts_with(product_name)) ++count;
  }
  return count;
}

bool synth_midi_present(pemrin_core::MidiPortLibrary& midi) {
  // Both directions are required: the version request goes out on one port and the reply comes in
  // on the other, so an input port alone is not enough to start a check.
  if (synth_midi_inputs(midi) == 0) return false;
  for (const auto port : midi.list_output_ports()) {
    const auto name = midi.output_port_name(port);
    if (name && name->starts_with(product_name)) return true;
  }
  return false;
}

// The drive names in GetLogicalDriveStringsW's form, without the empty ones.
std::vector<std::string> drive_roots(pemrin_core::Volumes& volumes) {
  // The call with an empty span only yields the length needed; the second call fills the buffer.
  // Two drives arrive as "C:\", NUL, "D:\", NUL, NUL, which the loop splits into "C:\" and "D:\".
  // A length of 0 gives an empty list.
  const std::uint32_t length = volumes.logical_drive_strings({});
  std::vector<char16_t> buffer(length, u'\0');
  (void)volumes.logical_drive_strings(buffer);
  std::vector<std::string> roots;
  std::string current;
  for (const char16_t c : buffer) {
    if (c == u'\0') {
      // The closing double NUL produces an empty string here, which must not become a root.
      if (!current.empty()) roots.push_back(current);
      current.clear();
    } else if (c < 0x80) {
      current += static_cast<char>(c);
    } else {
      current += '?';  // a root the update's own scan reads in full; here only counted
    }
  }
  // Keeps a last name that the buffer ends without a NUL.
  if (!current.empty()) roots.push_back(current);
  return roots;
}

struct Board {
  std::string_view name;   // in the lines
  std::string_view key;    // in --json
  // A pointer to member, so that one loop can read each board's hash out of a BoardHashes with
  // `hashes.*board.hash`.
  std::uint64_t BoardHashes::*hash;
};
constexpr Board boards[] = {
    {"UI board", "ui", &BoardHashes::ui},
    {"USB board", "usb", &BoardHashes::usb},
    {"voice processor", "voice", &BoardHashes::voice},
};

void result_json(TerminalView& view, std::string_view command, int status, std::string_view result,
                 std::optional<std::string_view> reason = std::nullopt) {
  // Built by hand in a fixed key order, for example
  // {"type":"result","command":"check","status":0,"result":"current"}. The reason key is left out
  // altogether when there is none, rather than written as null.
  std::string object = "{\"type\":\"result\",\"command\":" + json_string(command) + ",\"status\":" +
                       std::to_string(status) + ",\"result\":" + json_string(result);
  if (reason) object += ",\"reason\":" + json_string(*reason);
  view.json(object + "}");
}

// One line on standard error, also logged.
void complain(TextSink& errors, const std::string& text) {
  // The log gets the bare text; the program's name is put in front only for standard error, where
  // other programs' lines may stand beside it.
  VLOG_ERROR(logger(), "{}", text);
  errors.write("vantrel-update: " + text + "\n");
}

void show_versions(TerminalView& view, const VersionAnswer& answer) {
  // The target is set only for a downgrade, and its text then carries the mark. The JSON line
  // keeps the plain carried version instead and gives the downgrade as a flag of its own, so a
  // script need not parse the text.
  const std::string target = answer.target.value_or(std::string(firmware::firmware_version));
  view.say("Synth version: " + answer.synth);
  view.say("Carried version: " + target);
  view.json("{\"type\":\"version\",\"synth\":" + json_string(answer.synth) + ",\"carried\":" +
            json_string(firmware::firmware_version) + ",\"downgrade\":" + (answer.target ? "true" : "false") + "}");
}

}  // namespace

VersionAnswer ask_version(const pemrin_core::Platform& platform, TerminalView& view) {
  auto state = std::make_shared<TapState>();
  VersionTap tap(platform.midi, state);
  // Runs the check against the tap in place of the real MIDI library. What the check displayed is
  // then read back from the view, and what the tap noted from the shared state.
  check_version(view, tap, platform.clock);
  const auto shown = view.version();
  VersionAnswer answer;
  if (shown) {
    answer.synth = shown->synth;
    answer.target = shown->target;
  }
  // Still needed after the check has returned, because the handler holds the same state and may be
  // storing a reply.
  const std::lock_guard lock(state->mutex);
  answer.hashes = state->hashes;
  // Ports that opened without a reply leave another text than "Unknown", so no_synth stays empty
  // and the callers treat the synth as present but silent. The branches below follow the order of
  // connecting, input before output, and name the first step that did not succeed.
  if (!answer.hashes && answer.synth == "Unknown") {
    if (!state->input_tried) {
      answer.no_synth = "no MIDI input port whose name begins with Vantrel";
    } else if (state->input_error) {
      answer.no_synth = "its MIDI input port could not be opened (" + *state->input_error + ")";
    } else if (!state->output_tried) {
      answer.no_synth = "no MIDI output port whose name begins with Vantrel";
    } else {
      answer.no_synth = "its MIDI output port could not be opened (" + state->output_error.value_or("") + ")";
    }
  }
  return answer;
}

std::size_t count_synths(const pemrin_core::Platform& platform) {
  std::size_t serial = 0;
  // A serial listing that fails counts as no serial ports; the MIDI ports and boot drives are
  // still counted.
  if (auto ports = platform.serial.list_ports()) {
    serial = static_cast<std::size_t>(std::count_if(ports->begin(), ports->end(), is_synth_serial_port));
  }
  std::size_t drives = 0;
  for (const auto& root : drive_roots(platform.volumes)) {
    // The drive type is asked first, so a fixed or network drive is not searched for boot files.
    if (platform.volumes.drive_type(root) == pemrin_core::DriveType::Removable &&
        pemrin_core::is_uf2_boot_drive(platform.volumes, root)) {
      ++drives;
    }
  }
  platform.volumes.release_drives();
  // A running synth can show both a serial and a MIDI port, so the larger count is taken, not the
  // sum; boot drives are added on top. With 1 serial port, 1 MIDI input and 1 boot drive the
  // result is max(1, 1) + 1 = 2, which run_update_command refuses.
  return std::max(serial, synth_midi_inputs(platform.midi)) + drives;
}

int run_check(const pemrin_core::Platform& platform, const Streams& streams) {
  TerminalView& view = streams.view;
  const auto answer = ask_version(platform, view);
  // Status 1 is kept for a synth that could not be reached; one that was reached but is not
  // current, or gave no reply, ends with status 3 further down.
  if (answer.no_synth) {
    complain(streams.errors, "no synth found: " + *answer.no_synth);
    result_json(view, "check", exit_error, "no-synth", *answer.no_synth);
    return exit_error;
  }
  show_versions(view, answer);
  if (!answer.hashes) {
    view.say("The synth did not answer the version request: its firmware is taken to be 1.0.");
    result_json(view, "check", exit_update_available, "update-available", "no answer to the version request");
    return exit_update_available;
  }
  bool all_current = true;
  for (const auto& board : boards) {
    const std::uint64_t hash = (*answer.hashes).*board.hash;
    // The three boards are compared with one and the same carried hash, so a set is current only
    // when all three report that value.
    const bool current = hash == firmware::updater_version_hash;
    // Accumulates instead of leaving the loop, so that the boards after a mismatch are still
    // reported.
    all_current = all_current && current;
    view.say(std::string(board.name) + ": " + hex(hash) + ", carried " + hex(firmware::updater_version_hash) + ": " +
             (current ? "current" : "not current"));
    view.json("{\"type\":\"board\",\"board\":" + json_string(board.key) + ",\"hash\":" + json_string(hex(hash)) +
              ",\"carried\":" + json_string(hex(firmware::updater_version_hash)) +
              ",\"current\":" + (current ? "true" : "false") + "}");
  }
  view.say(all_current ? "Every board is current." : "An update is available.");
  const int status = all_current ? exit_ok : exit_update_available;
  result_json(view, "check", status, all_current ? "current" : "update-available");
  return status;
}

std::string first_interrupt_notice(std::int32_t stage) {
  // Copied into a string because the name is joined in twice below. The signal thread calls this
  // during an update, so it works from its argument alone and touches no state of the run.
  const std::string board(stage_board(stage));
  return "Ctrl-C: the " + board + " is being written (stage " + std::to_string(stage) + "/" +
         std::to_string(update_stage_count) + "). Press Ctrl-C again to stop; the " + board +
         " is then left for the next run.";
}

namespace {

// --verify: the synth's MIDI ports back, its answer, and each board's hash against the
// carried set's.
int verify(const pemrin_core::Platform& platform, const Streams& streams, std::chrono::milliseconds wait) {
  TerminalView& view = streams.view;
  view.say("Verifying...");
  VLOG_INFO(logger(), "Verifying: waiting for the synth's MIDI ports");
  const auto start = platform.clock.now();
  std::optional<VersionAnswer> answer;
  // The deadline is tested after an attempt, so there is at least one even with a wait of zero,
  // and a version check begun just before the deadline may run past it. Ports without a reply do
  // not end the loop: the synth may still be starting, and it is asked again after the poll
  // interval.
  for (;;) {
    if (synth_midi_present(platform.midi)) {
      answer = ask_version(platform, view);
      if (answer->hashes) break;
    }
    if (platform.clock.elapsed_since(start).to_chrono() >= wait) break;
    platform.clock.sleep(port_poll);
  }
  if (!answer || !answer->hashes) {
    // An empty `answer` means the ports were not seen together in any round; an answer without
    // hashes means they were, but no reply came. The seconds are cut to whole ones, so a wait of
    // 1500 ms reads "1 s".
    const std::string reason = answer ? "the synth did not answer the version request"
                                      : "the synth's MIDI ports did not come back within " +
                                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
    complain(streams.errors, "verify failed: " + reason);
    result_json(view, "update", exit_verify_failed, "verify-failed", reason);
    return exit_verify_failed;
  }
  std::vector<std::string> wrong;
  for (const auto& board : boards) {
    const std::uint64_t hash = (*answer->hashes).*board.hash;
    const bool current = hash == firmware::updater_version_hash;
    VLOG_INFO(logger(), "Verifying the {}: it reports {:x}, the carried set {:x}: {}", board.name, hash,
              firmware::updater_version_hash, current ? "equal" : "different");
    view.json("{\"type\":\"board\",\"board\":" + json_string(board.key) + ",\"hash\":" + json_string(hex(hash)) +
              ",\"carried\":" + json_string(hex(firmware::updater_version_hash)) +
              ",\"current\":" + (current ? "true" : "false") + "}");
    // Mismatches are gathered first, so that one error line names every board that differs, joined
    // with "; ".
    if (!current) {
      wrong.push_back("the " + std::string(board.name) + " reports " + hex(hash) + ", not the carried " +
                      hex(firmware::updater_version_hash));
    }
  }
  if (!wrong.empty()) {
    std::string reason;
    for (const auto& w : wrong) reason += (reason.empty() ? "" : "; ") + w;
    complain(streams.errors, "verify failed: " + reason);
    result_json(view, "update", exit_verify_failed, "verify-failed", reason);
    return exit_verify_failed;
  }
  // Success writes no result object here: run_update_command writes it, with "verified". The
  // failures above have already written theirs, so the caller must not add a second one.
  view.say("Verified: every board reports the carried set (" + hex(firmware::updater_version_hash) + ").");
  return exit_ok;
}

}  // namespace

int run_update_command(const pemrin_core::Platform& platform, const Streams& streams, const UpdateOptions& options,
                       const UpdateControl& control, UpdateReport* report) {
  TerminalView& view = streams.view;
  UpdateReport ignored;
  // Lets the rest of the function fill in the report without testing for null; without a caller's
  // report the values go into the local one and are dropped.
  UpdateReport& r = report != nullptr ? *report : ignored;
  const std::size_t synths = count_synths(platform);
  // Refused before a version request is sent or anything is written.
  if (synths > 1) {
    const std::string reason = std::to_string(synths) +
                               " synths are attached; attach only the one to update (the boot drive could belong to "
                               "either)";
    complain(streams.errors, reason);
    result_json(view, "update", exit_error, "refused", reason);
    r.reason = reason;
    return exit_error;
  }

  // As in the window, the check comes first: its reply tells the driver whether the USB
  // board is current.
  const auto before = ask_version(platform, view);
  r.before = before.synth;
  // Failing MIDI ports alone are no reason to give up: a synth counted by its serial port or boot
  // drive can still be updated. Only when nothing was counted either does the run end here.
  if (synths == 0 && before.no_synth) {
    r.reason = "no synth found: " + *before.no_synth;
    complain(streams.errors, "no synth found: " + *before.no_synth);
    result_json(view, "update", exit_error, "no-synth", *before.no_synth);
    return exit_error;
  }
  show_versions(view, before);
  // An empty function tests false, which is how --yes and the watch skip the question.
  if (options.confirm) {
    const std::string target = before.target.value_or(std::string(firmware::firmware_version));
    if (!options.confirm("Update the synth from " + before.synth + " to " + target + "? [y/N] ")) {
      complain(streams.errors, "not updated: nothing was written");
      result_json(view, "update", exit_error, "declined");
      return exit_error;
    }
  }

  VLOG_INFO(logger(), "Starting the update");
  std::optional<std::string> failure;
  {
    // Lives only for this block. The verify step afterwards gets the plain platform, so a stop
    // request reaches the driver's waits and calls but not the verification.
    const StoppablePlatform stoppable(platform, control.stop);
    // From here until the flag is cleared the signal thread answers a first Ctrl-C with a warning
    // instead of ending the process. The flag is cleared after the catch, so a failed update also
    // gives Ctrl-C its usual effect back.
    control.writing.store(true);
    try {
      run_update(view, stoppable.platform());
    } catch (const util::FatalErrorUnwind& end) {
      failure = end.message;
    }
    control.writing.store(false);
  }
  if (failure) {
    // A stop reaches this point as a failure like any other; the request itself tells the two
    // apart, giving status 130 instead of 1. A stop asked for too late to interrupt the driver
    // leaves no failure, and the run counts as updated.
    if (control.stop.requested()) {
      const std::int32_t stage = view.stage();
      const std::string reason = "stopped by the user in stage " + std::to_string(stage) + "/" +
                                 std::to_string(update_stage_count) + "; the " + std::string(stage_board(stage)) +
                                 " is left for the next run (" + *failure + ")";
      complain(streams.errors, reason);
      result_json(view, "update", exit_stopped, "stopped", reason);
      r.reason = reason;
      return exit_stopped;
    }
    r.reason = *failure;
    complain(streams.errors, *failure);
    result_json(view, "update", exit_error, "failed", *failure);
    return exit_error;
  }
  VLOG_INFO(logger(), "The update is done");
  // Without --verify this is taken from the carried set, not asked of the synth; the verify branch
  // replaces it with the text the view holds.
  r.after = std::string(firmware::firmware_version);
  if (options.verify) {
    const int status = verify(platform, streams, options.verify_wait);
    r.after = view.version() ? std::optional<std::string>(view.version()->synth) : std::nullopt;
    if (status != exit_ok) {
      r.reason = "verify failed";
      return status;
    }
  }
  result_json(view, "update", exit_ok, options.verify ? "verified" : "updated");
  return exit_ok;
}

std::string watch_counts(const WatchTally& tally) {
  // Loaded once, so that the number and the singular or plural cannot disagree if the tally
  // changes meanwhile: 1 gives "1 synth updated", 0 and 2 give "synths".
  const unsigned done = tally.done.load();
  return std::to_string(done) + (done == 1 ? " synth" : " synths") + " updated, " + std::to_string(tally.failed.load()) +
         " failed";
}

namespace {

bool synth_present(const pemrin_core::Platform& platform) {
  // Either sign is enough, unlike in synth_midi_present. A board that shows only a boot drive does
  // not count here, and a failed serial listing counts as absent.
  if (synth_midi_inputs(platform.midi) > 0) return true;
  const auto ports = platform.serial.list_ports();
  return ports && std::any_of(ports->begin(), ports->end(), is_synth_serial_port);
}

// Polls until `done` holds or `end` is asked for; false when it was asked for.
template <typename Done>
bool poll_until(const pemrin_core::Platform& platform, const StopControl& end, Done done) {
  // The end request is looked at before the condition in each round, so it wins when both hold.
  while (!end.requested()) {
    if (done()) return true;
    platform.clock.sleep(port_poll);
  }
  return false;
}

// The restart after RestoreUsbMidi takes the ports away for a moment: only an absence that
// lasts this long is an unplugged synth.
constexpr auto gone_for = std::chrono::seconds(2);

}  // namespace

int run_watch(const pemrin_core::Platform& platform, const Streams& streams, const UpdateOptions& options,
              const UpdateControl& control, WatchTally& tally, const StopControl& end) {
  TerminalView& view = streams.view;
  // A copy, because the caller's options are const and the question has to be removed: a watch
  // runs without anyone answering.
  UpdateOptions each = options;
  each.confirm = {};
  for (unsigned number = 1;; ++number) {
    view.say("Waiting for a synth (Ctrl-C ends)...");
    if (!poll_until(platform, end, [&] { return synth_present(platform); })) break;
    VLOG_INFO(logger(), "Watch: synth {} found", number);
    // Clears what the view kept of the previous synth before this one's run fills it again.
    view.reset();
    synth_usb_version_hash().store(0);  // this synth's own answer decides the USB skip
    const auto start = platform.clock.now();
    UpdateReport report;
    const int status = run_update_command(platform, streams, each, control, &report);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(platform.clock.elapsed_since(start).to_chrono());
    (status == exit_ok ? tally.done : tally.failed).fetch_add(1);
    // A failure that left no reason falls back on its status, as in "failed (status 1)".
    const std::string result = status == exit_ok ? (options.verify ? "verified" : "updated")
                                                 : "failed (" + report.reason.value_or("status " + std::to_string(status)) + ")";
    // Reads for example "Synth 3: 1.0 -> 2.0, 75 s, updated", with "?" for a version that is not
    // known.
    const std::string line = "Synth " + std::to_string(number) + ": " + (report.before.empty() ? "?" : report.before) +
                             " -> " + report.after.value_or("?") + ", " + std::to_string(seconds.count()) + " s, " + result;
    VLOG_INFO(logger(), "Watch: {}", line);
    view.say(line);
    view.json("{\"type\":\"synth\",\"number\":" + std::to_string(number) + ",\"before\":" + json_string(report.before) +
              ",\"after\":" + (report.after ? json_string(*report.after) : std::string("null")) + ",\"seconds\":" +
              std::to_string(seconds.count()) + ",\"status\":" + std::to_string(status) + "}");
    if (control.stop.requested()) break;  // a second Ctrl-C ends the watch with this synth
    view.say("Unplug the synth for the next one.");
    // Back after its restart first, then gone for a while: the restart itself is no unplug.
    const auto back_by = platform.clock.now() + options.verify_wait;
    (void)poll_until(platform, end, [&] { return synth_present(platform) || platform.clock.now() >= back_by; });
    // The wait above is bounded by verify_wait, so a synth that was unplugged at once, or never
    // restarts, does not hold up the watch. Its result can be ignored because the next poll looks
    // at `end` again.
    auto absent_since = platform.clock.now();
    bool was_absent = false;
    // Each sighting starts the absence afresh. Gone at 0 s, back at 1.5 s and gone again at 3 s
    // ends the wait at about 5 s, not at 2 s.
    if (!poll_until(platform, end, [&] {
          if (synth_present(platform)) {
            was_absent = false;
            return false;
          }
          if (!was_absent) absent_since = platform.clock.now();
          was_absent = true;
          return platform.clock.now() - absent_since >= gone_for;
        })) {
      break;
    }
  }
  const std::string counts = watch_counts(tally);
  VLOG_INFO(logger(), "Watch ended: {}", counts);
  view.say("Watch ended: " + counts + ".");
  // A watch that ended before any synth came has no failures either and returns 0.
  const int status = tally.failed.load() == 0 ? exit_ok : exit_error;
  view.json("{\"type\":\"result\",\"command\":\"watch\",\"status\":" + std::to_string(status) +
            ",\"result\":\"watched\",\"done\":" + std::to_string(tally.done.load()) +
            ",\"failed\":" + std::to_string(tally.failed.load()) + "}");
  return status;
}

}  // namespace firmware_updater::cli
