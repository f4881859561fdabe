// The update driver against the simulated Vantrel: the order of a whole run, the USB skip,
// the link retries, and what each failure leaves in the log, the view and the synth.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/synth_command.hpp"
#include "update_driver.hpp"
#include "version_check.hpp"
#include "watched_midi.hpp"

namespace firmware_updater::testing {
namespace {

using Lines = std::vector<std::string>;
using vantrel_sim::Synth;
using vantrel_sim::SynthConfig;

// The serial port library of a machine without the synth's serial port.
class NoSerialPorts final : public pemrin_core::SerialPortLibrary {
 public:
  // The empty braces make a successful result holding an empty vector, so listing works and finds
  // nothing; only open reports an error.
  std::expected<std::vector<pemrin_core::SerialPortInfo>, std::string> list_ports() override { return {}; }
  std::expected<std::unique_ptr<pemrin_core::SerialPort>, pemrin_core::SerialOpenError> open(
      const std::string&, const pemrin_core::SerialSettings&) override {
    // Every name and setting fails the same way, so each attempt of the driver to open the link
    // ends in an error and its retries run out.
    return std::unexpected(pemrin_core::SerialOpenError{pemrin_core::IoErrorKind::NotFound, "no such port"});
  }
};

// Copies the span into a vector, because std::span has no equality operator and the synth's
// records are compared as whole byte vectors.
std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// True when the image lies in the flash from offset `at`; bytes after it are not looked at. The
// size test comes first and short-circuits, so std::equal never reads past the end of a flash that
// is too short.
bool holds(const std::vector<std::uint8_t>& flash, std::size_t at, std::span<const std::uint8_t> image) {
  return flash.size() >= at + image.size() && std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
}

// Counts exact matches of the whole line, level and target included. The cast turns std::count's
// signed result into the unsigned type that the expected values such as 20u have.
std::size_t count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The one text the window gets for the failures tested here, whether a link never opened or a
// board step failed; the log carries the specific error.
const std::string connection_message(connection_error_message);

// One run of the driver on the update worker, as the Start handler begins it.
class UpdateDriverTest : public DriverTest {
 protected:
  // The worker's lambda holds view_ and the platform by reference, and the tests read view_ as
  // soon as this returns, so the run has to be over by then. The synth and any wrapper named in
  // the platform must outlive the call too.
  void run_update_on(const pemrin_core::Platform& platform) {
    run_worker([&] { run_update(view_, platform); });
  }

  // GoogleTest builds a new fixture for each test, so the record starts empty; a test that runs
  // the driver more than once has to replace it itself.
  RecordingView view_;
};

// Unlike the tests that store the carried hash first, this one leaves synth_usb_version_hash
// alone, so stage 1 really goes through the USB board instead of skipping it.
TEST_F(UpdateDriverTest, ASuccessfulRunUpdatesEveryBoardInOrderAndEndsDone) {
  Synth synth(clock_);
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);

  // The USB board ran (its hash was 0) and every board holds its carried image.
  const auto carried = vantrel_sim::carried_version_hash;
  EXPECT_EQ(synth.version_hashes(), (vantrel_sim::VersionHashes{carried, carried, carried}));
  // back() on an empty vector is undefined, so the test stops here if no file was written.
  ASSERT_FALSE(synth.written_files().empty());
  EXPECT_EQ(synth.written_files().back().path, "E:\\firmware.uf2");
  EXPECT_EQ(synth.written_files().back().bytes, bytes(firmware::usb_firmware()));
  // The voice board is programmed twice, in stage 2 with the voice update firmware (1 page erased)
  // and in stage 4 with this image (6 pages erased). Finding this image at 0 shows that the second
  // pass replaced the first.
  EXPECT_TRUE(holds(synth.voice_flash(), 0, firmware::voice_firmware()));
  EXPECT_TRUE(holds(synth.ui_flash(), 0, firmware::ui_program_segment()));
  // The UI image comes in two segments, the program at 0 and the data at 0x1A5000. That fits the
  // two "Programming..." posts expected in stage 3, where the other stages have one.
  EXPECT_TRUE(holds(synth.ui_flash(), 0x1A5000, firmware::ui_data_segment()));
  EXPECT_EQ(synth.restore_usb_midi_count(), 1u);
  // Checked as the last message received, so nothing may follow the restore on the MIDI link.
  EXPECT_EQ(synth.midi_received().back(), bytes(pemrin_core::synth_command_bytes(pemrin_core::SynthCommand::RestoreUsbMidi)));

