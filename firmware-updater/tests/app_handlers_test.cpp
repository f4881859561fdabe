// The window's button handlers: when Start and Exit act, and what they start or end; which
// pages the link buttons hand to the OS, and only when allowed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include "app.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/synth_command.hpp"
#include "watched_midi.hpp"
#include "window_driver_fixture.hpp"

namespace firmware_updater::testing {
namespace {

using vantrel_sim::Synth;

class HandlersTest : public WindowDriverTest {
 protected:
  Synth synth_{clock_};
  pemrin_core::Platform platform_{synth_.midi(), synth_.serial(), synth_.volumes(), clock_};
};

// The synth's MIDI behind a gate: an update worker's first call (the USB step lists the MIDI
// inputs) waits there until the gate opens, so a worker that was started is still alive.
class GatedMidi final : public pemrin_core::MidiPortLibrary {
 public:
  explicit GatedMidi(pemrin_core::MidiPortLibrary& inner) : inner_(inner) {}
  ~GatedMidi() override { open(); }
  GatedMidi(const GatedMidi&) = delete;
  GatedMidi& operator=(const GatedMidi&) = delete;
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<pemrin_core::MidiPort> list_input_ports() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    return inner_.list_input_ports();
  }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return inner_.list_output_ports(); }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort p) override { return inner_.input_port_name(p); }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort p) override { return inner_.output_port_name(p); }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort p, std::string_view name, pemrin_core::MidiInputHandler handler) override {
    return inner_.connect_input(p, name, std::move(handler));
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort p, std::string_view name) override {
    return inner_.connect_output(p, name);
  }

 private:
  pemrin_core::MidiPortLibrary& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::ptrdiff_t threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// A started worker would be a new thread of the process, held at the gate: none appears.
TEST_F(HandlersTest, StartInUpdatingOrDoneDoesNothing) {
  for (const auto state : {UpdateState::updating, UpdateState::done}) {
    SCOPED_TRACE(static_cast<int>(state));
    GatedMidi midi(synth_.midi());
    const pemrin_core::Platform platform{midi, synth_.serial(), synth_.volumes(), clock_};
    window_->set_state(state);
    bool finished = false;
    AppOptions options;
    options.on_update_finished = [&] {
      finished = true;
      QCoreApplication::quit();
    };
    const auto threads_before = threads_of_this_process();
    on_start_clicked(WindowHandle(*window_), platform, options);
    const auto threads_after = threads_of_this_process();
    EXPECT_EQ(threads_after, threads_before);
    EXPECT_EQ(window_->state(), state);
    if (threads_after != threads_before) {
      // A worker was started after all: let it run to its end before its platform goes.
      midi.open();
      run_event_loop();
    }
    EXPECT_FALSE(finished);
    EXPECT_TRUE(synth_.midi_received().empty());
  }
}

TEST_F(HandlersTest, StartInIdleOrErrorRunsAWholeUpdate) {
  for (const auto state : {UpdateState::idle, UpdateState::error}) {
    SCOPED_TRACE(static_cast<int>(state));
    synth_usb_version_hash().store(firmware::updater_version_hash);
    window_->set_state(state);
    AppOptions options;
    options.on_update_finished = [] { QCoreApplication::quit(); };
    QTimer::singleShot(0, window_.get(), [&] {
      on_start_clicked(WindowHandle(*window_), platform_, options);
      EXPECT_EQ(window_->state(), UpdateState::updating);
    });
    run_event_loop();
    EXPECT_EQ(window_->state(), UpdateState::done);
  }
  EXPECT_EQ(synth_.restore_usb_midi_count(), 2u);
}

// Records the addresses the link buttons hand to the OS (QDesktopServices' handler for https).
class PageRecorder : public QObject {
  Q_OBJECT

