// vantrel-update's commands against the simulated Vantrel on virtual time, through the terminal
// view: what a user reads, the exit status, the log, and what the synth holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "stoppable_platform.hpp"
#include "driver_fixture.hpp"
#include "firmware/images.hpp"
#include "update_driver.hpp"
#include "version_check.hpp"
#include "vantrel_sim/faults.hpp"

namespace firmware_updater::cli {
namespace {

using firmware_updater::testing::DriverTest;
using firmware_updater::testing::RecordingView;
using vantrel_sim::FlashContents;
using vantrel_sim::Synth;
using vantrel_sim::SynthConfig;

const std::string carried = "6bb932f970";
const std::string other = "3a51c07e2d";

SynthConfig all_carried() {
  SynthConfig config;
  config.usb_flash = FlashContents::Carried;
  config.ui_flash = FlashContents::Carried;
  config.voice_flash = FlashContents::Carried;
  return config;
}

SynthConfig with_fault(SynthConfig config, const char* fault) {
  config.faults.push_back(vantrel_sim::parse_fault(fault).value());
  return config;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A standard output that asks for the stop (the second Ctrl-C) once a stage's line shows.
class StopAtStage final : public TextSink {
 public:
  StopAtStage(StopControl& stop, std::string line) : stop_(stop), line_(std::move(line)) {}
  void write(std::string_view text) override {
    text_ += text;
    if (text.find(line_) != std::string_view::npos) stop_.request();
  }
  std::string text_;

 private:
  StopControl& stop_;
  std::string line_;
};

class CliTest : public DriverTest {
 protected:
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  Outcome check(Synth& synth, OutputMode mode = OutputMode::Plain) {
    StringSink out;
    StringSink err;
    TerminalView view(out, mode);
    Outcome o;
    o.status = run_check(platform(synth), Streams{view, err});
    o.out = out.text();
    o.err = err.text();
    return o;
  }

  Outcome update(Synth& synth, bool verify = false, OutputMode mode = OutputMode::Plain, bool terminal = false) {
    StringSink out(terminal);
    StringSink err;
    TerminalView view(out, mode);
    Outcome o;
    UpdateOptions options;
    options.verify = verify;
    o.status = run_update_command(platform(synth), Streams{view, err}, options, UpdateControl{stop_, writing_});
    o.out = out.text();
    o.err = err.text();
    return o;
  }

  pemrin_core::Platform platform(Synth& synth) { return {synth.midi(), synth.serial(), synth.volumes(), clock_}; }

  StopControl stop_;
  std::atomic<bool> writing_{false};
};

// check, on the synths a user meets: the lines and the exit status.
TEST_F(CliTest, CheckShowsEachBoardAgainstTheCarriedSet) {
  auto newer = SynthConfig{};
  newer.version_text = "V3.0";
  auto usb_old = all_carried();
  usb_old.usb_flash = FlashContents::Old;
  usb_old.version_text = "V2.0";
  const struct {
    const char* name;
    SynthConfig config;
    int status;
    std::string out;
  } cases[] = {
      {"current", all_carried(), 0,
       "Synth version: V2.0\nCarried version: V2.0\nUI board: " + carried + ", carried " + carried +
           ": current\nUSB board: " + carried + ", carried " + carried + ": current\nvoice processor: " + carried +
           ", carried " + carried + ": current\nEvery board is current.\n"},
      {"older", SynthConfig{}, 3,
       "Synth version: V1.3\nCarried version: V2.0\nUI board: " + other + ", carried " + carried +
           ": not current\nUSB board: " + other + ", carried " + carried + ": not current\nvoice processor: " +
           other + ", carried " + carried + ": not current\nAn update is available.\n"},
      {"newer", newer, 3,
       "Synth version: V3.0\nCarried version: V2.0 (DOWNGRADING!)\nUI board: " + other + ", carried " + carried +
           ": not current\nUSB board: " + other + ", carried " + carried + ": not current\nvoice processor: " +
           other + ", carried " + carried + ": not current\nAn update is available.\n"},
      {"USB board old", usb_old, 3,
       "Synth version: Corrupted\nCarried version: V2.0\nUI board: " + carried + ", carried " + carried +
           ": current\nUSB board: " + other + ", carried " + carried + ": not current\nvoice processor: " + carried +
           ", carried " + carried + ": current\nAn update is available.\n"},
      {"no answer", with_fault(all_carried(), "version-missing"), 3,
       "Synth version: 1.0\nCarried version: V2.0\n"
       "The synth did not answer the version request: its firmware is taken to be 1.0.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Synth synth(clock_, c.config);
    const auto o = check(synth);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// Hashes that disagree: "Corrupted", as the window shows it, and the damaged board not current.
TEST_F(CliTest, CheckOfCorruptedHashesShowsCorruptedAndTheBoardThatDiffers) {
  Synth synth(clock_, with_fault(all_carried(), "version-corrupt"));
  const auto o = check(synth);
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.out.find("Synth version: Corrupted\nCarried version: V2.0\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("USB board: " + carried + ", carried " + carried + ": current\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("voice processor: "), std::string::npos);
  EXPECT_EQ(count_of(o.out, ": not current"), 1U) << o.out;
}

// No synth: status 1 and the reason on standard error, nothing on standard output.
TEST_F(CliTest, CheckWithoutASynthEndsWithTheReason) {
  SynthConfig config;
  config.usb_mode = vantrel_sim::UsbMode::BootDrive;  // no MIDI ports at all
  Synth synth(clock_, config);
  const auto o = check(synth);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "vantrel-update: no synth found: no MIDI input port whose name begins with Vantrel\n");
}

// The whole update: every board written, the window's log lines, the done text and status 0.
TEST_F(CliTest, UpdateRunsTheWindowsUpdateAndLogsItsLines) {
  // The window's run on a synth of the same state: the lines to match.
  std::vector<std::string> window_lines;
  {
    Synth synth(clock_);
    RecordingView view;
    run_worker([&] { check_version(view, synth.midi(), clock_); });
    run_worker([&] { run_update(view, platform(synth)); });
    for (const auto& line : capture_.lines()) {
      if (line.find("[firmware_updater::cli]") == std::string::npos) window_lines.push_back(line);
    }
    capture_.reset();
  }
  synth_usb_version_hash().store(0);
  Synth synth(clock_);
  const auto o = update(synth);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const auto c = vantrel_sim::carried_version_hash;
  EXPECT_EQ(synth.version_hashes(), (vantrel_sim::VersionHashes{c, c, c}));
  EXPECT_EQ(synth.restore_usb_midi_count(), 1U);

  std::vector<std::string> lines;
  for (const auto& line : capture_.lines()) {
    if (line.find("[firmware_updater::cli]") == std::string::npos) lines.push_back(line);
  }
  // The CLI's own preflight (the drive scan for a second synth) comes first.
  ASSERT_GE(lines.size(), window_lines.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(window_lines.size()), lines.end()),
            window_lines);

  const std::string expected_start =
      "Synth version: V1.3\nCarried version: V2.0\nStage 1/4: USB board\n  Connecting...\n  Programming...\n"
      "Stage 2/4: voice processor (update firmware)\n  Connecting...\n";
  EXPECT_EQ(o.out.substr(0, expected_start.size()), expected_start);
  for (const char* stage : {"Stage 3/4: UI board\n", "Stage 4/4: voice processor\n", "  100%\n"}) {
    EXPECT_NE(o.out.find(stage), std::string::npos) << stage;
  }
  EXPECT_TRUE(o.out.ends_with("  100%\nAll done, bleep away!\n")) << o.out;
  EXPECT_EQ(o.out.find('\r'), std::string::npos);
}

// A USB board that reports the carried set is skipped, as in the window.
TEST_F(CliTest, UpdateSkipsACurrentUsbBoard) {
  SynthConfig config;
  config.usb_flash = FlashContents::Carried;
  Synth synth(clock_, config);
  const auto o = update(synth);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(synth.written_files().empty());
  EXPECT_NE(o.out.find("Stage 1/4: USB board\nStage 2/4"), std::string::npos) << o.out;
  const auto lines = lines_of("firmware_updater");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG [firmware_updater] USB firmware already updated, skipping"),
            lines.end());
}

// On a terminal the bar is redrawn in place; elsewhere there are only whole lines.
TEST_F(CliTest, TheBarIsRedrawnOnlyOnATerminal) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    synth_usb_version_hash().store(0);
    Synth synth(clock_);
    const auto o = update(synth, false, terminal ? OutputMode::Redraw : OutputMode::Plain, terminal);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("\r\x1b[K[3/4] UI board: Programming... [") != std::string::npos, terminal);
    EXPECT_EQ(o.out.find("] 100%") != std::string::npos, terminal);
    EXPECT_EQ(o.out.find('\r') == std::string::npos, !terminal);
    // Redraws only when the shown percent changes: a few hundred, not one per chunk.
    if (terminal) {
      EXPECT_LT(count_of(o.out, "\r"), 1000U);
    }
  }
}