  // The posts of the driver and the procedures, in order: each stage's status and busy
  // display, ending done after a full bar.
  EXPECT_EQ(view_.posts_but_progress(), (std::vector<Post>{
                                            Stage{1, 4},
                                            Status{"Connecting..."},
                                            Busy{true},
                                            Status{"Programming..."},
                                            Stage{2, 4},
                                            Status{"Connecting..."},
                                            Busy{true},
                                            Status{"Connecting..."},
                                            Busy{true},
                                            Status{"Erasing..."},
                                            Status{"Programming..."},
                                            Busy{false},
                                            Stage{3, 4},
                                            Status{"Connecting..."},
                                            Busy{true},
                                            Status{"Erasing..."},
                                            Status{"Programming..."},
                                            Busy{false},
                                            Status{"Programming..."},
                                            Busy{false},
                                            Stage{4, 4},
                                            Status{"Connecting..."},
                                            Busy{true},
                                            Status{"Erasing..."},
                                            Status{"Programming..."},
                                            Busy{false},
                                            Done{},
                                        }));
  // The ordered list above leaves the fractions out, so the end of the bar is checked separately:
  // the last fraction posted must be 1.
  const auto progress = view_.posts_of<Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back().fraction, 1.0F);

  // The driver's own lines and the posts' lines, in order.
  EXPECT_EQ(lines_of("firmware_updater"), (Lines{
                                              "DEBUG [firmware_updater] Updating USB firmware",
                                              "DEBUG [firmware_updater] Setting stage to Some(1)/4",
                                              "DEBUG [firmware_updater] Setting status to Connecting...",
                                              "DEBUG [firmware_updater] Setting status to Programming...",
                                              "DEBUG [firmware_updater] Setting stage to Some(2)/4",
                                              "DEBUG [firmware_updater] Setting status to Connecting...",
                                              "DEBUG [firmware_updater] Uploading voice update firmware",
                                              "DEBUG [firmware_updater] Setting status to Connecting...",
                                              "DEBUG [firmware_updater] Setting status to Erasing...",
                                              "DEBUG [firmware_updater] Setting status to Programming...",
                                              "DEBUG [firmware_updater] Updating UI firmware",
                                              "DEBUG [firmware_updater] Setting stage to Some(3)/4",
                                              "DEBUG [firmware_updater] Setting status to Connecting...",
                                              "DEBUG [firmware_updater] Setting status to Erasing...",
                                              "DEBUG [firmware_updater] Setting status to Programming...",
                                              "DEBUG [firmware_updater] Setting status to Programming...",
                                              "DEBUG [firmware_updater] Updating voice firmware",
                                              "DEBUG [firmware_updater] Setting stage to Some(4)/4",
                                              "DEBUG [firmware_updater] Setting status to Connecting...",
                                              "DEBUG [firmware_updater] Setting status to Erasing...",
                                              "DEBUG [firmware_updater] Setting status to Programming...",
                                              "DEBUG [firmware_updater] Restoring USB MIDI",
                                          }));
  // Called on the spot to build a constant list. It keeps the INFO lines, one per phase of the
  // board procedures, and drops that target's other levels.
  const auto phases = [&] {
    Lines out;
    for (const auto& line : lines_of("pemrin_core::firmware_update")) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind("INFO ", 0) == 0) out.push_back(line);
    }
    return out;
  }();
  // Stages 2 and 4 both connect to voice and differ here by the pages erased, 1 and then 6, which
  // proves their order around the UI step.
  EXPECT_EQ(phases, (Lines{
                        "INFO [pemrin_core::firmware_update] Connecting to USB",
                        "INFO [pemrin_core::firmware_update] Connecting to voice",
                        "INFO [pemrin_core::firmware_update] Erasing voice: 1 pages",
                        "INFO [pemrin_core::firmware_update] Programming voice",
                        "INFO [pemrin_core::firmware_update] Connecting to UI",
                        "INFO [pemrin_core::firmware_update] Erasing UI",
                        "INFO [pemrin_core::firmware_update] Programming UI",
                        "INFO [pemrin_core::firmware_update] Programming UI",
                        "INFO [pemrin_core::firmware_update] Connecting to voice",
                        "INFO [pemrin_core::firmware_update] Erasing voice: 6 pages",
                        "INFO [pemrin_core::firmware_update] Programming voice",
                    }));
}

