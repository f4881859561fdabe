// The program's frame, whole: run_app against the simulated Vantrel with an offscreen window.
// A real window takes long to show, so the version check can end before the UI event loop
// runs; its version must still be shown, and the program end with status 0. One run_app per
// process (it makes the application object), so this program holds one test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <QQuickWindow>
#include <QTimer>

#include "app.hpp"
#include "pemrin_core/clock.hpp"
#include "util/fatal_error.hpp"
#include "vantrel_sim/synth.hpp"

namespace firmware_updater::testing {
namespace {

TEST(RunAppTest, AVersionCheckThatEndsBeforeTheLoopRunsIsShownAndTheProgramExits0) {
  util::install_fatal_error_hook();
  // The log file goes to a folder of the test's own.
  std::string folder_template = (std::filesystem::temp_directory_path() / "run-app-test.XXXXXX").string();
  ASSERT_NE(mkdtemp(folder_template.data()), nullptr);
  const struct RemovedAtTheEnd {
    std::filesystem::path path;
    ~RemovedAtTheEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } data_home{folder_template};
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.path.c_str(), 1), 0);

  pemrin_core::VirtualClock clock;
  vantrel_sim::SynthConfig config;
  config.version_text.emplace("V1.9");
  vantrel_sim::Synth synth(clock, std::move(config));
  const pemrin_core::Platform platform{synth.midi(), synth.serial(), synth.volumes(), clock};

  std::mutex mutex;
  std::condition_variable changed;
  bool check_ended = false;
  bool ended_before_the_loop = false;
  std::string shown;
  AppOptions options;
  options.open_pages = false;
  options.on_version_check_ended = [&] {
    const std::lock_guard lock(mutex);
    check_ended = true;
    changed.notify_all();
  };
  options.on_window_created = [&](MainWindow& window) {
    {
      // A bound only so that a check that never ends fails here instead of hanging.
      std::unique_lock lock(mutex);
      ended_before_the_loop = changed.wait_for(lock, std::chrono::seconds(60), [&] { return check_ended; });
    }
    QObject::connect(&window, &MainWindow::synthVersionChanged, &window,
                     [&] { shown = window.synth_version().toStdString(); });
    // Queued after the check's post, so it runs after it: the window closes and the loop ends.
    QTimer::singleShot(0, &window, [&window] { window.window()->close(); });
  };
  int qt_argc = 1;
  char name[] = "run_app_test";
  char* argv[] = {name, nullptr};
  const int status = run_app(qt_argc, argv, platform, options);

  EXPECT_TRUE(ended_before_the_loop);
  EXPECT_EQ(shown, "V1.9");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace firmware_updater::testing