// A failure of each kind ends with the window's error message, the driver's reason and 1.
TEST_F(CliTest, AFaultEndsWithItsErrorTextAndStatusOne) {
  const struct {
    const char* fault;
    const char* reason;  // the start of the line on standard error
  } cases[] = {
      {"nack-sync", "vantrel-update: Failed to update voice: ConnectionError\n"},
      {"silent-ui-chunk", "vantrel-update: Failed to update UI: Timeout\n"},
      {"device-gone:5000", "vantrel-update: Failed to update voice: IoError ("},
      {"drive-gone", "vantrel-update: Failed to update USB: IoError ("},
      {"midi-port-held", "vantrel-update: Failed to update USB: ConnectionError\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    synth_usb_version_hash().store(0);
    Synth synth(clock_, with_fault(SynthConfig{}, c.fault));
    const auto o = update(synth);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.reason)) << o.err;
    EXPECT_EQ(count_of(o.err, "\n"), 1U) << o.err;
    EXPECT_NE(o.out.find(std::string(connection_error_message) + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("All done"), std::string::npos);
  }
}

// --verify: the synth asked again after the update; a board whose flash kept its old image is
// named, with status 4, and the log says what was compared.
TEST_F(CliTest, VerifyNamesABoardThatDoesNotReportTheCarriedSet) {
  const struct {
    const char* name;
    SynthConfig config;
    int status;
    std::string err;
  } cases[] = {
      {"written", SynthConfig{}, 0, ""},
      {"UI flash stuck", with_fault(SynthConfig{}, "ui-flash-stuck"), 4,
       "vantrel-update: verify failed: the UI board reports " + other + ", not the carried " + carried + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synth_usb_version_hash().store(0);
    capture_.reset();
    Synth synth(clock_, c.config);
    const auto o = update(synth, true);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_NE(o.out.find("All done, bleep away!\nVerifying...\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Verified: every board reports the carried set") != std::string::npos, c.status == 0);
    const auto lines = lines_of("firmware_updater::cli");
    const std::string ui_line = std::string("INFO [firmware_updater::cli] Verifying the UI board: it reports ") +
                                (c.status == 0 ? carried : other) + ", the carried set " + carried +
                                (c.status == 0 ? ": equal" : ": different");
    EXPECT_NE(std::find(lines.begin(), lines.end(), ui_line), lines.end()) << ui_line;
  }
}

// Two synths attached: refused before anything is sent or written.
TEST_F(CliTest, UpdateRefusesWhenMoreThanOneSynthIsAttached) {
  SynthConfig config;
  config.other_serial_ports.push_back(
      {"COM9", pemrin_core::SerialPortType::Usb, vantrel_sim::synth_vendor_id, vantrel_sim::synth_product_id});
  Synth synth(clock_, config);
  const auto o = update(synth);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "vantrel-update: 2 synths are attached; attach only the one to update (the boot drive could belong to "
            "either)\n");
  EXPECT_TRUE(synth.midi_received().empty());
  EXPECT_TRUE(synth.serial_opens().empty());
  EXPECT_TRUE(synth.written_files().empty());
}