// Exit, offered once done shows, ends the process at once: the MIDI connection has closed by
// then (a JACK client still active when its process ends holds up a server that runs its
// clients in step, and every other client with it).
TEST_F(UpdateDriverTest, TheMidiConnectionClosesBeforeDoneShows) {
  Synth synth(clock_);
  // One entry per close of the connection, true if Done had been posted by then. It is declared
  // before midi, whose callback writes to it, so it is destroyed after it.
  std::vector<bool> done_shown_at_close;
  WatchedMidi midi(synth.midi(), false, [&] { done_shown_at_close.push_back(!view_.posts_of<Done>().empty()); });
  // With the carried hash stored the driver skips the USB board, although this synth's
  // configuration was left at its defaults: the stored value decides.
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{midi, synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);

  // Without this check a run that failed would also close with no Done posted, and the comparison
  // below would pass for the wrong reason.
  ASSERT_EQ(view_.posts_of<Done>().size(), 1u);
  // Comparing the whole vector demands exactly one close as well as its order before Done.
  EXPECT_EQ(done_shown_at_close, std::vector<bool>{false});
}

// The synth's own word on a whole run: the version check of the next start finds every board
// at the carried set. Where the driver put each image is judged by the synth alone.
TEST_F(UpdateDriverTest, AfterASuccessfulRunTheNextVersionCheckFindsTheCarriedSet) {
  Synth synth(clock_);
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);
  // The version check below says something about a whole run only if that run reached its end, so
  // a failed update stops the test here.
  ASSERT_EQ(view_.posts().back(), Post{Done{}});

  // Drops the update's lines, so that those counted below come from the check alone.
  capture_.reset();
  // A view of its own keeps the update's posts out of the exact comparison with a single Version
  // post.
  RecordingView check_view;
  // Runs against the same synth object, so the hashes it reports come from what the update just
  // wrote.
  run_worker([&] { check_version(check_view, synth.midi(), clock_); });
  EXPECT_EQ(count(lines_of("firmware_updater"),
                  "DEBUG [firmware_updater] Got version hashes: UI 6bb932f970, USB 6bb932f970, Voice 6bb932f970"),
            1u);
  // The carried version, not a downgrade.
  EXPECT_EQ(check_view.posts(), (std::vector<Post>{Version{"V2.0", std::nullopt}}));
  // This shared value is what run_update consults for the USB skip, so an update started after
  // this check would skip the USB board.
  EXPECT_EQ(synth_usb_version_hash().load(), firmware::updater_version_hash);
}

TEST_F(UpdateDriverTest, TheCarriedUsbHashSkipsTheUsbBoard) {
  SynthConfig config;
  // Puts the simulated board in the state that the hash stored below claims, so skipping it leaves
  // nothing out of date.
  config.usb_flash = vantrel_sim::FlashContents::Carried;
  Synth synth(clock_, config);
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);

  const Lines lines = lines_of("firmware_updater");
  // Forming begin() + 4 on a shorter vector would be undefined, so the length is asserted before
  // the first four lines are copied out. Later lines are left to other tests.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), (Lines{
                                                         "DEBUG [firmware_updater] Updating USB firmware",
                                                         "DEBUG [firmware_updater] Setting stage to Some(1)/4",
                                                         "DEBUG [firmware_updater] USB firmware already updated, skipping",
                                                         "DEBUG [firmware_updater] Setting stage to Some(2)/4",
                                                     }));
  // front() is reached only when the list is not empty, because || stops at the first true
  // operand.
  EXPECT_TRUE(lines_of("pemrin_core::firmware_update").empty() ||
              lines_of("pemrin_core::firmware_update").front() != "INFO [pemrin_core::firmware_update] Connecting to USB");
  // MIDI and serial connected at the first attempt: no retry line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Error opening") != std::string::npos; }), 0);
  // The skip must show on the wire as well as in the log: the synth may not have received the
  // message that starts its USB mass storage mode.
  const auto boot = bytes(pemrin_core::synth_command_bytes(pemrin_core::SynthCommand::BootUsbMassStorage));
  const auto received = synth.midi_received();
  EXPECT_EQ(std::count(received.begin(), received.end(), boot), 0);
  EXPECT_EQ(view_.posts().back(), Post{Done{}});
}

