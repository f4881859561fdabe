// The Start and Exit handlers: when they act, and what they start or end.
#include <gtest/gtest.h>

#include "app.hpp"
#include "driver_fixture.hpp"
#include "firmware/images.hpp"

namespace firmware_updater::testing {
namespace {

using vantrel_sim::Synth;

class HandlersTest : public DriverTest {
 protected:
  Synth synth_{clock_};
  pemrin_core::Platform platform_{synth_.midi(), synth_.serial(), synth_.volumes(), clock_};
};

TEST_F(HandlersTest, StartInUpdatingOrDoneDoesNothing) {
  for (const auto state : {UpdateState::updating, UpdateState::done}) {
    window_->set_state(state);
    bool finished = false;
    AppOptions options;
    options.on_update_finished = [&] { finished = true; };
    on_start_clicked(WindowHandle(*window_), platform_, options);
    QCoreApplication::processEvents();
    EXPECT_EQ(window_->state(), state);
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

TEST_F(HandlersTest, ExitWhileUpdatingDoesNothing) {
  window_->set_state(UpdateState::updating);
  bool before_exit = false;
  AppOptions options;
  options.before_exit = [&] { before_exit = true; };
  on_exit_clicked(WindowHandle(*window_), options);
  EXPECT_FALSE(before_exit);  // and the process goes on, or this line would not run
}

using HandlersDeathTest = HandlersTest;

TEST_F(HandlersDeathTest, ExitInIdleErrorOrDoneEndsTheProcessWithStatus0) {
  for (const auto state : {UpdateState::idle, UpdateState::error, UpdateState::done}) {
    window_->set_state(state);
    EXPECT_EXIT(on_exit_clicked(WindowHandle(*window_), AppOptions{}), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace firmware_updater::testing