// The second Ctrl-C during stage 3: the UI board's procedure ends, the synth is told to return
// to USB MIDI, the status is 130, and the next run completes on the synth as it was left.
TEST_F(CliTest, AStopDuringStageThreeRestoresUsbMidiAndTheNextRunCompletes) {
  Synth synth(clock_);
  {
    StopAtStage out(stop_, "Stage 3/4");
    StringSink err;
    TerminalView view(out, OutputMode::Plain);
    const int status =
        run_update_command(platform(synth), Streams{view, err}, UpdateOptions{}, UpdateControl{stop_, writing_});
    EXPECT_EQ(status, 130);
    EXPECT_EQ(err.text(),
              "vantrel-update: stopped by the user in stage 3/4; the UI board is left for the next run (Failed to "
              "update UI: IoError (Stopped by the user))\n");
    EXPECT_EQ(synth.restore_usb_midi_count(), 1U);
    EXPECT_FALSE(writing_.load());
  }
  stop_.reset();
  synth_usb_version_hash().store(0);
  const auto o = update(synth, true);
  EXPECT_EQ(o.status, 0) << o.err;
  const auto c = vantrel_sim::carried_version_hash;
  EXPECT_EQ(synth.version_hashes(), (vantrel_sim::VersionHashes{c, c, c}));
}