TEST_F(UpdateDriverTest, MidiNeverFoundRetriesTwentyTimesThenReportsAndSendsNothing) {
  SynthConfig config;
  // Neither port carries the name the driver looks for, so MIDI exists on this machine but the
  // synth is not found on it.
  config.midi_input_name = "Other Synth";
  config.midi_output_name = "Other Synth";
  Synth synth(clock_, config);
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock_};
  // Taken from the clock the platform hands to the driver, so the pauses between attempts can be
  // measured after the run.
  const auto start = clock_.now();
  run_update_on(platform);

  const Lines lines = lines_of("firmware_updater");
  // The retries are logged at DEBUG, one line each, and giving up adds a single ERROR line with
  // the same error name.
  EXPECT_EQ(count(lines, "DEBUG [firmware_updater] Error opening MIDI connection: DeviceNotFoundError"), 20u);
  EXPECT_EQ(count(lines, "ERROR [firmware_updater] DeviceNotFoundError"), 1u);
  // 20 pauses of 1 s, and the serial connect's own wait for silence.
  EXPECT_GE(clock_.elapsed_since(start), pemrin_core::Duration::from_secs(20));
  // The 20 pauses use up 20 s, which leaves less than 3 s for the serial wait; a longer pause,
  // such as 2 s an attempt, would reach 40 s and fail here.
  EXPECT_LT(clock_.elapsed_since(start), pemrin_core::Duration::from_secs(23));
  const Lines fatal = lines_of("fatal_error");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("fatal error: Failed to open MIDI connection: DeviceNotFoundError at "), std::string::npos);
  // The fatal line has to be the last one in the whole capture, whatever its target. Only the
  // length of fatal[0] is compared, so further text in the captured entry doesn't matter.
  EXPECT_EQ(capture_.lines().back().substr(0, fatal[0].size()), fatal[0]);
  EXPECT_EQ(view_.posts().back(), Post{Error{connection_message}});
  EXPECT_EQ(view_.posts_of<Error>().size(), 1u);
  // With no MIDI link there is nothing to send the restore over, so this failure ends without one.
  EXPECT_EQ(synth.restore_usb_midi_count(), 0u);
}

TEST_F(UpdateDriverTest, ASerialLinkThatNeverOpensSendsNothingOverTheOpenMidiLink) {
  Synth synth(clock_);
  // Replaces only the serial side of the platform; MIDI is still the synth's own and opens
  // normally.
  NoSerialPorts no_serial;
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{synth.midi(), no_serial, synth.volumes(), clock_};
  run_update_on(platform);

  const Lines lines = lines_of("firmware_updater");
  EXPECT_EQ(count(lines, "DEBUG [firmware_updater] Error opening serial connection: ConnectionError"), 20u);
  EXPECT_EQ(count(lines, "ERROR [firmware_updater] ConnectionError"), 1u);
  // Not even RestoreUsbMidi goes out: a failure to open the links ends the run before the synth
  // has been told anything, unlike a failure in a board step.
  EXPECT_TRUE(synth.midi_received().empty());
  // at(0) throws if there is no fatal line, which fails the test where operator[] would be
  // undefined.
  EXPECT_NE(lines_of("fatal_error").at(0).find("Failed to open serial connection: ConnectionError"), std::string::npos);
  EXPECT_EQ(view_.posts().back(), Post{Error{connection_message}});
}

TEST_F(UpdateDriverTest, AUiTimeoutIsReportedAndTheSynthToldToRestoreUsbMidi) {
  SynthConfig config;
  // Makes the first UI start go unanswered. The voice step of stage 2 comes before it and
  // succeeds, so both links are open when the run fails.
  config.faults = {{vantrel_sim::FaultKind::SilentUiStart, 1}};
  Synth synth(clock_, config);
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);

  // The log names the real cause, Timeout, while the view checked below shows the general
  // connection message.
  EXPECT_EQ(count(lines_of("firmware_updater"), "ERROR [firmware_updater] Timeout"), 1u);
  // The MIDI link was open when the step failed, so the driver still sends the restore, and sends
  // it once.
  EXPECT_EQ(synth.restore_usb_midi_count(), 1u);
  const Lines fatal = lines_of("fatal_error");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("fatal error: Failed to update UI: Timeout at "), std::string::npos);
  EXPECT_EQ(view_.posts().back(), Post{Error{connection_message}});
  EXPECT_EQ(view_.posts_of<Error>().size(), 1u);
}