 public:
  PageRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  ~PageRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  PageRecorder(const PageRecorder&) = delete;
  PageRecorder& operator=(const PageRecorder&) = delete;
  std::vector<std::string> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

TEST_F(HandlersTest, TheLinkButtonsOpenTheirPagesOnlyWhenAllowed) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    const PageRecorder pages;
    AppOptions options;
    options.open_pages = allowed;
    install_window_handlers(*window_, WindowHandle(*window_), platform_, options);
    window_->websiteClicked();
    window_->releaseNotesClicked();
    window_->websiteClicked();
    EXPECT_EQ(pages.opened, allowed ? (std::vector<std::string>{"https://kestrune.com/",
                                                                "https://kestrune.com/vantrel-firmware-release-notes/",
                                                                "https://kestrune.com/"})
                                    : std::vector<std::string>{});
  }
}

using HandlersDeathTest = HandlersTest;

// The demo saves its synth in before_exit: it runs, and only then does the process end.
TEST_F(HandlersDeathTest, ExitCallsBeforeExitAndThenEndsTheProcess) {
  window_->set_state(UpdateState::idle);
  AppOptions options;
  options.before_exit = [] {
    std::fputs("before_exit ran\n", stderr);
    std::fflush(stderr);
  };
  EXPECT_EXIT(
      {
        on_exit_clicked(WindowHandle(*window_), options);
        std::fputs("Exit returned\n", stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^before_exit ran\n$");
}

// Exit during an update returns without calling before_exit, and the process goes on: the
// child ends itself with its own status once the handler has returned.
TEST_F(HandlersDeathTest, ExitWhileUpdatingDoesNothing) {
  window_->set_state(UpdateState::updating);
  AppOptions options;
  options.before_exit = [] {
    std::fputs("before_exit ran\n", stderr);
    std::fflush(stderr);
  };
  EXPECT_EXIT(
      {
        on_exit_clicked(WindowHandle(*window_), options);
        std::fputs("Exit returned\n", stderr);
        std::fflush(stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "^Exit returned\n$");
  EXPECT_EQ(window_->state(), UpdateState::updating);
}

// An update that fails after its links are open shows its error, then sends RestoreUsbMidi and
// closes its MIDI connection on the way out. Exit pressed the moment the error panel shows (the
// worker held at its RestoreUsbMidi until then) ends the process only once that connection has
// closed: a JACK client still active when its process ends holds up the server.
TEST_F(HandlersDeathTest, ExitRightAfterAnErrorEndsTheProcessWithItsMidiConnectionClosed) {
  // In the child: the update, the error panel and Exit.
  const auto update_then_exit = [&] {
    vantrel_sim::SynthConfig config;
    config.faults = {{vantrel_sim::FaultKind::SilentUiStart, 1}};
    Synth synth(clock_, config);
    std::mutex mutex;
    std::condition_variable changed;
    bool error_shown = false;
    WatchedMidi midi(synth.midi(), false, {}, [&](std::span<const std::uint8_t> message) {
      if (!WatchedMidi::is(message, pemrin_core::SynthCommand::RestoreUsbMidi)) return;
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return error_shown; });
    });
    const pemrin_core::Platform platform{midi, synth.serial(), synth.volumes(), clock_};
    synth_usb_version_hash().store(firmware::updater_version_hash);
    AppOptions options;
    options.before_exit = [&] {
      std::fprintf(stderr, "MIDI outputs open at exit: %d\n", midi.open_outputs());
      std::fflush(stderr);
    };
    QObject::connect(window_.get(), &MainWindow::stateChanged, window_.get(), [&] {
      if (window_->state() != UpdateState::error) return;
      {
        const std::lock_guard lock(mutex);
        error_shown = true;
        changed.notify_all();
      }
      on_exit_clicked(WindowHandle(*window_), options);
    });
    QTimer::singleShot(0, window_.get(), [&] { on_start_clicked(WindowHandle(*window_), platform, options); });
    run_event_loop();
    std::fputs("the loop ended\n", stderr);
    std::_Exit(3);
  };
  EXPECT_EXIT(update_then_exit(), ::testing::ExitedWithCode(0), "MIDI outputs open at exit: 0\n");
}

TEST_F(HandlersDeathTest, ExitInIdleErrorOrDoneEndsTheProcessWithStatus0) {
  for (const auto state : {UpdateState::idle, UpdateState::error, UpdateState::done}) {
    window_->set_state(state);
    EXPECT_EXIT(on_exit_clicked(WindowHandle(*window_), AppOptions{}), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace firmware_updater::testing

#include "app_handlers_test.moc"