// A bench where synths are plugged in one after another: each is there until it has been told
// to return to USB MIDI; then it restarts (gone for a few listings of its ports, under a
// second), is back for a while, and is unplugged: nothing is there for a while, then the next.
// After the last one, the watch is asked to end.
class Bench final : public pemrin_core::MidiPortLibrary,
                    public pemrin_core::SerialPortLibrary,
                    public pemrin_core::Volumes {
 public:
  // The restart begins at the restart_at-th listing after RestoreUsbMidi and lasts restart_for
  // listings (a listing is a quarter second of the watch's polls).
  Bench(std::vector<Synth*> synths, StopControl& end, unsigned restart_at, unsigned restart_for)
      : synths_(std::move(synths)), end_(end), restart_at_(restart_at), restart_for_(restart_for) {}

  std::vector<pemrin_core::MidiPort> list_input_ports() override {
    tick();
    return now() ? now()->midi().list_input_ports() : std::vector<pemrin_core::MidiPort>{};
  }
  std::vector<pemrin_core::MidiPort> list_output_ports() override {
    return now() ? now()->midi().list_output_ports() : std::vector<pemrin_core::MidiPort>{};
  }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort p) override {
    return now() ? now()->midi().input_port_name(p) : std::nullopt;
  }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort p) override {
    return now() ? now()->midi().output_port_name(p) : std::nullopt;
  }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort p, std::string_view name, pemrin_core::MidiInputHandler h) override {
    return now()->midi().connect_input(p, name, std::move(h));
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort p, std::string_view name) override {
    return now()->midi().connect_output(p, name);
  }
  std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> list_ports() override {
    return now() ? now()->serial().list_ports() : std::vector<pemrin_core::SerialPortInfo>{};
  }
  std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> open(
      const std::string& name, const pemrin_core::SerialSettings& settings) override {
    return now()->serial().open(name, settings);
  }
  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    return now() ? now()->volumes().logical_drive_strings(buffer) : 0;
  }
  pemrin_core::DriveType drive_type(const std::string& root) override { return now()->volumes().drive_type(root); }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> open_read(const std::string& path) override {
    return now()->volumes().open_read(path);
  }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> create_write(
      const std::string& path) override {
    return now()->volumes().create_write(path);
  }

 private:
  Synth* now() { return gap_ == 0 && index_ < synths_.size() ? synths_[index_] : nullptr; }
  void tick() {
    if (gap_ > 0) {
      if (--gap_ == 0 && index_ >= synths_.size()) end_.request();
      return;
    }
    if (index_ >= synths_.size() || synths_[index_]->restore_usb_midi_count() == 0) return;
    ++after_;
    if (after_ == restart_at_) {
      gap_ = restart_for_;
    } else if (after_ > restart_at_ + 40) {
      ++index_;
      after_ = 0;
      gap_ = 40;  // unplugged: 40 listings, 10 s of the watch's polls
    }
  }
  std::vector<Synth*> synths_;
  StopControl& end_;
  unsigned restart_at_;
  unsigned restart_for_;
  std::size_t index_ = 0;
  unsigned after_ = 0;
  unsigned gap_ = 0;
};