// A board step that fails after the links are open: the error is logged and shown before the
// synth is told to return to USB MIDI, in each of the three board steps.
TEST_F(UpdateDriverTest, ABoardFailureIsLoggedAndShownBeforeRestoreUsbMidiGoesOut) {
  // `at` says which occurrence of the fault's event is hit. The voice board is synced in stage 2
  // and again in stage 4, so NackSync with 1 fails the first voice step and with 2 the last one.
  struct Case {
    vantrel_sim::FaultKind fault;
    std::uint64_t at;
    const char* fatal;
  };
  const Case cases[] = {
      {vantrel_sim::FaultKind::NackSync, 1, "fatal error: Failed to update voice: ConnectionError at "},
      {vantrel_sim::FaultKind::SilentUiStart, 1, "fatal error: Failed to update UI: Timeout at "},
      {vantrel_sim::FaultKind::NackSync, 2, "fatal error: Failed to update voice: ConnectionError at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    // GoogleTest calls SetUp once per test, not once per round of this loop, so each case calls it
    // again for itself.
    SetUp();
    capture_.reset();
    // An Error left from the previous case would make the check at the restore true too early and
    // the count of errors below wrong.
    view_ = RecordingView();
    SynthConfig config;
    config.faults = {{c.fault, c.at}};
    Synth synth(clock_, config);
    // At each RestoreUsbMidi: whether the error-level line and the error post were there.
    std::vector<std::pair<bool, bool>> at_restore;
    // The third argument, the callback for closing, is left empty; the fourth sees each message
    // sent, which lets the test look at the log and the view at that very moment instead of after
    // the run.
    WatchedMidi midi(synth.midi(), false, {}, [&](std::span<const std::uint8_t> message) {
      // Other messages are passed over, so at_restore gets one entry per RestoreUsbMidi and its
      // length counts them.
      if (!WatchedMidi::is(message, pemrin_core::SynthCommand::RestoreUsbMidi)) return;
      const Lines lines = lines_of("firmware_updater");
      const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR ", 0) == 0; });
      at_restore.emplace_back(logged, !view_.posts_of<Error>().empty());
    });
    synth_usb_version_hash().store(firmware::updater_version_hash);
    const pemrin_core::Platform platform{midi, synth.serial(), synth.volumes(), clock_};
    run_update_on(platform);

    // One pair, both true: a restore sent before the log line or the post would give a false, and
    // a second restore a second pair.
    EXPECT_EQ(at_restore, (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(synth.restore_usb_midi_count(), 1u);
    EXPECT_EQ(view_.posts_of<Error>(), std::vector<Error>{Error{connection_message}});
    // Stops the test before the [0] below could index an empty list.
    ASSERT_EQ(lines_of("fatal_error").size(), 1u);
    EXPECT_NE(lines_of("fatal_error")[0].find(c.fatal), std::string::npos);
  }
}

TEST_F(UpdateDriverTest, AFailedFinalRestoreLeavesTheWindowUpdating) {
  Synth synth(clock_);
  // With true here, sending RestoreUsbMidi fails with "device unplugged", the text the fatal line
  // ends on; the board steps before it are not disturbed.
  WatchedMidi midi(synth.midi(), true);
  synth_usb_version_hash().store(firmware::updater_version_hash);
  const pemrin_core::Platform platform{midi, synth.serial(), synth.volumes(), clock_};
  run_update_on(platform);

  // Neither error nor done is posted: the window stays in the updating state.
  EXPECT_TRUE(view_.posts_of<Error>().empty());
  // The last command is the only thing that failed, but Done stands for a whole run, so it is held
  // back as well.
  EXPECT_TRUE(view_.posts_of<Done>().empty());
  // Stage 4 of 4 was reached and is the last stage posted, so the failure came after the final
  // board step had begun.
  EXPECT_EQ(view_.posts_of<Stage>().back(), (Stage{4, 4}));
  // The final voice image is complete, which places the failure after all programming: the boards
  // are updated even though the run didn't end done.
  EXPECT_TRUE(holds(synth.voice_flash(), 0, firmware::voice_firmware()));
  EXPECT_NE(lines_of("fatal_error").at(0).find("Failed to send RestoreUsbMidi: device unplugged"), std::string::npos);
}

}  // namespace
}  // namespace firmware_updater::testing