// --watch: two synths one after the other, the second failing; a summary line each and the
// count at the end. The first one's restart after the update is no unplug, whether it comes at
// once and lasts longer than the wait for an unplug (3 s), or comes a moment later and is short.
TEST_F(CliTest, WatchUpdatesOneSynthAfterAnotherAndCountsThem) {
  const struct {
    const char* name;
    unsigned restart_at;
    unsigned restart_for;
  } restarts[] = {{"at once, long", 1, 12}, {"a moment later, short", 3, 3}};
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.name);
    synth_usb_version_hash().store(0);
    Synth first(clock_);
    Synth second(clock_, with_fault(SynthConfig{}, "silent-ui-chunk"));
    StopControl end;
    Bench bench({&first, &second}, end, restart.restart_at, restart.restart_for);
    const pemrin_core::Platform platform{bench, bench, bench, clock_};
    StringSink out;
    StringSink err;
    TerminalView view(out, OutputMode::Plain);
    WatchTally tally;
    UpdateOptions options;
    options.confirm = [](std::string_view) { return false; };  // never asked in a watch
    const int status = run_watch(platform, Streams{view, err}, options, UpdateControl{stop_, writing_}, tally, end);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tally.done.load(), 1U);
    EXPECT_EQ(tally.failed.load(), 1U);
    const auto c = vantrel_sim::carried_version_hash;
    EXPECT_EQ(first.version_hashes(), (vantrel_sim::VersionHashes{c, c, c}));
    const std::string text = out.text();
    EXPECT_NE(text.find("\nSynth 1: V1.3 -> V2.0, "), std::string::npos) << text;
    EXPECT_NE(text.find(" s, updated\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSynth 2: V1.3 -> ?, "), std::string::npos) << text;
    EXPECT_NE(text.find(" s, failed (Failed to update UI: Timeout)\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Waiting for a synth (Ctrl-C ends)...\nWatch ended: 1 synth updated, 1 failed.\n"))
        << text;
    EXPECT_EQ(count_of(text, "Waiting for a synth"), 3U);
  }
}

TEST(CliNotice, TheFirstCtrlCNamesTheBoardBeingWritten) {
  EXPECT_EQ(first_interrupt_notice(3),
            "Ctrl-C: the UI board is being written (stage 3/4). Press Ctrl-C again to stop; the UI board is then left "
            "for the next run.");
}


// The drives a search mounted are given back through the stop's wrapper too: at a search's end,
// and at the process's end (the exit hook), when a search on another thread must mount no more.
TEST_F(CliTest, TheStoppablePlatformPassesBothDriveReleasesOn) {
  class CountingVolumes final : public pemrin_core::Volumes {
   public:
    explicit CountingVolumes(pemrin_core::Volumes& inner) : inner_(inner) {}
    std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
      return inner_.logical_drive_strings(buffer);
    }
    pemrin_core::DriveType drive_type(const std::string& root) override { return inner_.drive_type(root); }
    std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> open_read(
        const std::string& path) override {
      return inner_.open_read(path);
    }
    std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> create_write(
        const std::string& path) override {
      return inner_.create_write(path);
    }
    void release_drives() override { ++released; }
    void close_drives() override { ++closed; }
    int released = 0;
    int closed = 0;

   private:
    pemrin_core::Volumes& inner_;
  };
  Synth synth(clock_);
  CountingVolumes volumes(synth.volumes());
  const StoppablePlatform stoppable({synth.midi(), synth.serial(), volumes, clock_}, stop_);
  stoppable.platform().volumes.release_drives();
  stoppable.platform().volumes.close_drives();
  EXPECT_EQ(volumes.released, 1);
  EXPECT_EQ(volumes.closed, 1);
}
}  // namespace
}  // namespace firmware_updater::cli
